// The sources of a chain's random numbers; see random.h.
//
// Nothing here generates a variate by its own algorithm: on R's generator
// the draws are R's functions (and Armadillo's randn, bound to R's generator
// by RcppArmadillo); on a stream they are Boost.Random's distributions over
// the stream's xoshiro256++ engine: the normal by the ziggurat method, the
// gamma by Boost's rejection samplers, the beta as a ratio of two gammas,
// the Bernoulli and the binomial. This file only checks
// the parameters, in the cases that the sampler or a user's prior can reach,
// and forms the multivariate normal from its factor and standard normals.
#include "random.h"
#include "dense.h"
#include "runtime.h"

#include <boost/random/bernoulli_distribution.hpp>
#include <boost/random/beta_distribution.hpp>
#include <boost/random/binomial_distribution.hpp>
#include <boost/random/gamma_distribution.hpp>
#include <boost/random/normal_distribution.hpp>

#include <Rmath.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

thread_local ChainStream* current_stream = nullptr;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

ChainStream* thread_stream() { return current_stream; }

StreamScope::StreamScope(ChainStream* stream) : previous_(current_stream) {
  current_stream = stream;
}

StreamScope::~StreamScope() { current_stream = previous_; }

ChainStream::ChainStream(std::uint64_t key, std::uint64_t index) : engine_(key) {
  for (std::uint64_t j = 0; j < index; ++j) engine_.jump();
}

double ChainStream::normal(double mean, double sd) {
  if (std::isnan(mean) || !std::isfinite(sd) || sd < 0.0) return kNaN;
  if (sd == 0.0 || !std::isfinite(mean)) return mean;
  return mean + sd * boost::random::normal_distribution<double>(0.0, 1.0)(engine_);
}

double ChainStream::gamma(double shape, double scale) {
  if (std::isnan(shape) || std::isnan(scale) || shape < 0.0 || scale < 0.0) return kNaN;
  if (shape == 0.0 || scale == 0.0) return 0.0;
  if (!std::isfinite(shape) || !std::isfinite(scale)) return R_PosInf;
  return scale * boost::random::gamma_distribution<double>(shape, 1.0)(engine_);
}

double ChainStream::beta(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0) || !std::isfinite(a) || !std::isfinite(b)) return kNaN;
  return boost::random::beta_distribution<double>(a, b)(engine_);
}

double ChainStream::binomial(double size, double p) {
  if (!std::isfinite(size) || size < 0.0 || size != std::floor(size) || size >= INT_MAX ||
      !(p >= 0.0 && p <= 1.0)) {
    return kNaN;
  }
  if (size == 1.0) return boost::random::bernoulli_distribution<double>(p)(engine_) ? 1.0 : 0.0;
  return boost::random::binomial_distribution<int, double>(static_cast<int>(size), p)(engine_);
}

void ChainStream::standard_normals(double* out, arma::uword n) {
  boost::random::normal_distribution<double> z(0.0, 1.0);
  for (arma::uword i = 0; i < n; ++i) out[i] = z(engine_);
}

namespace draw {

double normal(double mean, double sd) {
  ChainStream* s = current_stream;
  return s ? s->normal(mean, sd) : Rf_rnorm(mean, sd);
}

double gamma(double shape, double scale) {
  ChainStream* s = current_stream;
  return s ? s->gamma(shape, scale) : Rf_rgamma(shape, scale);
}

double beta(double a, double b) {
  ChainStream* s = current_stream;
  return s ? s->beta(a, b) : Rf_rbeta(a, b);
}

double binomial(double size, double p) {
  ChainStream* s = current_stream;
  return s ? s->binomial(size, p) : Rf_rbinom(size, p);
}

namespace {

// A factor D with D D' = Sigma from the eigen-decomposition Sigma = Q L Q'
// of a symmetric Sigma whose Cholesky factor failed: D = Q sqrt(L), the
// eigenvalues that lie below zero by no more than rounding set to zero. An
// eigenvalue is within rounding of zero when its magnitude is at most
// n eps times the largest one's (the usual threshold of numerical rank, as in
// Golub and Van Loan, Matrix Computations, section 5.4.1). False when an
// eigenvalue is lower than that, or any is not finite.
bool semidefinite_factor(const arma::mat& Sigma, arma::mat& D) {
  arma::vec values;
  arma::mat vectors;
  if (!arma::eig_sym(values, vectors, Sigma)) return false;
  if (!values.is_finite()) return false;
  const double largest = arma::max(arma::abs(values));
  const double rounding = Sigma.n_rows * std::numeric_limits<double>::epsilon() * largest;
  for (arma::uword i = 0; i < values.n_elem; ++i) {
    if (values[i] < -rounding) return false;
    values[i] = std::sqrt(std::max(values[i], 0.0));
  }
  D = vectors * arma::diagmat(values);
  return true;
}

}  // namespace

arma::vec mvn(const arma::vec& mean, const arma::mat& Sigma) {
  ChainStream* s = current_stream;
  if (mean.is_empty() || Sigma.is_empty()) return arma::vec();
  arma::mat D;
  if (!dense::factor(Sigma, D) && !semidefinite_factor(Sigma, D)) {
    chain_stop("The covariance matrix of a multivariate normal draw (%d rows) is not positive "
               "semi-definite.", static_cast<int>(Sigma.n_rows));
  }
  arma::vec z(mean.n_rows);
  if (s) {
    s->standard_normals(z.memptr(), z.n_elem);
  } else {
    z = arma::randn<arma::vec>(mean.n_rows);  // R's generator, through RcppArmadillo
  }
  const arma::uword n = mean.n_rows, k = D.n_cols;
  arma::vec out(mean);
  for (arma::uword i = 0; i < n; ++i) {  // out = mean + D z, D z summed in the order of z
    double t = 0.0;
    for (arma::uword j = 0; j < k; ++j) t += D.at(i, j) * z[j];
    out[i] += t;
  }
  return out;
}

}  // namespace draw
