// Outcome equation, on the fitted exposures:
//   y = mu + Beta_X x_fit + Beta_XZ (x_fit o z_fit) + Beta_Z z_fit + V Alpha_Y' + e_Y,
//   e_Y ~ N(0, sigma_Y_sq I).
// With the causal pair held at its value from before the stage (it is drawn
// next, in the causal block):
//   first draw  mu      | rest ~ N(sum(r_mu)/f, sigma_Y_sq/f),  f = n + 1/n
//   then draw   Alpha_Y | rest ~ N(w K V' r_a, w sigma_Y_sq K), w = g_alpha/(g_alpha + 1),
//                                 K = (V'V + ridge I)^-1 fixed at set-up
//   then draw   Beta_Z  | rest ~ N(z_fit'r_b/prec, sigma_Y_sq/prec), prec = d_Z/g_beta + z_fit'z_fit
//   then draw   sigma_Y_sq | rest ~ IG(a_sigma + (n + p_V + 4)/2, b_sigma + (RSS_Y + mu^2/n
//                 + b D b'/s + d_Z Beta_Z^2/g_beta + Alpha_Y V'V Alpha_Y'/g_alpha)/2)
// where s = g_xz in the slab and nu1 g_xz in the spike; the 4 counts the
// scalar coefficients mu, Beta_Z, Beta_X and Beta_XZ.
#include "veltro.h"
#include "kernels.h"

void update_outcome_equation(SamplerState& s, const Design& data,
                             const PriorSettings& prior, IterationFits& fits) {
  const double n = static_cast<double>(s.n);

  // Fitted exposures of this iteration and the causal design U = [x_fit, xz_fit].
  fits.z_fit = fits.H_Pi_Z + fits.V_Alpha_Z;
  fits.xz_fit = fits.x_fit % fits.z_fit;
  fits.U = arma::join_rows(fits.x_fit, fits.xz_fit);
  fits.UtU = fits.U.t() * fits.U;
  const arma::vec C = fits.x_fit * s.Beta_X + fits.xz_fit * s.Beta_XZ;

  // mu | Alpha_Y, Beta_Z (previous iteration's), causal pair, sigma_Y_sq
  // The residual r_mu enters only through its sum, taken in the same pass.
  {
    const double sum_r_mu = arma::accu(s.y - C - fits.z_fit * s.Beta_Z - fits.V_Alpha_Y);
    const double f = 1.0 / n + n;
    s.mu = Rf_rnorm(sum_r_mu / f, std::sqrt(s.sigma_Y_sq / f));
  }

  // Alpha_Y | mu, Beta_Z, causal pair, sigma_Y_sq
  {
    const double w_a = prior.g_alpha / (prior.g_alpha + 1.0);
    const arma::vec r_a = s.y - s.mu - C - fits.z_fit * s.Beta_Z;
    const arma::vec mean = w_a * (s.KVt * r_a);
    const arma::mat cov = (w_a * s.sigma_Y_sq) * s.K;
    s.Alpha_Y = arma::vec(arma::mvnrnd(mean, cov)).t();
  }
  fits.V_Alpha_Y = data.V * s.Alpha_Y.t();

  // Beta_Z | mu, Alpha_Y, causal pair, sigma_Y_sq
  {
    const arma::vec r_b = s.y - s.mu - C - fits.V_Alpha_Y;
    const double prec = s.d_Z / prior.g_beta + arma::dot(fits.z_fit, fits.z_fit);
    s.Beta_Z = Rf_rnorm(arma::dot(fits.z_fit, r_b) / prec, std::sqrt(s.sigma_Y_sq / prec));
  }

  // sigma_Y_sq | mu, Alpha_Y, Beta_Z, causal pair, gamma
  {
    const arma::vec r_y = s.y - s.mu - C - fits.z_fit * s.Beta_Z - fits.V_Alpha_Y;
    const double scale = causal_prior_scale(s, prior);
    const double q_b = causal_quadratic_form(s);  // the pair from before this stage
    const double q_a = arma::as_scalar(s.Alpha_Y * s.VtV * s.Alpha_Y.t());
    const double shape = (static_cast<double>(s.n + s.p_V) + 4.0) * 0.5 + prior.a_sigma;
    const double rate = ((((arma::dot(r_y, r_y) + s.mu * s.mu / n) + q_b / scale) +
                          s.d_Z * (s.Beta_Z * s.Beta_Z) / prior.g_beta) +
                         q_a / prior.g_alpha) * 0.5 + prior.b_sigma;
    s.sigma_Y_sq = draw_inverse_gamma(shape, rate);
  }
}
