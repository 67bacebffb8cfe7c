// Outcome equation, on the fitted exposures:
//   y = mu + Beta_X x_fit + Beta_XZ (x_fit o z_fit) + Beta_Z z_fit + V Alpha_Y' + e_Y,
//   e_Y ~ N(0, sigma_Y_sq I).
// With the causal pair held at its value from before the stage (it is drawn
// next, in the causal block), C = Beta_X x_fit + Beta_XZ x_fit o z_fit:
//   first draw  mu      | rest ~ N(sum(r_mu)/f, sigma_Y_sq/f),  f = n + 1/n,
//                 r_mu = y - C - Beta_Z z_fit - V Alpha_Y'
//   then draw   Alpha_Y | rest ~ N(w K V' r_a, w sigma_Y_sq K), w = g_alpha/(g_alpha + 1),
//                 K = (V'V + ridge I)^-1 fixed at set-up, r_a = y - mu - C - Beta_Z z_fit
//   then draw   Beta_Z  | rest ~ N(z_fit'r_b/prec, sigma_Y_sq/prec), prec = d_Z/g_beta + z_fit'z_fit,
//                 r_b = y - mu - C - V Alpha_Y'
//   then draw   sigma_Y_sq | rest ~ IG(a_sigma + (n + p_V + 4)/2, b_sigma + (r_y'r_y + mu^2/n
//                 + b D b'/s + d_Z Beta_Z^2/g_beta + Alpha_Y V'V Alpha_Y'/g_alpha)/2),
//                 r_y = y - mu - C - Beta_Z z_fit - V Alpha_Y'
// where s = g_xz in the slab and nu1 g_xz in the spike; the 4 counts the
// scalar coefficients mu, Beta_Z, Beta_X and Beta_XZ.
#include "stages.h"
#include "kernels.h"
#include "moment_sums.h"
#include "row_sums.h"

template <class Sums>
void update_outcome_equation(SamplerState& s, const RunConstants& fixed, Sums& sums,
                             const PriorSettings& prior, int iter) {
  const double n = static_cast<double>(fixed.n);

  // mu | Alpha_Y, Beta_Z (previous iteration's), causal pair, sigma_Y_sq
  {
    const double sum_r_mu = sums.residual_sum(s, residual::r_mu);
    const double f = 1.0 / n + n;
    s.mu = draw::normal(sum_r_mu / f, std::sqrt(s.sigma_Y_sq / f));
    check_finite_draw(s.mu, "mu", iter);
  }

  // Alpha_Y | mu, Beta_Z, causal pair, sigma_Y_sq
  {
    const double w_a = prior.g_alpha / (prior.g_alpha + 1.0);
    arma::vec Vt_r_a;
    sums.covariates_dot_residual(s, residual::r_a, Vt_r_a);
    const arma::vec mean = w_a * (fixed.K * Vt_r_a);
    const arma::mat cov = (w_a * s.sigma_Y_sq) * fixed.K;
    s.Alpha_Y = draw::mvn(mean, cov).t();
    check_finite_draw(s.Alpha_Y, "Alpha_Y", iter);
  }

  // Beta_Z | mu, Alpha_Y, causal pair, sigma_Y_sq
  {
    const double zt_r_b = sums.z_fit_dot_residual(s, residual::r_b);
    const double prec = fixed.d_Z / prior.g_beta + sums.z_fit_squares(s);
    s.Beta_Z = draw::normal(zt_r_b / prec, std::sqrt(s.sigma_Y_sq / prec));
    check_finite_draw(s.Beta_Z, "Beta_Z", iter);
  }

  // sigma_Y_sq | mu, Alpha_Y, Beta_Z, causal pair (from before this stage), gamma
  draw_outcome_variance(s, fixed, sums, prior, iter);
}

template <class Sums>
void draw_outcome_variance(SamplerState& s, const RunConstants& fixed, Sums& sums,
                           const PriorSettings& prior, int iter) {
  const double n = static_cast<double>(fixed.n);
  const double rss = sums.residual_squares(s, residual::r_y);
  const double scale = causal_prior_scale(s, prior);
  const double q_b = causal_quadratic_form(s, fixed);
  const double q_a = arma::as_scalar(s.Alpha_Y * fixed.VtV * s.Alpha_Y.t());
  const double shape = (static_cast<double>(fixed.n + fixed.p_V) + 4.0) * 0.5 + prior.a_sigma;
  const double rate = ((((rss + s.mu * s.mu / n) + q_b / scale) +
                        fixed.d_Z * (s.Beta_Z * s.Beta_Z) / prior.g_beta) +
                       q_a / prior.g_alpha) * 0.5 + prior.b_sigma;
  s.sigma_Y_sq = draw_inverse_gamma(shape, rate);
  check_finite_draw(s.sigma_Y_sq, "sigma_Y_sq", iter);
}

template void update_outcome_equation<RowSums>(SamplerState&, const RunConstants&, RowSums&,
                                               const PriorSettings&, int);
template void update_outcome_equation<MomentSums>(SamplerState&, const RunConstants&,
                                                  MomentSums&, const PriorSettings&, int);
template void draw_outcome_variance<RowSums>(SamplerState&, const RunConstants&, RowSums&,
                                             const PriorSettings&, int);
template void draw_outcome_variance<MomentSums>(SamplerState&, const RunConstants&, MomentSums&,
                                                const PriorSettings&, int);
