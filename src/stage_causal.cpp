// Causal block and interaction inclusion, the last updates of an iteration.
//
// Prior: (Beta_X, Beta_XZ) | gamma ~ N(0, s sigma_Y_sq D^-1), s = g_xz when
// gamma = 1 (slab), nu1 g_xz when gamma = 0 (spike); gamma | rho ~ Bernoulli(rho);
// rho ~ Beta(a_rho, b_rho).
//   first draw  (Beta_X, Beta_XZ) | rest ~ N(P^-1 U'r_c, sigma_Y_sq P^-1),
//                 P = D/s + U'U + ridge I, r_c = y - mu - Beta_Z z_fit - V Alpha_Y'
//   then draw   gamma | pair, rho ~ Bernoulli(p), p from the slab and spike
//                 densities of the new pair
//   then draw   rho | gamma ~ Beta(a_rho + gamma, b_rho + 1 - gamma)
//
// The joint update draws (gamma, pair) from their joint full conditional
// instead: with r = r_c, b = U'r, P_s = D/s + U'U + ridge I, the pair
// integrated out leaves r | s ~ N(0, sigma_Y_sq (I + s U D^-1 U')), whose log
// density is, up to terms common to both values of s (matrix determinant
// lemma and Woodbury),
//   log m(s) = -log s - 0.5 log det P_s + 0.5 b'P_s^-1 b / sigma_Y_sq,
//   first draw  gamma | rest without the pair ~ Bernoulli(p),
//                 logit p = log m(g_xz) - log m(nu1 g_xz) + log(rho / (1 - rho))
//   then draw   (Beta_X, Beta_XZ) | gamma, rest ~ N(P_s^-1 b, sigma_Y_sq P_s^-1)
//   then draw   rho | gamma as above.
#include "stages.h"
#include "kernels.h"
#include "moment_sums.h"
#include "row_sums.h"

#include <cmath>

namespace {

// Probability of the slab given the pair's quadratic form q = b D b'. The
// log-weights leave out the constants common to both components; -log(nu1) is
// the ratio of the normalising constants of the two bivariate normals.
double slab_probability(double q, double sigma_Y_sq, double rho, const PriorSettings& prior) {
  const double lw1 = (-0.5 * q) / (prior.g_xz * sigma_Y_sq) + std::log(rho);
  const double lw0 = (-0.5 * q) / ((prior.g_xz * sigma_Y_sq) * prior.nu1) +
                     std::log(1.0 - rho) - std::log(prior.nu1);
  const double m = (lw1 > lw0) ? lw1 : lw0;
  const double L = m + std::log(std::exp(lw1 - m) + std::exp(lw0 - m));
  double p = std::exp(lw1 - L);

  // Kept inside [1e-12, 1 - 1e-12] so that gamma can always change; a
  // probability lost to overflow (both weights -Inf) falls back to 0.5.
  if (!R_finite(p)) {
    return 0.5;
  }
  if (p < 1e-12) {
    p = 1e-12;
  }
  if (0.999999999999 < p) {
    p = 0.999999999999;
  }
  return p;
}

// The causal pair's precision P_s = D/s + U'U + ridge I for the prior scale s,
// D = diag(d_X, d_XZ).
arma::mat22 pair_precision(const RunConstants& fixed, const arma::mat22& UtU, double scale,
                           double ridge) {
  arma::mat22 P = UtU;
  P(0, 0) = fixed.d_X / scale + UtU(0, 0);
  P(1, 1) = fixed.d_XZ / scale + UtU(1, 1);
  P.diag() += ridge;
  return P;
}

// log m(s) of the pair integrated out, without the terms common to every s:
// -log s - 0.5 log det P_s + 0.5 b'P_s^-1 b / sigma_Y_sq, from the Cholesky
// factor of the 2 x 2 precision.
double log_marginal(const arma::mat22& P, const arma::vec2& b, double scale, double sigma_Y_sq) {
  const double l11 = std::sqrt(P(0, 0));
  const double l21 = P(1, 0) / l11;
  const double l22 = std::sqrt(P(1, 1) - l21 * l21);
  const double u1 = b(0) / l11;
  const double u2 = (b(1) - l21 * u1) / l22;
  return -std::log(scale) - (std::log(l11) + std::log(l22)) +
         0.5 * (u1 * u1 + u2 * u2) / sigma_Y_sq;
}

}  // namespace

double marginal_slab_probability(const SamplerState& s, const RunConstants& fixed,
                                 const arma::mat22& UtU, const arma::vec2& b,
                                 const PriorSettings& prior, int iter) {
  const double slab = prior.g_xz;
  const double spike = prior.g_xz * prior.nu1;
  const double log_odds =
      log_marginal(pair_precision(fixed, UtU, slab, prior.ridge), b, slab, s.sigma_Y_sq) -
      log_marginal(pair_precision(fixed, UtU, spike, prior.ridge), b, spike, s.sigma_Y_sq) +
      (std::log(s.rho) - std::log(1.0 - s.rho));
  if (std::isnan(log_odds)) {
    chain_stop("Numerical failure in the inclusion probability of gamma in iteration %d: "
               "the causal-block precision is not positive definite.", iter);
  }
  return 1.0 / (1.0 + std::exp(-log_odds));
}

template <class Sums>
void update_causal_block(SamplerState& s, const RunConstants& fixed, Sums& sums,
                         const PriorSettings& prior, int iter) {
  const arma::vec2 rhs = sums.causal_design_dot_residual(s, residual::r_c);
  const arma::mat22 UtU = sums.causal_design_gram(s);
  const bool joint = fixed.indicator_update == IndicatorUpdate::joint;

  // gamma | mu, Alpha_Y, Beta_Z, sigma_Y_sq, rho, with the pair integrated out
  if (joint) {
    s.gamma_prob = marginal_slab_probability(s, fixed, UtU, rhs, prior, iter);
    s.gamma = static_cast<int>(draw::binomial(1.0, s.gamma_prob));
  }

  // (Beta_X, Beta_XZ) | mu, Alpha_Y, Beta_Z, sigma_Y_sq, gamma
  {
    const arma::mat P = pair_precision(fixed, UtU, causal_prior_scale(s, prior), prior.ridge);
    const arma::vec pair = PrecisionDraw(P, rhs, "causal-block precision", s.sigma_Y_sq);
    check_finite_draw(pair(0), "Beta_X", iter);
    check_finite_draw(pair(1), "Beta_XZ", iter);
    set_causal_pair(s, pair(0), pair(1));
  }

  // gamma | pair, rho
  if (!joint) {
    const double q = causal_quadratic_form(s, fixed);  // the pair just drawn
    s.gamma_prob = slab_probability(q, s.sigma_Y_sq, s.rho, prior);
    s.gamma = static_cast<int>(draw::binomial(1.0, s.gamma_prob));
  }

  // rho | gamma
  draw_inclusion_probability(s, prior, iter);
}

void draw_inclusion_probability(SamplerState& s, const PriorSettings& prior, int iter) {
  const double g = static_cast<double>(s.gamma);
  s.rho = draw::beta(prior.a_rho + g, (prior.b_rho + 1.0) - g);
  check_finite_draw(s.rho, "rho", iter);
}

template void update_causal_block<RowSums>(SamplerState&, const RunConstants&, RowSums&,
                                           const PriorSettings&, int);
template void update_causal_block<MomentSums>(SamplerState&, const RunConstants&, MomentSums&,
                                              const PriorSettings&, int);
