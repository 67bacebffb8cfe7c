// Where a chain's random numbers come from.
//
// A chain of the single-chain routines draws from R's generator, through
// R's own functions (Rf_rnorm, Rf_rgamma, Rf_rbeta, Rf_rbinom) and, for the
// standard normals of a multivariate normal draw, Armadillo's randn, which
// RcppArmadillo binds to R's generator. The chains of the several-chain
// routines draw from streams of their own instead, whichever thread runs
// them: the xoshiro256++ generator of Blackman and Vigna ("Scrambled linear
// pseudorandom number generators", ACM TOMS 47, 2021), as Boost.Random
// provides it (package BH), with Boost.Random's distributions for the
// variates. Stream j of a key is the generator seeded with the key (through
// splitmix64, as Boost seeds it) and moved on by j jumps of 2^128 draws each,
// so the streams of one key never overlap in any run of a feasible length.
// The stages call the functions of namespace draw, which draw from the
// calling thread's stream when it has one and from R's generator otherwise.
#ifndef VELTRO_RANDOM_H
#define VELTRO_RANDOM_H

#include <RcppArmadillo.h>

#include <boost/random/xoshiro.hpp>

#include <cstdint>

// One chain's stream and the variates the sampler draws from it.
class ChainStream {
 public:
  ChainStream() = default;
  // The stream 'index' (0, 1, ...) of the 64-bit 'key'.
  ChainStream(std::uint64_t key, std::uint64_t index);

  double normal(double mean, double sd);
  double gamma(double shape, double scale);
  double beta(double a, double b);
  double binomial(double size, double p);
  // Fills out[0 .. n-1] with standard normals.
  void standard_normals(double* out, arma::uword n);

 private:
  boost::random::xoshiro256pp engine_;
};

// The calling thread's stream, or nullptr when it draws from R's generator.
ChainStream* thread_stream();

// Makes 'stream' the calling thread's source of random numbers for its
// lifetime (nullptr: R's generator), and restores the previous one after.
class StreamScope {
 public:
  explicit StreamScope(ChainStream* stream);
  ~StreamScope();
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  ChainStream* previous_;
};

// The sampler's variates, from the calling thread's source. Parameters
// outside a distribution's domain give NaN, which the stages' finiteness
// checks report.
namespace draw {
double normal(double mean, double sd);
double gamma(double shape, double scale);
double beta(double a, double b);
double binomial(double size, double p);
// One draw of N(mean, Sigma): mean + D z, with D the lower Cholesky factor
// of Sigma (dense::factor) and z standard normals. When Sigma is positive
// semi-definite but not numerically positive definite, D = Q diag(sqrt(l))
// from its eigen-decomposition, eigenvalues l within rounding of zero or
// above; otherwise the run ends with an error.
arma::vec mvn(const arma::vec& mean, const arma::mat& Sigma);
}  // namespace draw

#endif
