// Numerical kernels shared by the Gaussian block updates: the guarded
// inversion of a precision matrix, the draw from a precision and a right-hand
// side, and the assembly of an exposure equation's block precision.
#ifndef VELTRO_KERNELS_H
#define VELTRO_KERNELS_H

#include <RcppArmadillo.h>

#include "random.h"
#include "runtime.h"

// Sigma = P^-1 for a symmetric positive-definite P, by dense::inverse. When P
// is not positive definite the run ends with an R error naming the matrix by
// 'label' (for example "Pi_X precision").
arma::mat InvertPrecision(const arma::mat& P, const char* label);

// One draw from N(P^-1 b, c P^-1): InvertPrecision of P, the mean Sigma b,
// then one draw::mvn on the explicit covariance (arma::mvnrnd's algorithm,
// from the calling thread's source of random numbers). Returns a p x 1 column.
arma::vec PrecisionDraw(const arma::mat& P, const arma::vec& b, const char* label, double c);

// One draw of a block of an exposure equation from its full conditional
// (stage_exposure.cpp states it): the precision
//   P = (1/g + 1)/sigma_E A'A + A_s'A_s / sigma_Y + ridge I,
// made exactly symmetric from its upper triangle, from AtA = A'A without
// ridge and the provider's AstAs = A_s'A_s, and the right-hand side rhs.
// Returns one draw of N(P^-1 rhs, P^-1) as a p x 1 column.
arma::vec ExposureBlockDraw(const arma::mat& AtA, const arma::mat& AstAs, const arma::vec& rhs,
                            double g, double sigma_E, double sigma_Y, double ridge,
                            const char* label);

// One draw of an inverse-gamma variate from its shape and rate. R's gamma
// generator takes a scale, here 1 / rate.
inline double draw_inverse_gamma(double shape, double rate) {
  return 1.0 / draw::gamma(shape, 1.0 / rate);
}

#endif
