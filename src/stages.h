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

#endif
