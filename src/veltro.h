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

#include "runtime.h"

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

// How the inclusion indicator gamma is updated (options(VELTRO.update)):
//   conditional: the causal pair from its full conditional, then gamma given
//                the new pair (the routine's default);
//   joint:       gamma with the causal pair integrated out, then the pair
//                given the new gamma: one draw from the joint full conditional
//                of (gamma, pair), which mixes whatever the spike's width.
enum class IndicatorUpdate { conditional, joint };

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
  double Beta_X, Beta_XZ;   // the causal pair
  double sigma_Y_sq;
  int gamma;                // 1: slab, 0: spike
  double rho;
  double gamma_prob;        // P(gamma = 1) of gamma's last draw

  // Fixed quantities of the run.
  int n, p_G, p_H, p_V;
  arma::mat GtG, VtV, HtH;  // cross-products, no ridge
  arma::mat K;              // (V'V + ridge I)^-1
  double d_X, d_XZ, d_Z;    // prior precision scales of Beta_X, Beta_XZ, Beta_Z
  arma::mat D;              // diag(d_X, d_XZ)
  IndicatorUpdate indicator_update;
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

// b D b' for the pair b = (Beta_X, Beta_XZ) in the state; D is diagonal.
inline double causal_quadratic_form(const SamplerState& s) {
  return s.d_X * s.Beta_X * s.Beta_X + s.d_XZ * s.Beta_XZ * s.Beta_XZ;
}

// Kept draws, running sums and per-draw log-likelihood. Allocated once, at its
// final size, by make_draw_store; written only by record_kept_iteration.
struct DrawStore {
  int keep_capacity;  // kept_count(run): one slot per kept iteration
  int n_keep;         // kept iterations recorded so far
  bool keep_first_stage;
  arma::vec Beta_X_draws, Beta_XZ_draws, Beta_Z_draws, gamma_draws, mu_draws, loglik_draws;
  arma::vec gamma_prob_draws;        // P(gamma = 1) of each kept gamma draw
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

// ---------------------------------------------------------------------------
// Two paths to the same chain
//
// Every full conditional needs only a few sums over the rows of the data (a
// weighted cross-product, a right-hand side, a residual sum of squares). The
// stages state each conditional once, in terms of those sums, and ask a sums
// provider for them. There are two providers with the same member functions:
//   RowSums    (row_sums.h)    forms them over the n rows at every iteration
//              (the "direct" path);
//   MomentSums (moment_sums.h) contracts moment tensors of the rows formed
//              once at set-up, so that an iteration does not touch the rows
//              (the "moments" path).
// Both consume the same random numbers in the same order, and their chains
// agree up to rounding.
//
// Which path runs:
//   options(VELTRO.path = "auto")    (or the option unset): the moments path
//       when the cost model of moments_pay_off() says it is cheaper, from the
//       dimensions n, p_G, p_H, p_V alone (never from n_iter, burn_in or
//       thin, so that the run length leaves the chain as it is);
//   options(VELTRO.path = "direct"):  always the direct path;
//   options(VELTRO.path = "moments"): the moments path whatever it costs.
// Any other value is an error naming the option. Either the automatic or the
// forced moments path falls back to the direct path when the data cannot be
// whitened (a non-finite value, or columns that are exactly collinear after
// centring). The result list carries the attribute "path", "direct" or
// "moments", naming the path that ran; its elements are the same either way.
// ---------------------------------------------------------------------------

// The two exposure equations, which share one update.
enum class Exposure { X, Z };

// The two coefficient blocks of an exposure equation: its instruments (G for
// X, H for Z) and the covariates V.
enum class Block { instruments, covariates };

// The terms subtracted from y in an outcome residual, each at its current
// value in SamplerState: y - mu - (Beta_X x_fit + Beta_XZ x_fit o z_fit)
// - Beta_Z z_fit - V Alpha_Y', with the terms marked false left out.
struct OutcomeTerms {
  bool mu, causal, Beta_Z, Alpha_Y;
};

// The outcome residuals of the conditionals, with C = Beta_X x_fit + Beta_XZ x_fit o z_fit.
namespace residual {
constexpr OutcomeTerms r_mu{false, true, true, true};  // y - C - Beta_Z z_fit - V Alpha_Y'
constexpr OutcomeTerms r_a{true, true, true, false};   // y - mu - C - Beta_Z z_fit
constexpr OutcomeTerms r_b{true, true, false, true};   // y - mu - C - V Alpha_Y'
constexpr OutcomeTerms r_y{true, true, true, true};    // every term: the outcome residual e_Y
constexpr OutcomeTerms r_c{true, false, true, true};   // y - mu - Beta_Z z_fit - V Alpha_Y'
}  // namespace residual

// Runs iterations 1..n_iter: the interrupt check every 1000 iterations and by
// elapsed time, the four stages in their fixed order, the keep rule, and the
// progress line when 'verbose' (every progress_period() iterations). Updates
// 'state' and 'store', and 'done', the number of iterations completed; ends
// early only by exception. Ends with an error when the store does not hold
// one draw per kept iteration at the end. Sums is RowSums or MomentSums.
template <class Sums>
void run_chain(SamplerState& state, Sums& sums, const PriorSettings& prior,
               const RunLength& run, bool verbose, DrawStore& store, InterruptClock& clock,
               int& done);

// run_chain, then the result list of build_result. When the iterations end
// early by an error or an interrupt, the call ends with it, unless
// partial_results_requested(): then the result list holds what the store
// kept before it, with the attribute "failure", a list of 'message' (the
// error's text, or "interrupted"), 'iteration' (the iteration that failed or
// was interrupted), 'iterations_done' and 'interrupted' (TRUE or FALSE).
template <class Sums>
Rcpp::List run_and_collect(SamplerState& state, Sums& sums, const PriorSettings& prior,
                           const RunLength& run, bool verbose, DrawStore& store,
                           InterruptClock& clock, const char* path, IndicatorUpdate update);

// Exposure equation e (X or Z). Reads its instruments' and the covariates'
// cross-products, the other exposure's coefficients, mu, Alpha_Y, Beta_Z, the
// causal pair, its own error variance and sigma_Y_sq. Replaces Pi and Alpha of
// the equation, then its error variance. Returns the residual sum of squares
// e'e of the variance update. Draws: MVN(p_inst), MVN(p_V), one gamma variate.
template <class Sums>
double update_exposure_equation(Exposure e, SamplerState& state, Sums& sums,
                                const PriorSettings& prior, int iter);

// Outcome equation. Reads VtV, K, d_Z, D, the new first-stage coefficients,
// the causal pair from before the stage, gamma and sigma_Y_sq. Replaces mu,
// Alpha_Y, Beta_Z, sigma_Y_sq. Draws: normal, MVN(p_V), normal, gamma variate.
template <class Sums>
void update_outcome_equation(SamplerState& state, Sums& sums, const PriorSettings& prior,
                             int iter);

// Causal pair, inclusion indicator and inclusion probability. Reads D, mu,
// Alpha_Y, Beta_Z, sigma_Y_sq, gamma and rho, and the outcome stage's fitted
// exposures through 'sums'. With the conditional update it replaces Beta_X
// and Beta_XZ, then gamma, then rho (draws: MVN(2), one
// binomial, one beta variate); with the joint update gamma, then the pair,
// then rho (draws: one binomial, MVN(2), one beta variate). Both record
// gamma's probability in gamma_prob.
template <class Sums>
void update_causal_block(SamplerState& state, Sums& sums, const PriorSettings& prior, int iter);

// The starting value of every parameter: the coefficient blocks, mu, Beta_Z
// and the causal pair at 0, the error variances at the population variances
// var_x, var_z, var_y of the data, gamma from gamma_init (any non-zero value
// starts the slab), rho at 0.5, and the update of gamma. The dimensions in
// the state must be set. When init_sd > 0 the causal pair starts at two
// normal draws of sd init_sd: the only random numbers before the chain.
void set_initial_state(SamplerState& s, double var_x, double var_z, double var_y, int gamma_init,
                       double init_sd, IndicatorUpdate update);

// Allocates the store at its final size, one slot per kept iteration
// (kept_count), zero-filled, with n_keep = 0.
DrawStore make_draw_store(const RunLength& run, bool keep_first_stage,
                          int p_G, int p_H, int p_V);

// Writes the state at the end of a kept iteration into slot 'slot' of the
// draw containers and adds it to the running sums, with the log-likelihood of
// the state computed from the residual sums of squares of the three equations
// (the two exposure residuals of this iteration's variance updates, and the
// outcome residual with the causal pair just drawn). The slot must be the
// next free one, inside the store: anything else ends the call with an error
// before the store is touched. Draws nothing.
void record_kept_iteration(DrawStore& store, int slot, const SamplerState& state,
                           double rss_X, double rss_Z, double rss_Y);

// The result list: 22 named elements, 24 with the first-stage draws, with the
// attribute "path" naming the path that ran ("direct" or "moments") and the
// attribute "update" naming the indicator's update ("conditional" or
// "joint"); after a joint update also the attribute "gamma_probability", the
// probability of gamma = 1 from which each kept gamma was drawn (its mean is
// the Rao-Blackwellised inclusion probability).
Rcpp::List build_result(const DrawStore& store, double d_X, double d_XZ, double d_Z,
                        const char* path, IndicatorUpdate update);

#endif
