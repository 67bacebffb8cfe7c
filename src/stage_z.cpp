// Z equation: z = H Pi_Z' + V Alpha_Z' + e_Z, e_Z ~ N(0, sigma_Z_sq I).
//
// Pi_Z and Alpha_Z also enter the outcome equation through z_fit, with the
// slope z_slope = Beta_Z + Beta_XZ x_fit at each observation, where x_fit comes
// from the X coefficients drawn earlier in this iteration:
//   first draw  Pi_Z    | Alpha_Z, sigma_Z_sq, outcome parameters
//   then draw   Alpha_Z | Pi_Z,    sigma_Z_sq, outcome parameters
//   then draw   sigma_Z_sq | Pi_Z, Alpha_Z ~ IG(a_sigma + (n + p_H + p_V)/2,
//                 b_sigma + (e_Z'e_Z + Pi_Z H'H Pi_Z'/g_pi_z + Alpha_Z V'V Alpha_Z'/g_alpha)/2)
// The variance comes from the Z equation alone.
#include "veltro.h"
#include "kernels.h"

void update_z_equation(SamplerState& s, const Design& data,
                       const PriorSettings& prior, IterationFits& fits) {
  const arma::mat& H = data.H;
  const arma::mat& V = data.V;

  // Slope of the outcome mean in z_fit, from this iteration's X coefficients.
  fits.x_fit = fits.G_Pi_X + fits.V_Alpha_X;
  const arma::vec z_slope = fits.x_fit * s.Beta_XZ + s.Beta_Z;

  // The outcome with every term but the Z equation's own fit removed.
  const arma::vec y_rest = s.y - s.mu - s.Beta_X * fits.x_fit - fits.V_Alpha_Y;

  // Pi_Z | Alpha_Z (V_Alpha_Z still holds the previous iteration's Alpha_Z)
  s.Pi_Z = ExposureBlockDraw(H, s.HtH, z_slope, prior.g_pi_z, s.sigma_Z_sq, s.sigma_Y_sq,
                             prior.ridge, s.z - fits.V_Alpha_Z,
                             y_rest - z_slope % fits.V_Alpha_Z, "Pi_Z precision").t();
  fits.H_Pi_Z = H * s.Pi_Z.t();

  // Alpha_Z | Pi_Z
  s.Alpha_Z = ExposureBlockDraw(V, s.VtV, z_slope, prior.g_alpha, s.sigma_Z_sq, s.sigma_Y_sq,
                                prior.ridge, s.z - fits.H_Pi_Z,
                                y_rest - z_slope % fits.H_Pi_Z, "Alpha_Z precision").t();
  fits.V_Alpha_Z = V * s.Alpha_Z.t();

  // sigma_Z_sq | Pi_Z, Alpha_Z
  fits.e_Z = s.z - (fits.H_Pi_Z + fits.V_Alpha_Z);
  const double Q = arma::as_scalar(s.Pi_Z * s.HtH * s.Pi_Z.t()) / prior.g_pi_z +
                   arma::as_scalar(s.Alpha_Z * s.VtV * s.Alpha_Z.t()) / prior.g_alpha;
  const double shape = static_cast<double>(s.n + s.p_H + s.p_V) * 0.5 + prior.a_sigma;
  const double rate = (Q + arma::dot(fits.e_Z, fits.e_Z)) * 0.5 + prior.b_sigma;
  s.sigma_Z_sq = draw_inverse_gamma(shape, rate);
}
