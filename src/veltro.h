// The Gibbs sampler of the two-exposure instrumental-variable model.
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
//   gamma ~ Bernoulli(rho), rho ~ Beta(a_rho, b_rho),
//   sigma_X_sq, sigma_Z_sq, sigma_Y_sq ~ inverse gamma(shape a_sigma, rate b_sigma).
// 'ridge' is not part of the model: it loads the diagonal of every matrix that
// is inverted or solved, and the prior scales d_X, d_XZ, d_Z.
#ifndef VELTRO_VELTRO_H
#define VELTRO_VELTRO_H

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

// The data matrices, read in place for the whole call (views over R's memory).
struct Design {
  const arma::mat& G;  // n x p_G instruments of X
  const arma::mat& H;  // n x p_H instruments of Z
  const arma::mat& V;  // n x p_V covariates of all three equations
};

// The current value of every parameter, and the quantities fixed at set-up.
struct SamplerState {
  // Current parameter values.
  arma::rowvec Pi_X, Alpha_X;
  double sigma_X_sq;
  arma::rowvec Pi_Z, Alpha_Z;
  double sigma_Z_sq;
  double mu;
  arma::rowvec Alpha_Y;
  double Beta_Z;
  double Beta_X, Beta_XZ;   // the causal pair as two numbers ...
  arma::rowvec causal_pair; // ... and as the row (Beta_X, Beta_XZ); set_causal_pair keeps both equal
  double sigma_Y_sq;
  int gamma;                // 1: slab, 0: spike
  double rho;

  // Fixed quantities of the run.
  int n, p_G, p_H, p_V;
  arma::vec x, z, y;        // the single columns of X, Z, Y
  arma::mat GtG, VtV, HtH;  // cross-products, no ridge
  arma::mat K;              // (V'V + ridge I)^-1
  arma::mat KVt;            // K V'
  double d_X, d_XZ, d_Z;    // prior precision scales of Beta_X, Beta_XZ, Beta_Z
  arma::mat D;              // diag(d_X, d_XZ)
};

// Writes a drawn causal pair into both of its forms in the state.
inline void set_causal_pair(SamplerState& s, double Beta_X, double Beta_XZ) {
  s.Beta_X = Beta_X;
  s.Beta_XZ = Beta_XZ;
  s.causal_pair = {Beta_X, Beta_XZ};
}

// Prior scale s of the causal pair under the current gamma: g_xz in the slab,
// nu1 g_xz in the spike. The outcome stage and the causal block use the same s.
inline double causal_prior_scale(const SamplerState& s, const PriorSettings& prior) {
  return prior.g_xz * ((s.gamma == 1) ? 1.0 : prior.nu1);
}

// b D b' for the pair b = (Beta_X, Beta_XZ) in the state; D is diagonal.
inline double causal_quadratic_form(const SamplerState& s) {
  return s.d_X * s.Beta_X * s.Beta_X + s.d_XZ * s.Beta_XZ * s.Beta_XZ;
}

// Working quantities of one iteration. They are formed by the stages of that
// iteration and dropped at its end; nothing in here carries over. The products
// with the data matrices are formed once and shared by the steps that need them.
struct IterationFits {
  arma::vec G_Pi_X, V_Alpha_X;  // G Pi_X', V Alpha_X'
  arma::vec H_Pi_Z, V_Alpha_Z;  // H Pi_Z', V Alpha_Z'
  arma::vec V_Alpha_Y;          // V Alpha_Y'
  arma::vec x_fit, z_fit, xz_fit;
  arma::vec e_X, e_Z;           // exposure residuals after the variance updates
  arma::mat U;                  // causal design [x_fit, xz_fit], n x 2
  arma::mat UtU;                // U'U, 2 x 2
};

// Kept draws, running sums and per-draw log-likelihood. Allocated once, at its
// final size, by make_draw_store; written only by record_kept_iteration.
struct DrawStore {
  int keep_capacity;  // (n_iter - burn_in) / thin
  int n_keep;         // kept iterations recorded so far
  bool keep_first_stage;
  arma::vec Beta_X_draws, Beta_XZ_draws, Beta_Z_draws, gamma_draws, mu_draws, loglik_draws;
  arma::mat Pi_X_draws, Pi_Z_draws;  // keep_capacity rows when keep_first_stage, else 0
  arma::rowvec sum_Pi_X, sum_Alpha_X, sum_Pi_Z, sum_Alpha_Z, sum_Alpha_Y;
  double sum_Beta_X, sum_Beta_XZ, sum_Beta_Z, sum_mu;
  double sum_sigma_X_sq, sum_sigma_Z_sq, sum_sigma_Y_sq;
  double sum_gamma, sum_rho;
};

// Entry point: checks the 24 arguments in a fixed order, builds the fixed
// quantities and the initial state, runs the chain and returns the result list.
// The six matrices are only read. Random numbers come from R's generator.
Rcpp::List veltro_gibbs(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                        const arma::mat& G, const arma::mat& H, const arma::mat& V,
                        int n_iter, int burn_in, int thin,
                        double a_sigma, double b_sigma, double a_rho, double b_rho,
                        double nu1, double g_pi_x, double g_alpha, double g_pi_z,
                        double g_beta, double g_xz, double ridge,
                        int gamma_init, double init_sd, bool verbose,
                        bool keep_first_stage);

// Runs iterations 1..n_iter: interrupt check every 1000 iterations, the four
// stages in their fixed order, the keep rule, and the progress line when
// 'verbose'. Updates 'state' and 'store'; ends early only by exception.
void run_chain(SamplerState& state, const Design& data, const PriorSettings& prior,
               const RunLength& run, bool verbose, DrawStore& store);

// X equation. Reads x, y, GtG, VtV, Pi_Z, Alpha_Z, mu, Alpha_Y, Beta_Z, the
// causal pair, sigma_X_sq and sigma_Y_sq. Replaces Pi_X, Alpha_X, sigma_X_sq.
// Leaves G_Pi_X, V_Alpha_X, H_Pi_Z, V_Alpha_Z (old Z coefficients), V_Alpha_Y
// and e_X in 'fits'. Draws: MVN(p_G), MVN(p_V), one gamma variate.
void update_x_equation(SamplerState& state, const Design& data,
                       const PriorSettings& prior, IterationFits& fits);

// Z equation. Reads z, y, HtH, VtV, the new Pi_X and Alpha_X (through 'fits'),
// Alpha_Z, mu, Alpha_Y, Beta_Z, the causal pair, sigma_Z_sq and sigma_Y_sq.
// Replaces Pi_Z, Alpha_Z, sigma_Z_sq; leaves x_fit, the new H_Pi_Z and
// V_Alpha_Z, and e_Z in 'fits'. Draws: MVN(p_H), MVN(p_V), one gamma variate.
void update_z_equation(SamplerState& state, const Design& data,
                       const PriorSettings& prior, IterationFits& fits);

// Outcome equation. Reads y, VtV, K, KVt, d_Z, D, the new first-stage fits,
// the causal pair from before the stage, gamma and sigma_Y_sq. Replaces mu,
// Alpha_Y, Beta_Z, sigma_Y_sq; leaves z_fit, xz_fit, U, U'U and the new
// V_Alpha_Y in 'fits'. Draws: normal, MVN(p_V), normal, one gamma variate.
void update_outcome_equation(SamplerState& state, const Design& data,
                             const PriorSettings& prior, IterationFits& fits);

// Causal pair, inclusion indicator and inclusion probability. Reads y, D, the
// outcome stage's U, U'U, z_fit and V_Alpha_Y, mu, Beta_Z, sigma_Y_sq, gamma and
// rho. Replaces Beta_X and Beta_XZ (both forms), then gamma, then rho.
// Draws: MVN(2), one binomial, one beta variate.
void update_causal_block(SamplerState& state, const PriorSettings& prior,
                         const IterationFits& fits);

// Allocates the store at its final size, zero-filled, with n_keep = 0.
DrawStore make_draw_store(const RunLength& run, bool keep_first_stage,
                          int p_G, int p_H, int p_V);

// Adds the state at the end of a kept iteration to the running sums and, while
// there is room, to the draw containers, with the log-likelihood of the state.
// Reads the iteration's e_X, e_Z, x_fit, z_fit, xz_fit and V_Alpha_Y. Draws nothing.
void record_kept_iteration(DrawStore& store, const SamplerState& state,
                           const IterationFits& fits);

// The result list: 22 named elements, 24 with the first-stage draws.
Rcpp::List build_result(const DrawStore& store, double d_X, double d_XZ, double d_Z);

#endif
