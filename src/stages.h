// The four stages of an iteration, in their order. Each reads the state, the
// run's constants and the prior, asks the sums provider for the sums of its
// conditionals (paths.h), and replaces its parameters in the state. Sums is
// RowSums or MomentSums. 'iter' names the iteration in the errors.
#ifndef VELTRO_STAGES_H
#define VELTRO_STAGES_H

#include "model.h"
#include "paths.h"
#include "state.h"

// Exposure equation e (X or Z). Reads its instruments' and the covariates'
// cross-products, the other exposure's coefficients, mu, Alpha_Y, Beta_Z, the
// causal pair, its own error variance and sigma_Y_sq. Replaces Pi and Alpha of
// the equation, then its error variance. Returns the residual sum of squares
// e'e of the variance update. Draws: MVN(p_inst), MVN(p_V), one gamma variate.
template <class Sums>
double update_exposure_equation(Exposure e, SamplerState& state, const RunConstants& fixed,
                                Sums& sums, const PriorSettings& prior, int iter);

// Outcome equation. Reads VtV, K, d_Z, d_X, d_XZ, the new first-stage
// coefficients, the causal pair from before the stage, gamma and sigma_Y_sq.
// Replaces mu, Alpha_Y, Beta_Z, sigma_Y_sq. Draws: normal, MVN(p_V), normal,
// gamma variate.
template <class Sums>
void update_outcome_equation(SamplerState& state, const RunConstants& fixed, Sums& sums,
                             const PriorSettings& prior, int iter);

// Causal pair, inclusion indicator and inclusion probability. Reads d_X,
// d_XZ, mu, Alpha_Y, Beta_Z, sigma_Y_sq, gamma and rho, and the fitted
// exposures through 'sums'. With the conditional update it replaces Beta_X
// and Beta_XZ, then gamma, then rho (draws: MVN(2), one binomial, one beta
// variate); with the joint update gamma, then the pair, then rho (draws: one
// binomial, MVN(2), one beta variate). Both record gamma's probability in
// gamma_prob.
template <class Sums>
void update_causal_block(SamplerState& state, const RunConstants& fixed, Sums& sums,
                         const PriorSettings& prior, int iter);

// sigma_Y_sq | mu, Alpha_Y, Beta_Z, causal pair, gamma: the last step of the
// outcome stage and the first of the collapsed outcome block. Reads VtV, d_X,
// d_XZ, d_Z and the current outcome coefficients. Draws: one gamma variate.
template <class Sums>
void draw_outcome_variance(SamplerState& state, const RunConstants& fixed, Sums& sums,
                           const PriorSettings& prior, int iter);

// P(gamma = 1) with the causal pair integrated out, from the pair's Gram
// matrix UtU and right-hand side b of its conditional N(P_s^-1 b,
// sigma_Y_sq P_s^-1), P_s = D/s + UtU + ridge I (stage_causal.cpp). Reads
// sigma_Y_sq and rho. A log-odds that is not a number (a precision that is not
// positive definite) ends the call.
double marginal_slab_probability(const SamplerState& state, const RunConstants& fixed,
                                 const arma::mat22& UtU, const arma::vec2& b,
                                 const PriorSettings& prior, int iter);

// rho | gamma ~ Beta(a_rho + gamma, b_rho + 1 - gamma). Draws: one beta variate.
void draw_inclusion_probability(SamplerState& state, const PriorSettings& prior, int iter);

// The collapsed update of the outcome block, in place of the outcome stage
// and the causal block (stage_outcome_block.cpp states it). Reads the new
// first-stage coefficients, VtV, the fixed sums of the outcome design, d_X,
// d_XZ, d_Z, the outcome coefficients, gamma and rho. Replaces sigma_Y_sq,
// then gamma (recording its probability in gamma_prob), then mu, Alpha_Y,
// Beta_Z and the causal pair together, then rho. Draws: one gamma variate,
// one binomial, MVN(p_V + 4), one beta variate.
template <class Sums>
void update_outcome_block(SamplerState& state, const RunConstants& fixed, Sums& sums,
                          const PriorSettings& prior, int iter);

#endif
