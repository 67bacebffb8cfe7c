// The candidate generators of the chains' streams, timed on the variates the
// sampler draws: Boost.Random's distributions over four engines (Boost's
// xoshiro256++ and mt19937_64, dqrng's xoshiro256++ and sitmo's threefry
// when those packages are installed), and R's own functions for reference.
// Compiled by bench/streams.R with Rcpp::sourceCpp().
// [[Rcpp::depends(BH)]]
#include <Rcpp.h>
#include <Rmath.h>

#include <boost/random/bernoulli_distribution.hpp>
#include <boost/random/beta_distribution.hpp>
#include <boost/random/gamma_distribution.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/normal_distribution.hpp>
#include <boost/random/xoshiro.hpp>

#include <chrono>
#include <string>

#ifdef VELTRO_BENCH_DQRNG
#include <xoshiro.h>
#endif
#ifdef VELTRO_BENCH_SITMO
#include <threefry.h>
#endif

namespace {

// Seconds per variate of n draws of 'kind' from 'eng'; 'sink' keeps the
// draws from being optimised away.
template <class Engine>
double time_kind(Engine& eng, const std::string& kind, int n, double& sink) {
  const auto t0 = std::chrono::steady_clock::now();
  double s = 0.0;
  if (kind == "normal") {
    boost::random::normal_distribution<double> d(0.0, 1.0);
    for (int i = 0; i < n; ++i) s += d(eng);
  } else if (kind == "gamma_2.5") {
    for (int i = 0; i < n; ++i) s += boost::random::gamma_distribution<double>(2.5, 1.0)(eng);
  } else if (kind == "gamma_2.5e5") {
    for (int i = 0; i < n; ++i) s += boost::random::gamma_distribution<double>(2.5e5, 1.0)(eng);
  } else if (kind == "beta_1_2") {
    for (int i = 0; i < n; ++i) s += boost::random::beta_distribution<double>(1.0, 2.0)(eng);
  } else if (kind == "bernoulli") {
    for (int i = 0; i < n; ++i) s += boost::random::bernoulli_distribution<double>(0.3)(eng) ? 1.0 : 0.0;
  } else {
    Rcpp::stop("unknown kind");
  }
  sink += s;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

double time_r(const std::string& kind, int n, double& sink) {
  const auto t0 = std::chrono::steady_clock::now();
  double s = 0.0;
  if (kind == "normal") {
    for (int i = 0; i < n; ++i) s += Rf_rnorm(0.0, 1.0);
  } else if (kind == "gamma_2.5") {
    for (int i = 0; i < n; ++i) s += Rf_rgamma(2.5, 1.0);
  } else if (kind == "gamma_2.5e5") {
    for (int i = 0; i < n; ++i) s += Rf_rgamma(2.5e5, 1.0);
  } else if (kind == "beta_1_2") {
    for (int i = 0; i < n; ++i) s += Rf_rbeta(1.0, 2.0);
  } else if (kind == "bernoulli") {
    for (int i = 0; i < n; ++i) s += Rf_rbinom(1.0, 0.3);
  }
  sink += s;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

// Nanoseconds per variate of each kind, for each engine (rows) available.
// [[Rcpp::export]]
Rcpp::DataFrame time_generators(int n) {
  const std::vector<std::string> kinds = {"normal", "gamma_2.5", "gamma_2.5e5", "beta_1_2", "bernoulli"};
  std::vector<std::string> engine, kind;
  std::vector<double> ns;
  double sink = 0.0;
  auto add = [&](const std::string& e, const std::string& k, double sec) {
    engine.push_back(e);
    kind.push_back(k);
    ns.push_back(sec * 1e9);
  };
  for (const std::string& k : kinds) {
    {
      boost::random::xoshiro256pp eng(42);
      add("boost xoshiro256++ (chosen)", k, time_kind(eng, k, n, sink));
    }
    {
      boost::random::mt19937_64 eng(42);
      add("boost mt19937_64", k, time_kind(eng, k, n, sink));
    }
#ifdef VELTRO_BENCH_DQRNG
    {
      dqrng::xoshiro256plusplus eng(42);
      add("dqrng xoshiro256++", k, time_kind(eng, k, n, sink));
    }
#endif
#ifdef VELTRO_BENCH_SITMO
    {
      sitmo::threefry eng(42);
      add("sitmo threefry", k, time_kind(eng, k, n, sink));
    }
#endif
    Rcpp::RNGScope scope;
    add("R's own (Rf_*, R's thread only)", k, time_r(k, n, sink));
  }
  if (sink == 42.0) Rcpp::Rcout << "";  // keeps 'sink' alive
  return Rcpp::DataFrame::create(Rcpp::Named("engine") = engine, Rcpp::Named("variate") = kind,
                                 Rcpp::Named("ns_per_draw") = ns, Rcpp::Named("stringsAsFactors") = false);
}
