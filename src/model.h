// The model, its priors and the settings of a run.
//
// Model, for observations i = 1..n (coefficient blocks are rows):
//   x = G Pi_X' + V Alpha_X' + e_X,          e_X ~ N(0, sigma_X_sq I)
//   z = H Pi_Z' + V Alpha_Z' + e_Z,          e_Z ~ N(0, sigma_Z_sq I)
//   y = mu + Beta_X x_fit + Beta_XZ (x_fit o z_fit) + Beta_Z z_fit
//          + V Alpha_Y' + e_Y,               e_Y ~ N(0, sigma_Y_sq I)
// with x_fit = G Pi_X' + V Alpha_X' and z_fit = H Pi_Z' + V Alpha_Z'.
//
// Priors: g-priors scaled by each equation's error variance,
//   Pi_X ~ N(0, g_pi_x sigma_X_sq (G'G)^-1),  Alpha_X ~ N(0, g_alpha sigma_X_sq (V'V)^-1),
//   Pi_Z ~ N(0, g_pi_z sigma_Z_sq (H'H)^-1),  Alpha_Z ~ N(0, g_alpha sigma_Z_sq (V'V)^-1),
//   mu ~ N(0, n sigma_Y_sq),                  Alpha_Y ~ N(0, g_alpha sigma_Y_sq (V'V)^-1),
//   Beta_Z ~ N(0, g_beta sigma_Y_sq / d_Z),
//   (Beta_X, Beta_XZ) | gamma ~ N(0, s sigma_Y_sq D^-1), s = g_xz (slab) or nu1 g_xz (spike),
//   D = diag(d_X, d_XZ),
//   gamma ~ Bernoulli(rho), rho ~ Beta(a_rho, b_rho),
//   sigma_X_sq, sigma_Z_sq, sigma_Y_sq ~ inverse gamma(shape a_sigma, rate b_sigma).
// 'ridge' is not part of the model: it loads the diagonal of every matrix that
// is inverted or solved, and the prior scales d_X, d_XZ, d_Z.
#ifndef VELTRO_MODEL_H
#define VELTRO_MODEL_H

#include <RcppArmadillo.h>

// The hyperparameters of the call, under their argument names.
struct PriorSettings {
  double a_sigma, b_sigma;  // inverse-gamma shape and rate of the three error variances
  double a_rho, b_rho;      // Beta shapes of rho
  double nu1;               // spike factor of the causal pair's prior scale
  double g_pi_x, g_alpha, g_pi_z, g_beta, g_xz;  // g scales
  double ridge;             // diagonal loading of every inversion and solve
};

// The run length and the keep rule: iterations burn_in + j * thin, j = 1, 2, ...
struct RunLength {
  int n_iter, burn_in, thin;
};

// The keep rule, stated once for the driver, the store and the record: the
// kept iterations are burn_in + j thin for j = 1, 2, ..., kept_count(run),
// the last of them at most n_iter, and the j-th of them goes to slot j - 1 of
// the store. The remainder and quotients are those of signed integer
// division; both operands are positive whenever they are evaluated.
inline bool is_kept(const RunLength& run, int iter) {
  return iter > run.burn_in && (iter - run.burn_in) % run.thin == 0;
}
inline int kept_slot(const RunLength& run, int iter) {
  return (iter - run.burn_in) / run.thin - 1;
}
inline int kept_count(const RunLength& run) {
  return (run.n_iter - run.burn_in) / run.thin;
}

// The data matrices, read in place for the whole call (views over R's memory).
struct Design {
  const arma::mat& G;  // n x p_G instruments of X
  const arma::mat& H;  // n x p_H instruments of Z
  const arma::mat& V;  // n x p_V covariates of all three equations
};

// How the inclusion indicator gamma is updated (the control 'update' of a
// call, controls.h):
//   conditional: the causal pair from its full conditional, then gamma given
//                the new pair (the routine's default);
//   joint:       gamma with the causal pair integrated out, then the pair
//                given the new gamma: one draw from the joint full conditional
//                of (gamma, pair), which mixes whatever the spike's width;
//   collapsed:   sigma_Y_sq first, then gamma with the whole outcome block
//                (mu, Alpha_Y, Beta_Z and the pair) integrated out, then the
//                block given the new gamma in one draw: one draw from the
//                joint full conditional of (gamma, block), so that gamma does
//                not wait for mu, Alpha_Y and Beta_Z to follow it.
enum class IndicatorUpdate { conditional, joint, collapsed };

#endif
