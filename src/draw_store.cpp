// The record of kept iterations: draws of the causal coefficients, gamma and
// mu (and optionally of Pi_X and Pi_Z, or of every parameter), running sums of every parameter for
// the posterior means, and the log-likelihood of each kept state.
#include "record.h"
#include "runtime.h"

#include <algorithm>
#include <cmath>

namespace {

// log(2 pi), the double nearest to it.
const double L2PI = 1.8378770664093453;

// Sum of the Gaussian log-densities of the three equations at the kept state,
// with no prior terms, from the residual sums of squares of the three
// equations: e_X and e_Z from this iteration's variance updates, e_Y with the
// fitted exposures of the outcome stage and the causal pair just drawn.
double log_likelihood(const SamplerState& s, int n_obs, double rss_X, double rss_Z,
                      double rss_Y) {
  const double n = static_cast<double>(n_obs);
  const double t1 = (L2PI + std::log(s.sigma_X_sq)) * (-0.5 * n);
  const double t2 = 0.5 * rss_X / s.sigma_X_sq;
  const double t3 = (std::log(s.sigma_Z_sq) + L2PI) * (0.5 * n);
  const double t4 = 0.5 * rss_Z / s.sigma_Z_sq;
  const double t5 = (std::log(s.sigma_Y_sq) + L2PI) * (0.5 * n);
  const double t6 = rss_Y * 0.5 / s.sigma_Y_sq;
  return t1 - t2 - t3 - t4 - t5 - t6;
}

}  // namespace

DrawStore make_draw_store(const RunLength& run, bool keep_first_stage,
                          int p_G, int p_H, int p_V, bool keep_parameters) {
  DrawStore store;
  store.keep_capacity = kept_count(run);
  store.n_keep = 0;
  store.keep_first_stage = keep_first_stage;
  store.keep_parameters = keep_parameters;

  const arma::uword cap = static_cast<arma::uword>(store.keep_capacity);
  store.Beta_X_draws.zeros(cap);
  store.Beta_XZ_draws.zeros(cap);
  store.Beta_Z_draws.zeros(cap);
  store.gamma_draws.zeros(cap);
  store.mu_draws.zeros(cap);
  store.loglik_draws.zeros(cap);
  store.gamma_prob_draws.zeros(cap);

  const arma::uword rows = keep_first_stage ? cap : 0;
  const arma::uword every = keep_parameters ? cap : 0;
  store.Pi_X_draws.zeros(std::max(rows, every), p_G);
  store.Pi_Z_draws.zeros(std::max(rows, every), p_H);
  store.Alpha_X_draws.zeros(every, p_V);
  store.Alpha_Z_draws.zeros(every, p_V);
  store.Alpha_Y_draws.zeros(every, p_V);
  store.sigma_X_sq_draws.zeros(every);
  store.sigma_Z_sq_draws.zeros(every);
  store.sigma_Y_sq_draws.zeros(every);

  store.sum_Pi_X.zeros(p_G);
  store.sum_Alpha_X.zeros(p_V);
  store.sum_Pi_Z.zeros(p_H);
  store.sum_Alpha_Z.zeros(p_V);
  store.sum_Alpha_Y.zeros(p_V);
  store.sum_Beta_X = store.sum_Beta_XZ = store.sum_Beta_Z = store.sum_mu = 0.0;
  store.sum_sigma_X_sq = store.sum_sigma_Z_sq = store.sum_sigma_Y_sq = 0.0;
  store.sum_gamma = store.sum_rho = 0.0;
  return store;
}

void record_kept_iteration(DrawStore& store, int slot, const SamplerState& s,
                           const RunConstants& fixed, double rss_X, double rss_Z, double rss_Y) {
  if (slot != store.n_keep || slot < 0 || slot >= store.keep_capacity) {
    chain_stop("Kept iteration for slot %d of a store of %d holding %d: the keep rule and the "
               "store disagree.", slot, store.keep_capacity, store.n_keep);
  }
  const arma::uword k = static_cast<arma::uword>(slot);

  store.sum_Pi_X += s.Pi_X;
  store.sum_Alpha_X += s.Alpha_X;
  store.sum_Pi_Z += s.Pi_Z;
  store.sum_Alpha_Z += s.Alpha_Z;
  store.sum_Alpha_Y += s.Alpha_Y;

  store.Beta_X_draws(k) = s.Beta_X;
  store.Beta_XZ_draws(k) = s.Beta_XZ;
  store.Beta_Z_draws(k) = s.Beta_Z;
  store.gamma_draws(k) = static_cast<double>(s.gamma);
  store.mu_draws(k) = s.mu;
  store.gamma_prob_draws(k) = s.gamma_prob;
  if (store.keep_first_stage || store.keep_parameters) {
    store.Pi_X_draws.row(k) = s.Pi_X;
    store.Pi_Z_draws.row(k) = s.Pi_Z;
  }
  if (store.keep_parameters) {
    store.Alpha_X_draws.row(k) = s.Alpha_X;
    store.Alpha_Z_draws.row(k) = s.Alpha_Z;
    store.Alpha_Y_draws.row(k) = s.Alpha_Y;
    store.sigma_X_sq_draws(k) = s.sigma_X_sq;
    store.sigma_Z_sq_draws(k) = s.sigma_Z_sq;
    store.sigma_Y_sq_draws(k) = s.sigma_Y_sq;
  }
  store.loglik_draws(k) = log_likelihood(s, fixed.n, rss_X, rss_Z, rss_Y);
  store.n_keep = slot + 1;

  store.sum_Beta_X += s.Beta_X;
  store.sum_Beta_XZ += s.Beta_XZ;
  store.sum_Beta_Z += s.Beta_Z;
  store.sum_sigma_X_sq += s.sigma_X_sq;
  store.sum_sigma_Z_sq += s.sigma_Z_sq;
  store.sum_sigma_Y_sq += s.sigma_Y_sq;
  store.sum_gamma += static_cast<double>(s.gamma);
  store.sum_rho += s.rho;
  store.sum_mu += s.mu;
}
