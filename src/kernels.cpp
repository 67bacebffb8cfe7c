/*
 * Turns a block's precision and right-hand side into one normal draw, inverting the precision once
 * so that the same explicit inverse gives both mean and covariance.
 */
#include "kernels.h"

#include "dense.h"

arma::mat InvertPrecision(const arma::mat& P, const char* label) {
  arma::mat Sigma;
  if (!dense::inverse(P, Sigma)) {
    chain_stop("Numerical failure inverting the %s matrix. Check for collinear "
               "instruments or covariates, or increase 'ridge'.", label);
  }
  return Sigma;
}

arma::vec PrecisionDraw(const arma::mat& P, const arma::vec& b, const char* label, double c) {
  const arma::mat Sigma = InvertPrecision(P, label);
  const arma::vec mean = Sigma * b;
  if (c == 1.0) {
    return draw::mvn(mean, Sigma);
  }
  return draw::mvn(mean, c * Sigma);
}

arma::vec ExposureBlockDraw(const arma::mat& AtA, const arma::mat& AstAs, const arma::vec& rhs,
                            double g, double sigma_E, double sigma_Y, double ridge,
                            const char* label) {
  // With g = 4 and sigma_E = 2, k is 1.25 * 0.5 = 0.625.
  const double k = (1.0 / g + 1.0) * (1.0 / sigma_E);
  arma::mat P = k * AtA + (1.0 / sigma_Y) * AstAs;
  P = arma::symmatu(P);
  // Added after the scaling, so the loading stays the same whatever g and the variances are.
  P.diag() += ridge;
  return PrecisionDraw(P, rhs, label, 1.0);
}
