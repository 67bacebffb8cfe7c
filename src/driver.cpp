// The iteration driver: one sweep of the full conditionals per iteration, in
// the fixed order X equation, Z equation, outcome equation, causal block.
//
// Random numbers per iteration, all from R's generator, in this order:
//   X equation:  MVN(p_G) Pi_X, MVN(p_V) Alpha_X, gamma variate sigma_X_sq
//   Z equation:  MVN(p_H) Pi_Z, MVN(p_V) Alpha_Z, gamma variate sigma_Z_sq
//   outcome:     normal mu, MVN(p_V) Alpha_Y, normal Beta_Z, gamma variate sigma_Y_sq
//   causal:      MVN(2) (Beta_X, Beta_XZ), binomial gamma, beta variate rho
// The interrupt check, the keep rule, the record and the progress line draw
// nothing, so burn_in, thin, verbose and keep_first_stage leave the chain as it is.
#include "veltro.h"
#include "moment_sums.h"
#include "row_sums.h"

#include <chrono>

namespace {

// Seconds between two interrupt checks at most, whatever the cost of an iteration.
const double kInterruptInterval = 0.1;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InterruptClock::InterruptClock() : last_(seconds_now()) {}

void InterruptClock::poll() {
  if (seconds_now() - last_ >= kInterruptInterval) {
    check_now();
  }
}

void InterruptClock::check_now() {
  Rcpp::checkUserInterrupt();
  last_ = seconds_now();
}

void check_finite_draw(double value, const char* name, int iter) {
  if (!R_finite(value)) {
    Rcpp::stop("Non-finite draw of %s in iteration %d.", name, iter);
  }
}

void check_finite_draw(const arma::rowvec& value, const char* name, int iter) {
  if (!value.is_finite()) {
    Rcpp::stop("Non-finite draw of %s in iteration %d.", name, iter);
  }
}

template <class Sums>
void run_chain(SamplerState& state, Sums& sums, const PriorSettings& prior,
               const RunLength& run, bool verbose, DrawStore& store, InterruptClock& clock) {
  for (int iter = 1;; ++iter) {
    const int r = iter % 1000;
    if (r == 0) {
      clock.check_now();
    } else {
      clock.poll();
    }

    const double rss_X = update_exposure_equation(Exposure::X, state, sums, prior, iter);
    const double rss_Z = update_exposure_equation(Exposure::Z, state, sums, prior, iter);
    update_outcome_equation(state, sums, prior, iter);
    update_causal_block(state, sums, prior, iter);

    if (iter > run.burn_in && (iter - run.burn_in) % run.thin == 0) {
      const double rss_Y = (store.n_keep < store.keep_capacity)
          ? sums.residual_squares(state, residual::r_y)
          : 0.0;
      record_kept_iteration(store, state, rss_X, rss_Z, rss_Y);
    }

    if (r == 0 && verbose) {
      Rcpp::Rcout << "Iteration " << iter << " / " << run.n_iter << " completed.\n";
      R_FlushConsole();
    }

    // Leaving by the test here, not by the loop header, keeps the counter
    // from passing INT_MAX when n_iter is the largest int.
    if (iter >= run.n_iter) {
      break;
    }
  }
}

template void run_chain<RowSums>(SamplerState&, RowSums&, const PriorSettings&, const RunLength&,
                                 bool, DrawStore&, InterruptClock&);
template void run_chain<MomentSums>(SamplerState&, MomentSums&, const PriorSettings&,
                                    const RunLength&, bool, DrawStore&, InterruptClock&);
