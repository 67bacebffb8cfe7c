// Several chains of one call on threads; see chains.h.
#include "chains.h"
#include "record.h"
#include "stages.h"
#include "moment_sums.h"
#include "row_sums.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

// Stream j starts j jumps into its key's sequence, about a microsecond
// each: the streams of one key are bounded so that no start takes more than
// a second.
const int kMaxStreams = 1 << 20;

}  // namespace

std::vector<ChainStart> chain_starts(const Rcpp::IntegerVector& gamma_init, SEXP seeds_) {
  if (Rf_isNull(seeds_)) {
    if (gamma_init.size() != 1 || gamma_init[0] == NA_INTEGER) {
      Rcpp::stop("A chain on R's generator ('seeds' NULL) needs one 'gamma_init', not NA.");
    }
    ChainStart start{gamma_init[0], 0, 0, false};
    return std::vector<ChainStart>(1, start);
  }
  if (TYPEOF(seeds_) != VECSXP) {
    Rcpp::stop("'seeds' must be a list or NULL.");
  }
  const Rcpp::List seeds(seeds_);
  const R_xlen_t K = seeds.size();
  if (K < 1 || gamma_init.size() != K) {
    Rcpp::stop("'gamma_init' and 'seeds' must have one element for each chain.");
  }
  std::vector<ChainStart> starts(static_cast<size_t>(K));
  for (R_xlen_t k = 0; k < K; ++k) {
    SEXP s = seeds[k];
    if (TYPEOF(s) != INTSXP || Rf_xlength(s) != 3 || INTEGER(s)[0] == NA_INTEGER ||
        INTEGER(s)[1] == NA_INTEGER || INTEGER(s)[2] == NA_INTEGER || INTEGER(s)[2] < 0 ||
        INTEGER(s)[2] >= kMaxStreams) {
      Rcpp::stop("Element %d of 'seeds' must be three integers: the two halves of the streams' key "
                 "and the chain's stream (0 to %d).", static_cast<int>(k + 1), kMaxStreams - 1);
    }
    if (gamma_init[k] == NA_INTEGER) {
      Rcpp::stop("'gamma_init' must not be NA.");
    }
    starts[k].gamma_init = gamma_init[k];
    const std::uint64_t high = static_cast<std::uint32_t>(INTEGER(s)[0]);
    const std::uint64_t low = static_cast<std::uint32_t>(INTEGER(s)[1]);
    starts[k].key = (high << 32) | low;
    starts[k].stream = static_cast<std::uint64_t>(INTEGER(s)[2]);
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
  ChainStream stream;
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
                                 bool keep_first_stage, int threads, const char* path,
                                 const CallControls& controls) {
  const IndicatorUpdate update = fixed.indicator_update;
  const bool partial = controls.partial;
  const ProgressRule& rule = controls.progress;
  const int K = static_cast<int>(starts.size());

  // One chain runs here, on the calling thread, as the single-chain routines
  // run theirs (interrupts, progress lines and failures through R), from
  // its stream or from R's generator.
  if (K == 1) {
    ChainStream stream(starts[0].key, starts[0].stream);
    StreamScope scope(starts[0].own_stream ? &stream : nullptr);
    SamplerState state;
    set_initial_state(state, fixed, var_x, var_z, var_y, starts[0].gamma_init, init_sd);
    DrawStore store = make_draw_store(run, keep_first_stage, fixed.p_G, fixed.p_H, fixed.p_V,
                                      controls.keep_parameters);
    InterruptClock clock;
    std::unique_ptr<Sums> sums = make_sums(clock);
    return Rcpp::List::create(
        run_and_collect(state, fixed, *sums, prior, run, verbose, controls, store, clock, path));
  }

  std::atomic<bool> stop{false};

  // The chains' set-up, here on the calling thread: each start's draws come
  // from its own stream before its chain's.
  std::vector<std::unique_ptr<ChainJob<Sums>>> jobs;
  jobs.reserve(K);
  for (int k = 0; k < K; ++k) {
    jobs.emplace_back(new ChainJob<Sums>());
    ChainJob<Sums>& job = *jobs.back();
    job.stream = ChainStream(starts[k].key, starts[k].stream);
    job.ctx.stop = &stop;
    job.ctx.done = &job.done;
    {
      StreamScope scope(&job.stream);
      set_initial_state(job.state, fixed, var_x, var_z, var_y, starts[k].gamma_init, init_sd);
    }
    job.store = make_draw_store(run, keep_first_stage, fixed.p_G, fixed.p_H, fixed.p_V,
                                      controls.keep_parameters);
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
      StreamScope stream_scope(&job.stream);
      try {
        run_chain(job.state, fixed, *job.sums, prior, run, false, rule, job.store, job.clock,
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
  // By wall time, one line for each chain still running every rule.seconds,
  // with its time left at its own pace; by iterations, a line for each
  // multiple of rule.every that a chain has passed.
  bool user_interrupt = false;
  std::vector<int> shown(K, 0);
  const double start = seconds_now();
  double last = start;
  auto show_progress = [&]() {
    if (!verbose) return;
    if (rule.seconds > 0.0) {
      const double now = seconds_now();
      if (now - last < rule.seconds) return;
      last = now;
      for (int k = 0; k < K; ++k) {
        const int d = jobs[k]->done.load(std::memory_order_relaxed);
        if (d <= 0 || d >= run.n_iter) continue;
        const double left = (now - start) / d * (static_cast<double>(run.n_iter) - d);
        Rcpp::Rcout << "Chain " << (k + 1) << ": Iteration " << d << " / " << run.n_iter << ", "
                    << time_left_text(left) << " left.\n";
      }
      R_FlushConsole();
      return;
    }
    for (int k = 0; k < K; ++k) {
      const int d = jobs[k]->done.load(std::memory_order_relaxed);
      while (shown[k] + rule.every <= d) {
        shown[k] += rule.every;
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
    const RunLength&, bool, bool, int, const char*, const CallControls&);
template Rcpp::List run_chains_on_threads<MomentSums>(
    const RunConstants&, double, double, double, double, const std::vector<ChainStart>&,
    const SumsMaker<MomentSums>&, const PriorSettings&,
    const RunLength&, bool, bool, int, const char*, const CallControls&);

// Draws of one kind from the stream 'seed' (as an element of 'seeds' above),
// through the functions the stages call, for the tests that hold the
// streams' variates against their distributions: 'kind' one of "normal"
// (mean a, sd b), "gamma" (shape a, scale b), "beta" (a, b), "binomial"
// (size a, probability b), or "mvn" (n draws of N(0, Sigma), one after the
// other).
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector veltro_stream_variates(Rcpp::IntegerVector seed, std::string kind, int n, double a,
                                           double b, Rcpp::NumericMatrix Sigma) {
  const ChainStart start = chain_starts(Rcpp::IntegerVector::create(0), Rcpp::List::create(seed))[0];
  ChainStream stream(start.key, start.stream);
  StreamScope scope(&stream);
  if (n < 0) Rcpp::stop("'n' must be >= 0.");
  if (kind == "mvn") {
    const arma::mat S(Sigma.begin(), Sigma.nrow(), Sigma.ncol(), false);
    const arma::vec zero(S.n_rows, arma::fill::zeros);
    Rcpp::NumericVector out(static_cast<R_xlen_t>(n) * S.n_rows);
    for (int i = 0; i < n; ++i) {
      const arma::vec v = draw::mvn(zero, S);
      std::copy(v.begin(), v.end(), out.begin() + static_cast<R_xlen_t>(i) * S.n_rows);
    }
    return out;
  }
  double (*f)(double, double) = nullptr;
  if (kind == "normal") f = draw::normal;
  else if (kind == "gamma") f = draw::gamma;
  else if (kind == "beta") f = draw::beta;
  else if (kind == "binomial") f = draw::binomial;
  else Rcpp::stop("Unknown kind of draw '%s'.", kind);
  Rcpp::NumericVector out(n);
  for (int i = 0; i < n; ++i) out[i] = f(a, b);
  return out;
}
