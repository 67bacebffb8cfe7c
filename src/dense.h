// Small dense kernels of the block draws: the Cholesky factor and the inverse
// of a symmetric positive-definite matrix of a few dozen rows, by the plain
// unblocked algorithms. At these sizes LAPACK's calls cost more in their
// checks and block-size queries than in arithmetic; the results are the same
// up to rounding.
#ifndef VELTRO_DENSE_H
#define VELTRO_DENSE_H

#include <RcppArmadillo.h>

#include <cmath>

namespace dense {

// Above this many rows the blocked algorithms of LAPACK, which read the
// matrix by columns in cache-sized blocks, are the faster ones.
const arma::uword kMaxRows = 40;

// The lower Cholesky factor L of the symmetric A (its lower triangle is
// read), A = L L', column by column; the upper triangle of L is zero. False
// when a pivot is not positive (or not a number): A is not positive definite.
inline bool cholesky_lower(const arma::mat& A, arma::mat& L) {
  const arma::uword n = A.n_rows;
  L.zeros(n, n);
  for (arma::uword j = 0; j < n; ++j) {
    double d = A.at(j, j);
    for (arma::uword k = 0; k < j; ++k) d -= L.at(j, k) * L.at(j, k);
    if (!(d > 0.0)) return false;
    const double ljj = std::sqrt(d);
    L.at(j, j) = ljj;
    for (arma::uword i = j + 1; i < n; ++i) {
      double t = A.at(i, j);
      for (arma::uword k = 0; k < j; ++k) t -= L.at(i, k) * L.at(j, k);
      L.at(i, j) = t / ljj;
    }
  }
  return true;
}

// Sigma = A^-1 = L^-T L^-1 from the lower Cholesky factor L of A: exactly
// symmetric. 'work' holds L^-1.
inline void inverse_from_cholesky(const arma::mat& L, arma::mat& work, arma::mat& Sigma) {
  const arma::uword n = L.n_rows;
  work.zeros(n, n);
  for (arma::uword j = 0; j < n; ++j) {  // column j of L^-1, by forward substitution
    work.at(j, j) = 1.0 / L.at(j, j);
    for (arma::uword i = j + 1; i < n; ++i) {
      double t = 0.0;
      for (arma::uword k = j; k < i; ++k) t -= L.at(i, k) * work.at(k, j);
      work.at(i, j) = t / L.at(i, i);
    }
  }
  Sigma.set_size(n, n);
  for (arma::uword j = 0; j < n; ++j) {  // (L^-T L^-1)_ij = sum_k>=max(i,j) Li_ki Li_kj
    for (arma::uword i = j; i < n; ++i) {
      double t = 0.0;
      for (arma::uword k = i; k < n; ++k) t += work.at(k, i) * work.at(k, j);
      Sigma.at(i, j) = Sigma.at(j, i) = t;
    }
  }
}

// The lower Cholesky factor D of the symmetric positive-definite Sigma: the
// loop above up to kMaxRows rows, LAPACK's beyond. False when it fails.
inline bool factor(const arma::mat& Sigma, arma::mat& D) {
  return (Sigma.n_rows <= kMaxRows) ? cholesky_lower(Sigma, D) : arma::chol(D, Sigma, "lower");
}

// Sigma = P^-1 for a symmetric positive-definite P: from its Cholesky factor
// from three to kMaxRows rows (the factor and L^-1 held in buffers of the
// calling thread, kept from one call to the next), else by arma::inv_sympd
// (its closed forms below three rows, LAPACK above). False when P is not
// positive definite.
inline bool inverse(const arma::mat& P, arma::mat& Sigma) {
  if (P.n_rows < 3 || P.n_rows > kMaxRows) return arma::inv_sympd(Sigma, P);
  thread_local arma::mat L, work;
  if (!cholesky_lower(P, L)) return false;
  inverse_from_cholesky(L, work, Sigma);
  return true;
}

}  // namespace dense

#endif
