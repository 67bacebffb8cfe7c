// The record of a run: the kept draws and running sums, and the result list
// made from them.
#ifndef VELTRO_RECORD_H
#define VELTRO_RECORD_H

#include "model.h"
#include "state.h"

// Kept draws, running sums and per-draw log-likelihood. Allocated once, at its
// final size, by make_draw_store; written only by record_kept_iteration.
struct DrawStore {
  int keep_capacity;  // kept_count(run): one slot per kept iteration
  int n_keep;         // kept iterations recorded so far
  bool keep_first_stage;
  bool keep_parameters;  // also every other parameter the likelihood reads, per kept draw
  arma::vec Beta_X_draws, Beta_XZ_draws, Beta_Z_draws, gamma_draws, mu_draws, loglik_draws;
  arma::vec gamma_prob_draws;        // P(gamma = 1) of each kept gamma draw
  arma::mat Pi_X_draws, Pi_Z_draws;  // keep_capacity rows when keep_first_stage or keep_parameters, else 0
  // keep_capacity rows (entries) when keep_parameters, else 0: the covariate
  // coefficients and the error variances of the three equations.
  arma::mat Alpha_X_draws, Alpha_Z_draws, Alpha_Y_draws;
  arma::vec sigma_X_sq_draws, sigma_Z_sq_draws, sigma_Y_sq_draws;
  arma::rowvec sum_Pi_X, sum_Alpha_X, sum_Pi_Z, sum_Alpha_Z, sum_Alpha_Y;
  double sum_Beta_X, sum_Beta_XZ, sum_Beta_Z, sum_mu;
  double sum_sigma_X_sq, sum_sigma_Z_sq, sum_sigma_Y_sq;
  double sum_gamma, sum_rho;
};

// Allocates the store at its final size, one slot per kept iteration
// (kept_count), zero-filled, with n_keep = 0. With keep_parameters it also
// holds, per kept draw, Pi_X, Pi_Z, Alpha_X, Alpha_Z, Alpha_Y and the three
// error variances (with mu and the causal coefficients, which it always
// holds: every parameter of the three equations' likelihood).
DrawStore make_draw_store(const RunLength& run, bool keep_first_stage,
                          int p_G, int p_H, int p_V, bool keep_parameters = false);

// Writes the state at the end of a kept iteration into slot 'slot' of the
// draw containers and adds it to the running sums, with the log-likelihood of
// the state computed from the residual sums of squares of the three equations
// (the two exposure residuals of this iteration's variance updates, and the
// outcome residual with the causal pair just drawn). The slot must be the
// next free one, inside the store: anything else ends the call with an error
// before the store is touched. Draws nothing.
void record_kept_iteration(DrawStore& store, int slot, const SamplerState& state,
                           const RunConstants& fixed, double rss_X, double rss_Z, double rss_Y);

// The result list: 22 named elements, 24 with the first-stage draws, and
// after them, when the store keeps every parameter, one more,
// "parameter_draws": a list of the kept draws of Alpha_X, Alpha_Z, Alpha_Y
// (n_keep x p_V matrices), sigma_X_sq, sigma_Z_sq and sigma_Y_sq (vectors),
// led by those of Pi_X and Pi_Z unless the result holds them already as
// Pi_X_draws and Pi_Z_draws. The list has the
// attribute "path" naming the path that ran ("direct" or "moments") and the
// attribute "update" naming the indicator's update ("conditional", "joint"
// or "collapsed"); after a joint or collapsed update also the attribute
// "gamma_probability", the
// probability of gamma = 1 from which each kept gamma was drawn (its mean is
// the Rao-Blackwellised inclusion probability).
Rcpp::List build_result(const DrawStore& store, double d_X, double d_XZ, double d_Z,
                        const char* path, IndicatorUpdate update);

#endif
