// Exposure equations, one update for both:
//   X:  x = G Pi_X' + V Alpha_X' + e_X,  e_X ~ N(0, sigma_X_sq I)
//   Z:  z = H Pi_Z' + V Alpha_Z' + e_Z,  e_Z ~ N(0, sigma_Z_sq I)
// Write E for the exposure (x or z), A_1 for its instruments (G or H) with
// block Pi and g scale g_pi, sigma_E for its error variance, and "fit" for its
// fitted mean A_1 Pi' + V Alpha'. The fit also enters the outcome equation:
// with f the other exposure's fit and every other parameter held,
//   y = rest + slope o fit + e_Y,
//   X:  slope = Beta_X + Beta_XZ z_fit,  rest = mu + Beta_Z z_fit + V Alpha_Y',
//   Z:  slope = Beta_Z + Beta_XZ x_fit,  rest = mu + Beta_X x_fit + V Alpha_Y',
// so each block is drawn from the exposure equation and the outcome equation
// together:
//   first draw  Pi    | Alpha, sigma_E, outcome parameters
//   then draw   Alpha | Pi,    sigma_E, outcome parameters
// each from N(P^-1 b, P^-1) with, for the block's design A and g scale g and
// o the other block's fit,
//   P = (1/g + 1)/sigma_E A'A + A_s'A_s/sigma_Y_sq + ridge I,  A_s = A with row i times slope_i,
//   b = A't_E/sigma_E + A_s't_Y/sigma_Y_sq,
//   t_E = E - o,   t_Y = y - rest - slope o o;
//   then draw   sigma_E | Pi, Alpha ~ IG(a_sigma + (n + p_1 + p_V)/2,
//                 b_sigma + (e'e + Pi A_1'A_1 Pi'/g_pi + Alpha V'V Alpha'/g_alpha)/2),
// e = E - fit. The variance comes from the exposure equation alone. The X
// equation runs first and sees the previous iteration's Z coefficients; the Z
// equation sees the X coefficients just drawn. A_s'A_s, b and e'e are sums of
// the provider (paths.h); the coupling below is all it is told of the model.
#include "stages.h"
#include "kernels.h"
#include "moment_sums.h"
#include "row_sums.h"

namespace {

// The fields and settings of one exposure equation, under common names.
struct ExposureEquation {
  arma::rowvec& Pi;
  arma::rowvec& Alpha;
  double& sigma_E_sq;
  const arma::mat& AtA;  // G'G or H'H
  double g_pi;
  int p_inst;
  const char* Pi_name;
  const char* Alpha_name;
  const char* sigma_name;
  const char* Pi_label;
  const char* Alpha_label;
};

ExposureEquation equation_of(Exposure e, SamplerState& s, const RunConstants& fixed,
                             const PriorSettings& prior) {
  if (e == Exposure::X) {
    return {s.Pi_X, s.Alpha_X, s.sigma_X_sq, fixed.GtG, prior.g_pi_x, fixed.p_G,
            "Pi_X", "Alpha_X", "sigma_X_sq", "Pi_X precision", "Alpha_X precision"};
  }
  return {s.Pi_Z, s.Alpha_Z, s.sigma_Z_sq, fixed.HtH, prior.g_pi_z, fixed.p_H,
          "Pi_Z", "Alpha_Z", "sigma_Z_sq", "Pi_Z precision", "Alpha_Z precision"};
}

// The outcome equation seen from the fit of exposure e: its slope and rest
// as stated at the top of this file.
ExposureCoupling coupling_of(Exposure e, const SamplerState& s) {
  if (e == Exposure::X) {
    return {s.Beta_X, s.Beta_XZ, s.mu, s.Beta_Z, s.Alpha_Y};
  }
  return {s.Beta_Z, s.Beta_XZ, s.mu, s.Beta_X, s.Alpha_Y};
}

}  // namespace

template <class Sums>
double update_exposure_equation(Exposure e, SamplerState& s, const RunConstants& fixed,
                                Sums& sums, const PriorSettings& prior, int iter) {
  ExposureEquation q = equation_of(e, s, fixed, prior);
  const ExposureCoupling c = coupling_of(e, s);
  const double w_E = 1.0 / q.sigma_E_sq;
  const double w_Y = 1.0 / s.sigma_Y_sq;

  arma::mat AstAs;
  arma::vec rhs;

  // Pi | Alpha
  sums.block_rhs(e, Block::instruments, c, s, w_E, w_Y, rhs);
  sums.block_gram(e, Block::instruments, c, s, AstAs);
  q.Pi = ExposureBlockDraw(q.AtA, AstAs, rhs, q.g_pi, q.sigma_E_sq, s.sigma_Y_sq, prior.ridge,
                           q.Pi_label).t();
  check_finite_draw(q.Pi, q.Pi_name, iter);

  // Alpha | Pi
  sums.block_rhs(e, Block::covariates, c, s, w_E, w_Y, rhs);
  sums.block_gram(e, Block::covariates, c, s, AstAs);
  q.Alpha = ExposureBlockDraw(fixed.VtV, AstAs, rhs, prior.g_alpha, q.sigma_E_sq, s.sigma_Y_sq,
                              prior.ridge, q.Alpha_label).t();
  check_finite_draw(q.Alpha, q.Alpha_name, iter);

  // sigma_E | Pi, Alpha
  const double rss = sums.exposure_residual_squares(e, s);
  const double Q = arma::as_scalar(q.Pi * q.AtA * q.Pi.t()) / q.g_pi +
                   arma::as_scalar(q.Alpha * fixed.VtV * q.Alpha.t()) / prior.g_alpha;
  const double shape = static_cast<double>(fixed.n + q.p_inst + fixed.p_V) * 0.5 + prior.a_sigma;
  const double rate = (Q + rss) * 0.5 + prior.b_sigma;
  q.sigma_E_sq = draw_inverse_gamma(shape, rate);
  check_finite_draw(q.sigma_E_sq, q.sigma_name, iter);
  return rss;
}

template double update_exposure_equation<RowSums>(Exposure, SamplerState&, const RunConstants&,
                                                  RowSums&, const PriorSettings&, int);
template double update_exposure_equation<MomentSums>(Exposure, SamplerState&,
                                                     const RunConstants&, MomentSums&,
                                                     const PriorSettings&, int);
