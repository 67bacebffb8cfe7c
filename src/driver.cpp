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

void run_chain(SamplerState& state, const Design& data, const PriorSettings& prior,
               const RunLength& run, bool verbose, DrawStore& store) {
  for (int iter = 1;; ++iter) {
    const int r = iter % 1000;
    if (r == 0) {
      Rcpp::checkUserInterrupt();
    }

    IterationFits fits;
    update_x_equation(state, data, prior, fits);
    update_z_equation(state, data, prior, fits);
    update_outcome_equation(state, data, prior, fits);
    update_causal_block(state, prior, fits);

    if (iter > run.burn_in && (iter - run.burn_in) % run.thin == 0) {
      record_kept_iteration(store, state, fits);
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
