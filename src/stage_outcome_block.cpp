// The outcome block with gamma drawn from the model with the whole block
// integrated out (the collapsed update of the indicator).
//
// Given the first stages, the outcome equation is the Gaussian linear model
//   y = W beta + e_Y,  e_Y ~ N(0, sigma_Y_sq I),  W = [1, V, z_fit, x_fit, x_fit o z_fit],
//   beta = (mu, Alpha_Y, Beta_Z, Beta_X, Beta_XZ) ~ N(0, sigma_Y_sq Lambda_s^-1),
//   Lambda_s = blockdiag(1/n, V'V / g_alpha, d_Z / g_beta, D / s),  D = diag(d_X, d_XZ),
// with s = g_xz in the slab (gamma = 1) and nu1 g_xz in the spike. Only the
// last block of Lambda_s depends on gamma. With A_s = Lambda_s + W'W + ridge I
// and b = W'y, beta integrated out leaves
//   log p(y | gamma, rest) = -log s - 0.5 log det A_s + 0.5 b'A_s^-1 b / sigma_Y_sq
// up to terms common to both values of gamma. One sweep of the block:
//   first draw  sigma_Y_sq | beta, gamma (as in the outcome stage)
//   then draw   gamma | first stages, sigma_Y_sq, rho ~ Bernoulli(p),
//                 logit p = log m(g_xz) - log m(nu1 g_xz) + log(rho / (1 - rho))
//   then draw   beta | gamma, first stages, sigma_Y_sq ~ N(A_s^-1 b, sigma_Y_sq A_s^-1)
//   then draw   rho | gamma ~ Beta(a_rho + gamma, b_rho + 1 - gamma).
// (gamma, beta) is drawn from its joint full conditional, so the sweep leaves
// the posterior of the model as it is; unlike the joint update of the pair
// alone, it does not hold mu, Alpha_Y and Beta_Z at values that followed the
// current gamma.
//
// The log-odds need only the pair's block of A_s after the other
// coefficients are integrated out: with A_s split into the block M of
// (mu, Alpha_Y, Beta_Z), which does not depend on s, and the pair's, the
// determinant and the quadratic form of A_s are those of M (common to both
// values of s) times those of the Schur complement
//   P_s = D/s + Q + ridge I,  Q = U'U - U'W_1 M^-1 W_1'U,
// with the right-hand side c = U'y - U'W_1 M^-1 W_1'y, where W_1 = [1, V, z_fit]
// and U = [x_fit, x_fit o z_fit]. That is the pair's marginal of the joint
// update with Q for U'U and c for U'r.
#include "stages.h"
#include "dense.h"
#include "kernels.h"
#include "moment_sums.h"
#include "row_sums.h"

namespace {

// A_1 + ridge I, the precision of beta in the slab without the pair's prior
// term, and b = W'y, in the order (mu, Alpha_Y, Beta_Z, Beta_X, Beta_XZ),
// from the fixed sums of the design and the fitted columns' sums.
void outcome_block_system(const RunConstants& fixed, const FittedSums& f,
                          const PriorSettings& prior, arma::mat& A, arma::vec& b) {
  const arma::uword pV = static_cast<arma::uword>(fixed.p_V);
  const arma::uword q = pV + 4;
  const double n = static_cast<double>(fixed.n);
  A.set_size(q, q);
  b.set_size(q);
  // Columns of W: 0 the constant, 1..pV the covariates, pV+1.. the fitted
  // columns F = [z_fit, x_fit, x_fit o z_fit].
  const arma::uword iF = pV + 1;
  A(0, 0) = n + 1.0 / n;
  for (arma::uword j = 0; j < pV; ++j) {
    A(0, 1 + j) = A(1 + j, 0) = fixed.V_sum(j);
    for (arma::uword k = 0; k < pV; ++k) {
      A(1 + j, 1 + k) = fixed.VtV(j, k) * (1.0 + 1.0 / prior.g_alpha);
    }
    for (arma::uword k = 0; k < 3; ++k) A(1 + j, iF + k) = A(iF + k, 1 + j) = f.VtF(j, k);
  }
  for (arma::uword k = 0; k < 3; ++k) {
    A(0, iF + k) = A(iF + k, 0) = f.sum(k);
    for (arma::uword l = 0; l < 3; ++l) A(iF + k, iF + l) = f.FtF(k, l);
  }
  A(iF, iF) += fixed.d_Z / prior.g_beta;
  A.diag() += prior.ridge;
  b(0) = fixed.y_sum;
  for (arma::uword j = 0; j < pV; ++j) b(1 + j) = fixed.Vty(j);
  for (arma::uword k = 0; k < 3; ++k) b(iF + k) = f.Fty(k);
}

}  // namespace

template <class Sums>
void update_outcome_block(SamplerState& s, const RunConstants& fixed, Sums& sums,
                          const PriorSettings& prior, int iter) {
  // sigma_Y_sq | mu, Alpha_Y, Beta_Z, causal pair, gamma
  draw_outcome_variance(s, fixed, sums, prior, iter);

  thread_local FittedSums f;
  thread_local arma::mat A, M, L, X;
  thread_local arma::vec b;
  sums.fitted_design_sums(s, f);
  outcome_block_system(fixed, f, prior, A, b);
  const arma::uword q = A.n_rows, m = q - 2;

  // gamma | first stages, sigma_Y_sq, rho, with beta integrated out: the
  // Schur complement of M = A[0:m, 0:m] in the pair's block, by the Cholesky
  // factor L of M and X = L^-1 [W_1'U, W_1'y].
  {
    M = A.submat(0, 0, m - 1, m - 1);
    if (!dense::factor(M, L)) {
      chain_stop("Numerical failure inverting the outcome-block precision matrix in iteration %d. "
                 "Check for collinear instruments or covariates, or increase 'ridge'.", iter);
    }
    X.set_size(m, 3);
    X.col(0) = A.submat(0, m, m - 1, m);
    X.col(1) = A.submat(0, m + 1, m - 1, m + 1);
    X.col(2) = b.head(m);
    for (arma::uword c = 0; c < 3; ++c) {
      for (arma::uword i = 0; i < m; ++i) {
        double t = X(i, c);
        for (arma::uword k = 0; k < i; ++k) t -= L(i, k) * X(k, c);
        X(i, c) = t / L(i, i);
      }
    }
    arma::mat22 Q;
    arma::vec2 rhs;
    for (arma::uword j = 0; j < 2; ++j) {
      rhs(j) = b(m + j) - arma::dot(X.col(j), X.col(2));
      for (arma::uword k = 0; k < 2; ++k) {
        // the slab's pair block less its prior term and ridge: U'U
        const double UtU = A(m + j, m + k) - ((j == k) ? prior.ridge : 0.0);
        Q(j, k) = UtU - arma::dot(X.col(j), X.col(k));
      }
    }
    s.gamma_prob = marginal_slab_probability(s, fixed, Q, rhs, prior, iter);
    s.gamma = static_cast<int>(draw::binomial(1.0, s.gamma_prob));
  }

  // (mu, Alpha_Y, Beta_Z, Beta_X, Beta_XZ) | gamma, first stages, sigma_Y_sq
  {
    const double scale = causal_prior_scale(s, prior);
    A(m, m) += fixed.d_X / scale;
    A(m + 1, m + 1) += fixed.d_XZ / scale;
    const arma::vec beta = PrecisionDraw(A, b, "outcome-block precision", s.sigma_Y_sq);
    s.mu = beta(0);
    check_finite_draw(s.mu, "mu", iter);
    s.Alpha_Y = beta.subvec(1, fixed.p_V).t();
    check_finite_draw(s.Alpha_Y, "Alpha_Y", iter);
    s.Beta_Z = beta(m - 1);
    check_finite_draw(s.Beta_Z, "Beta_Z", iter);
    check_finite_draw(beta(m), "Beta_X", iter);
    check_finite_draw(beta(m + 1), "Beta_XZ", iter);
    set_causal_pair(s, beta(m), beta(m + 1));
  }

  // rho | gamma
  draw_inclusion_probability(s, prior, iter);
}

template void update_outcome_block<RowSums>(SamplerState&, const RunConstants&, RowSums&,
                                            const PriorSettings&, int);
template void update_outcome_block<MomentSums>(SamplerState&, const RunConstants&, MomentSums&,
                                               const PriorSettings&, int);
