// The state of the chain: the current value of every parameter, and apart
// from it the quantities that stay fixed for the whole run.
#ifndef VELTRO_STATE_H
#define VELTRO_STATE_H

#include "model.h"

// The current value of every parameter; the stages replace them in turn.
struct SamplerState {
  arma::rowvec Pi_X, Alpha_X;
  double sigma_X_sq;
  arma::rowvec Pi_Z, Alpha_Z;
  double sigma_Z_sq;
  double mu;
  arma::rowvec Alpha_Y;
  double Beta_Z;
  double Beta_X, Beta_XZ;   // the causal pair
  double sigma_Y_sq;
  int gamma;                // 1: slab, 0: spike
  double rho;
  double gamma_prob;        // P(gamma = 1) of gamma's last draw
};

// The quantities formed at set-up and only read afterwards: the dimensions,
// the cross-products of the data, the fixed inverse of the Alpha_Y draws, the
// prior precision scales of the outcome coefficients, and the update of gamma.
struct RunConstants {
  int n, p_G, p_H, p_V;
  arma::mat GtG, VtV, HtH;  // cross-products, no ridge
  arma::mat K;              // (V'V + ridge I)^-1
  double d_X, d_XZ, d_Z;    // prior precision scales of Beta_X, Beta_XZ, Beta_Z
  IndicatorUpdate indicator_update;
  // The sums of the outcome equation's design that do not move (the
  // collapsed update's fixed part of W'W and W'y): sum(y), 1'V and V'y.
  double y_sum;
  arma::vec V_sum, Vty;
};

// Writes a drawn causal pair into the state.
inline void set_causal_pair(SamplerState& s, double Beta_X, double Beta_XZ) {
  s.Beta_X = Beta_X;
  s.Beta_XZ = Beta_XZ;
}

// Prior scale s of the causal pair under the current gamma: g_xz in the slab,
// nu1 g_xz in the spike. The outcome stage and the causal block use the same s.
inline double causal_prior_scale(const SamplerState& s, const PriorSettings& prior) {
  return prior.g_xz * ((s.gamma == 1) ? 1.0 : prior.nu1);
}

// b D b' for the pair b = (Beta_X, Beta_XZ) in the state, D = diag(d_X, d_XZ).
inline double causal_quadratic_form(const SamplerState& s, const RunConstants& fixed) {
  return fixed.d_X * s.Beta_X * s.Beta_X + fixed.d_XZ * s.Beta_XZ * s.Beta_XZ;
}

// The starting value of every parameter: the coefficient blocks (of the
// dimensions in 'fixed'), mu, Beta_Z and the causal pair at 0, the error
// variances at the population variances var_x, var_z, var_y of the data,
// gamma from gamma_init (any non-zero value starts the slab) and rho at 0.5.
// When init_sd > 0 the causal pair starts at two normal draws of sd init_sd:
// the only random numbers before the chain.
void set_initial_state(SamplerState& s, const RunConstants& fixed, double var_x, double var_z,
                       double var_y, int gamma_init, double init_sd);

#endif
