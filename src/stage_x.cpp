// X equation: x = G Pi_X' + V Alpha_X' + e_X, e_X ~ N(0, sigma_X_sq I).
//
// Pi_X and Alpha_X also enter the outcome equation through x_fit, with the
// slope x_slope = Beta_X + Beta_XZ z_fit at each observation, so each block is
// drawn from the X equation and the outcome equation together:
//   first draw  Pi_X    | Alpha_X, sigma_X_sq, outcome parameters
//   then draw   Alpha_X | Pi_X,    sigma_X_sq, outcome parameters
//   then draw   sigma_X_sq | Pi_X, Alpha_X ~ IG(a_sigma + (n + p_G + p_V)/2,
//                 b_sigma + (e_X'e_X + Pi_X G'G Pi_X'/g_pi_x + Alpha_X V'V Alpha_X'/g_alpha)/2)
// The variance comes from the X equation alone.
#include "veltro.h"
#include "kernels.h"

void update_x_equation(SamplerState& s, const Design& data,
                       const PriorSettings& prior, IterationFits& fits) {
  const arma::mat& G = data.G;
  const arma::mat& V = data.V;

  // Slope of the outcome mean in x_fit, from the Z coefficients of the
  // previous iteration.
  fits.H_Pi_Z = data.H * s.Pi_Z.t();
  fits.V_Alpha_Z = V * s.Alpha_Z.t();
  const arma::vec z_fit = fits.H_Pi_Z + fits.V_Alpha_Z;
  const arma::vec x_slope = z_fit * s.Beta_XZ + s.Beta_X;

  // The outcome with every term but the X equation's own fit removed.
  fits.V_Alpha_Y = V * s.Alpha_Y.t();
  const arma::vec y_rest = s.y - s.mu - s.Beta_Z * z_fit - fits.V_Alpha_Y;

  // Pi_X | Alpha_X
  fits.V_Alpha_X = V * s.Alpha_X.t();
  s.Pi_X = ExposureBlockDraw(G, s.GtG, x_slope, prior.g_pi_x, s.sigma_X_sq, s.sigma_Y_sq,
                             prior.ridge, s.x - fits.V_Alpha_X,
                             y_rest - x_slope % fits.V_Alpha_X, "Pi_X precision").t();
  fits.G_Pi_X = G * s.Pi_X.t();

  // Alpha_X | Pi_X
  s.Alpha_X = ExposureBlockDraw(V, s.VtV, x_slope, prior.g_alpha, s.sigma_X_sq, s.sigma_Y_sq,
                                prior.ridge, s.x - fits.G_Pi_X,
                                y_rest - x_slope % fits.G_Pi_X, "Alpha_X precision").t();
  fits.V_Alpha_X = V * s.Alpha_X.t();

  // sigma_X_sq | Pi_X, Alpha_X
  fits.e_X = s.x - (fits.G_Pi_X + fits.V_Alpha_X);
  const double Q = arma::as_scalar(s.Pi_X * s.GtG * s.Pi_X.t()) / prior.g_pi_x +
                   arma::as_scalar(s.Alpha_X * s.VtV * s.Alpha_X.t()) / prior.g_alpha;
  const double shape = static_cast<double>(s.n + s.p_G + s.p_V) * 0.5 + prior.a_sigma;
  const double rate = (Q + arma::dot(fits.e_X, fits.e_X)) * 0.5 + prior.b_sigma;
  s.sigma_X_sq = draw_inverse_gamma(shape, rate);
}
