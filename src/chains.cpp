// Several chains of one call on threads; see chains.h.
#include "chains.h"
#include "record.h"
#include "stages.h"
#include "moment_sums.h"
#include "row_sums.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

std::vector<ChainStart> chain_starts(const Rcpp::IntegerVector& gamma_init, const Rcpp::List& seeds) {
  const R_xlen_t K = seeds.size();
  if (K < 1 || gamma_init.size() != K) {
    Rcpp::stop("'gamma_init' and 'seeds' must have one element for each chain.");
  }
  std::vector<ChainStart> starts(static_cast<size_t>(K));
  for (R_xlen_t k = 0; k < K; ++k) {
    SEXP s = seeds[k];
    // The kind code 10407: L'Ecuyer-CMRG (7), inversion normals (400), and
    // whatever sample kind (the sampler draws no sample()).
    if (TYPEOF(s) != INTSXP || Rf_xlength(s) != 7 || INTEGER(s)[0] == NA_INTEGER ||
        INTEGER(s)[0] % 10000 != 407) {
      Rcpp::stop("Element %d of 'seeds' must be a .Random.seed of the L'Ecuyer-CMRG kind with "
                 "inversion normals.", static_cast<int>(k + 1));
    }
    if (gamma_init[k] == NA_INTEGER) {
      Rcpp::stop("'gamma_init' must not be NA.");
    }
    starts[k].gamma_init = gamma_init[k];
    for (int i = 0; i < 6; ++i) starts[k].seed[i] = INTEGER(s)[i + 1];
  }
  return starts;
}

int checked_threads(int threads) {
  if (threads == NA_INTEGER || threads < 1) {
    Rcpp::stop("'threads' must be a whole number >= 1.");
  }
  return threads;
}

SumsMaker<MomentSums> copies_of(const MomentSums& shared) {
  return [&shared](InterruptClock&) { return std::unique_ptr<MomentSums>(new MomentSums(shared)); };
}

namespace {

// One chain and what it needs on its thread.
template <class Sums>
struct ChainJob {
  SamplerState state;
  DrawStore store;
  InterruptClock clock;
  std::unique_ptr<Sums> sums;
  WorkerContext ctx;
  std::atomic<int> done{0};
  int iterations = 0;
  bool started = false, finished = false, interrupted = false, failed = false;
  std::string message;
};

}  // namespace

template <class Sums>
Rcpp::List run_chains_on_threads(const RunConstants& fixed, double var_x, double var_z,
                                 double var_y, double init_sd,
                                 const std::vector<ChainStart>& starts,
                                 const SumsMaker<Sums>& make_sums,
                                 const PriorSettings& prior, const RunLength& run, bool verbose,
                                 bool keep_first_stage, int threads, const char* path) {
  const IndicatorUpdate update = fixed.indicator_update;
  const bool partial = partial_results_requested();
  const int period = progress_period();
  const int K = static_cast<int>(starts.size());
  std::atomic<bool> stop{false};

  // The chains' set-up, here on the calling thread: each start's draws come
  // from its own stream before its chain's.
  std::vector<std::unique_ptr<ChainJob<Sums>>> jobs;
  jobs.reserve(K);
  for (int k = 0; k < K; ++k) {
    jobs.emplace_back(new ChainJob<Sums>());
    ChainJob<Sums>& job = *jobs.back();
    job.ctx.stream = ChainStream(starts[k].seed.data());
    job.ctx.stop = &stop;
    job.ctx.done = &job.done;
    {
      WorkerScope scope(&job.ctx);
      set_initial_state(job.state, fixed, var_x, var_z, var_y, starts[k].gamma_init, init_sd);
    }
    job.store = make_draw_store(run, keep_first_stage, fixed.p_G, fixed.p_H, fixed.p_V);
    job.sums = make_sums(job.clock);
  }

  // Each thread takes the next chain not yet taken, until none is left or
  // the run is stopped.
  std::atomic<int> next{0}, finished{0};
  auto work = [&]() {
    for (;;) {
      const int k = next.fetch_add(1);
      if (k >= K) return;
      ChainJob<Sums>& job = *jobs[k];
      if (stop.load()) {
        finished.fetch_add(1);
        continue;
      }
      job.started = true;
      WorkerScope scope(&job.ctx);
      try {
        run_chain(job.state, fixed, *job.sums, prior, run, false, job.store, job.clock,
                  job.iterations);
      } catch (Rcpp::internal::InterruptedException&) {
        job.interrupted = true;
      } catch (std::exception& e) {
        job.failed = true;
        job.message = e.what();
        stop.store(true);
      } catch (...) {
        job.failed = true;
        job.message = "unknown failure";
        stop.store(true);
      }
      job.finished = true;
      finished.fetch_add(1);
    }
  };
  const int n_threads = std::min(threads, K);
  std::vector<std::thread> pool;
  pool.reserve(n_threads);
  for (int t = 0; t < n_threads; ++t) pool.emplace_back(work);

  // Here: the progress lines and the user's interrupts while the chains run.
  bool user_interrupt = false;
  std::vector<int> shown(K, 0);
  auto show_progress = [&]() {
    if (!verbose) return;
    for (int k = 0; k < K; ++k) {
      const int d = jobs[k]->done.load(std::memory_order_relaxed);
      while (shown[k] + period <= d) {
        shown[k] += period;
        Rcpp::Rcout << "Chain " << (k + 1) << ": Iteration " << shown[k] << " / " << run.n_iter
                    << " completed.\n";
      }
    }
    R_FlushConsole();
  };
  while (finished.load() < K) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    show_progress();
    if (!user_interrupt) {
      try {
        Rcpp::checkUserInterrupt();
      } catch (Rcpp::internal::InterruptedException&) {
        user_interrupt = true;
        stop.store(true);
      }
    }
  }
  for (std::thread& t : pool) t.join();
  show_progress();

  if (!partial) {
    for (int k = 0; k < K; ++k) {
      if (jobs[k]->failed) Rcpp::stop(jobs[k]->message);
    }
    if (user_interrupt) throw Rcpp::internal::InterruptedException();
  }
  Rcpp::List out(K);
  for (int k = 0; k < K; ++k) {
    ChainJob<Sums>& job = *jobs[k];
    if (!job.started) continue;  // stays NULL
    Rcpp::List res = build_result(job.store, fixed.d_X, fixed.d_XZ, fixed.d_Z, path, update);
    if (job.failed || job.interrupted) {
      res.attr("failure") = failure_record(job.failed ? job.message.c_str() : "interrupted",
                                           job.iterations, !job.failed);
    }
    out[k] = res;
  }
  if (user_interrupt) out.attr("interrupted") = true;
  return out;
}

template Rcpp::List run_chains_on_threads<RowSums>(
    const RunConstants&, double, double, double, double, const std::vector<ChainStart>&,
    const SumsMaker<RowSums>&, const PriorSettings&,
    const RunLength&, bool, bool, int, const char*);
template Rcpp::List run_chains_on_threads<MomentSums>(
    const RunConstants&, double, double, double, double, const std::vector<ChainStart>&,
    const SumsMaker<MomentSums>&, const PriorSettings&,
    const RunLength&, bool, bool, int, const char*);
