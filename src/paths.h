// Two paths to the same chain.
//
// Every full conditional needs only a few sums over the rows of the data (a
// weighted cross-product, a right-hand side, a residual sum of squares). The
// stages state each conditional once, in terms of those sums, and ask a sums
// provider for them. There are two providers with the same member functions:
//   RowSums    (row_sums.h)    forms them over the n rows (the "direct" path);
//   MomentSums (moment_sums.h) contracts moment tensors of the rows formed
//              once at set-up, so that an iteration does not touch the rows
//              (the "moments" path).
// Both consume the same random numbers in the same order, and their chains
// agree up to rounding.
//
// Which path runs, by the control 'path' of the call (controls.h; the
// single-chain routines always take the direct path): "direct" (the default)
// or "moments"; any other value is an error naming the control. Which of the
// two costs less is for the caller to judge (veltro() does, from the
// dimensions and the machine). The moments path forms the tensors of the
// rows by the passes of a moments object, and falls back to the direct path
// when the data cannot be whitened (a non-finite value, or columns that are
// exactly collinear after centring). The result list carries the attribute
// "path", "direct" or "moments", naming the path that ran; its elements are
// the same either way.
//
// The sums a provider computes, each at the values passed in or held in the
// state at the moment it is asked for (x_fit = G Pi_X' + V Alpha_X' and
// z_fit = H Pi_Z' + V Alpha_Z' are the fits of the two exposures):
//   For the block b of exposure e, with design A (its instruments G or H, or
//   the covariates V), the other block's fit o (of e's own equation), the
//   coupling c and f the other exposure's fit (ExposureCoupling below):
//     block_gram(e, b, c, s, AstAs)   AstAs = A_s'A_s (upper triangle at least),
//                                     A_s = A with row i times slope_i;
//     block_rhs(e, b, c, s, w_E, w_Y, rhs)
//                                     rhs = w_E A't_E + w_Y A_s't_Y, with
//                                     t_E = (the exposure) - o and
//                                     t_Y = y - rest - slope o o.
//   exposure_residual_squares(e, s)   e'e, e = the exposure minus its fit.
//   For the outcome residual r with the terms t (OutcomeTerms below) and the
//   causal design U = [x_fit, x_fit o z_fit]:
//     residual_sum(s, t), covariates_dot_residual(s, t, out),
//     z_fit_dot_residual(s, t), residual_squares(s, t),
//     causal_design_dot_residual(s, t)   sum(r), V'r, z_fit'r, r'r and U'r;
//     z_fit_squares(s), causal_design_gram(s)   z_fit'z_fit and U'U.
//   For the fitted columns F = [z_fit, x_fit, x_fit o z_fit] of the outcome
//   design (the collapsed update of the outcome block):
//     fitted_design_sums(s, out)        1'F, V'F, F'F and F'y (FittedSums).
// A provider keeps products of the data with the parameters between calls
// (the fits, V Alpha_Y', the slope); each one is tied to the values it was
// formed from and formed again when asked for at other values, so no stage
// has to tell a provider what it drew.
#ifndef VELTRO_PATHS_H
#define VELTRO_PATHS_H

#include "state.h"

// The two exposure equations, which share one update.
enum class Exposure { X, Z };

// The exposure whose fit enters the outcome equation beside e's.
inline Exposure other_exposure(Exposure e) {
  return e == Exposure::X ? Exposure::Z : Exposure::X;
}

// The two coefficient blocks of an exposure equation: its instruments (G for
// X, H for Z) and the covariates V.
enum class Block { instruments, covariates };

// The outcome equation seen from the fit of one exposure, every other
// parameter held: y = rest + slope o fit + e_Y, where, with f the other
// exposure's fit,
//   slope = slope_base + slope_gain f,
//   rest  = rest_base + rest_gain f + V rest_covariates'.
// The exposure stage states its coefficients (stage_exposure.cpp).
struct ExposureCoupling {
  double slope_base, slope_gain;
  double rest_base, rest_gain;
  const arma::rowvec& rest_covariates;
};

// The sums of the outcome design's fitted columns F = [z_fit, x_fit,
// x_fit o z_fit] at the first-stage coefficients in the state: with the
// fixed sums n, 1'V, V'V, sum(y) and V'y they give W'W and W'y for the
// outcome design W = [1, V, F].
struct FittedSums {
  arma::vec3 sum;   // 1'F
  arma::mat VtF;    // V'F, p_V x 3
  arma::mat33 FtF;  // F'F
  arma::vec3 Fty;   // F'y
};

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

#endif
