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
#include "veltro.h"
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

}  // namespace

template <class Sums>
void update_causal_block(SamplerState& s, Sums& sums, const PriorSettings& prior, int iter) {
  const double scale = causal_prior_scale(s, prior);

  // (Beta_X, Beta_XZ) | mu, Alpha_Y, Beta_Z, sigma_Y_sq, gamma
  {
    const arma::vec rhs = sums.causal_design_dot_residual(s, residual::r_c);
    arma::mat P = s.D / scale + sums.causal_design_gram();
    P.diag() += prior.ridge;
    const arma::vec pair = PrecisionDraw(P, rhs, "causal-block precision", s.sigma_Y_sq);
    check_finite_draw(pair(0), "Beta_X", iter);
    check_finite_draw(pair(1), "Beta_XZ", iter);
    set_causal_pair(s, pair(0), pair(1));
  }

  // gamma | pair, rho
  const double q = causal_quadratic_form(s);  // the pair just drawn
  const double p = slab_probability(q, s.sigma_Y_sq, s.rho, prior);
  s.gamma = static_cast<int>(Rf_rbinom(1.0, p));

  // rho | gamma
  const double g = static_cast<double>(s.gamma);
  s.rho = Rf_rbeta(prior.a_rho + g, (prior.b_rho + 1.0) - g);
  check_finite_draw(s.rho, "rho", iter);
}

template void update_causal_block<RowSums>(SamplerState&, RowSums&, const PriorSettings&, int);
template void update_causal_block<MomentSums>(SamplerState&, MomentSums&, const PriorSettings&,
                                              int);
