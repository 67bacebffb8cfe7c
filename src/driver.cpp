// The iteration driver: one sweep of the full conditionals per iteration, in
// the fixed order X equation, Z equation, outcome equation, causal block.
//
// Random numbers per iteration, all from R's generator, in this order:
//   X equation:  MVN(p_G) Pi_X, MVN(p_V) Alpha_X, gamma variate sigma_X_sq
//   Z equation:  MVN(p_H) Pi_Z, MVN(p_V) Alpha_Z, gamma variate sigma_Z_sq
//   outcome:     normal mu, MVN(p_V) Alpha_Y, normal Beta_Z, gamma variate sigma_Y_sq
//   causal:      MVN(2) (Beta_X, Beta_XZ), binomial gamma, beta variate rho
// (the joint update draws gamma before the pair). The collapsed update
// replaces the outcome and causal stages by one outcome block:
//   gamma variate sigma_Y_sq, binomial gamma, MVN(p_V + 4) (mu, Alpha_Y,
//   Beta_Z, Beta_X, Beta_XZ), beta variate rho.
// The interrupt check, the keep rule, the record and the progress line draw
// nothing, so burn_in, thin, verbose and keep_first_stage leave the chain as it is.
// The keep rule is that of model.h (is_kept, kept_slot, kept_count).
#include "driver.h"
#include "stages.h"
#include "chains.h"
#include "moment_sums.h"
#include "row_sums.h"

template <class Sums>
void run_chain(SamplerState& state, const RunConstants& fixed, Sums& sums,
               const PriorSettings& prior, const RunLength& run, bool verbose,
               const ProgressRule& progress, DrawStore& store, InterruptClock& clock, int& done) {
  // A worker thread's chain leaves its progress lines to the calling thread.
  const bool on_worker = worker_context() != nullptr;
  ProgressLines lines(progress, run.n_iter);
  done = 0;
  for (int iter = 1;; ++iter) {
    const int r = iter % 1000;
    if (r == 0) {
      clock.check_now();
    } else {
      clock.poll();
    }

    const double rss_X = update_exposure_equation(Exposure::X, state, fixed, sums, prior, iter);
    const double rss_Z = update_exposure_equation(Exposure::Z, state, fixed, sums, prior, iter);
    if (fixed.indicator_update == IndicatorUpdate::collapsed) {
      update_outcome_block(state, fixed, sums, prior, iter);
    } else {
      update_outcome_equation(state, fixed, sums, prior, iter);
      update_causal_block(state, fixed, sums, prior, iter);
    }

    if (is_kept(run, iter)) {
      const double rss_Y = sums.residual_squares(state, residual::r_y);
      record_kept_iteration(store, kept_slot(run, iter), state, fixed, rss_X, rss_Z, rss_Y);
    }
    done = iter;
    note_iteration_done(iter);

    if (verbose && !on_worker && lines.due(iter)) {
      Rcpp::Rcout << lines.line(iter) << "\n";
      R_FlushConsole();
    }

    // Leaving by the test here, not by the loop header, keeps the counter
    // from passing INT_MAX when n_iter is the largest int.
    if (iter >= run.n_iter) {
      break;
    }
  }
  if (store.n_keep != store.keep_capacity) {
    chain_stop("The run kept %d iterations into a store of %d: the keep rule and the store "
               "disagree.", store.n_keep, store.keep_capacity);
  }
}

// The "failure" attribute of a result cut short.
Rcpp::List failure_record(const char* message, int done, bool interrupted) {
  return Rcpp::List::create(Rcpp::Named("message") = message,
                            Rcpp::Named("iteration") = done + 1,
                            Rcpp::Named("iterations_done") = done,
                            Rcpp::Named("interrupted") = interrupted);
}

template <class Sums>
Rcpp::List run_and_collect(SamplerState& state, const RunConstants& fixed, Sums& sums,
                           const PriorSettings& prior, const RunLength& run, bool verbose,
                           const CallControls& controls, DrawStore& store, InterruptClock& clock,
                           const char* path) {
  const IndicatorUpdate update = fixed.indicator_update;
  if (!controls.partial) {
    int done = 0;
    run_chain(state, fixed, sums, prior, run, verbose, controls.progress, store, clock, done);
    return build_result(store, fixed.d_X, fixed.d_XZ, fixed.d_Z, path, update);
  }
  int done = 0;
  Rcpp::List failure;
  try {
    run_chain(state, fixed, sums, prior, run, verbose, controls.progress, store, clock, done);
  } catch (Rcpp::internal::InterruptedException&) {
    failure = failure_record("interrupted", done, true);
  } catch (std::exception& e) {
    failure = failure_record(e.what(), done, false);
  }
  Rcpp::List out = build_result(store, fixed.d_X, fixed.d_XZ, fixed.d_Z, path, update);
  if (failure.size() > 0) {
    out.attr("failure") = failure;
  }
  return out;
}

template void run_chain<RowSums>(SamplerState&, const RunConstants&, RowSums&,
                                 const PriorSettings&, const RunLength&, bool, const ProgressRule&,
                                 DrawStore&, InterruptClock&, int&);
template void run_chain<MomentSums>(SamplerState&, const RunConstants&, MomentSums&,
                                    const PriorSettings&, const RunLength&, bool,
                                    const ProgressRule&, DrawStore&, InterruptClock&, int&);
template Rcpp::List run_and_collect<RowSums>(SamplerState&, const RunConstants&, RowSums&,
                                             const PriorSettings&, const RunLength&, bool,
                                             const CallControls&, DrawStore&, InterruptClock&,
                                             const char*);
template Rcpp::List run_and_collect<MomentSums>(SamplerState&, const RunConstants&,
                                                MomentSums&, const PriorSettings&,
                                                const RunLength&, bool, const CallControls&,
                                                DrawStore&, InterruptClock&, const char*);
