// Where a chain's random numbers come from.
//
// A chain called from R draws from R's generator, through R's own
// functions. When several chains run at once on threads, each thread draws
// from a stream of its own: the L'Ecuyer-CMRG generator with R's algorithms
// for every variate the sampler uses (uniform, normal by inversion, gamma,
// beta, a Bernoulli as a binomial of size 1, and Armadillo's standard normals
// under R's generator), so that a chain on a thread is the chain R would
// draw from the same .Random.seed, number for number. The stages call the
// functions of namespace draw, which pick the source of the calling thread.
#ifndef VELTRO_RANDOM_H
#define VELTRO_RANDOM_H

#include <RcppArmadillo.h>

#include <atomic>
#include <cstdint>

// One L'Ecuyer-CMRG stream, in the representation of R's .Random.seed (six
// 32-bit integers after the kind code), and R's variates drawn from it.
class ChainStream {
 public:
  ChainStream() = default;
  // seed: the six integers of the stream's state (.Random.seed[2:7]).
  explicit ChainStream(const int* seed);

  double unif_rand();
  double norm_rand();  // by inversion, as R's default normal kind
  double exp_rand();
  double rnorm(double mu, double sigma);
  double runif(double a, double b);
  double rgamma(double a, double scale);
  double rbeta(double aa, double bb);
  double rbinom(double nin, double pp);
  // n standard normals as Armadillo's randn fills a matrix under R's
  // generator: polar pairs from runif(0, RAND_MAX), the last one alone.
  void arma_randn_fill(double* mem, arma::uword n);

 private:
  double arma_randn_val();
  void arma_randn_dual(double& out1, double& out2);
  std::int32_t s_[6] = {0, 0, 0, 0, 0, 0};
};

// What a worker thread's chain needs besides the model: its stream, the flag
// by which the calling thread asks it to stop, and the counter of the
// iterations it has done, read by the calling thread for the progress lines.
struct WorkerContext {
  ChainStream stream;
  const std::atomic<bool>* stop = nullptr;
  std::atomic<int>* done = nullptr;
};

// The context of the calling thread, or nullptr on R's own thread drawing
// from R's generator.
WorkerContext* worker_context();

// Makes 'ctx' the calling thread's context for its lifetime.
class WorkerScope {
 public:
  explicit WorkerScope(WorkerContext* ctx);
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  WorkerContext* previous_;
};

// The sampler's variates, from the calling thread's source.
namespace draw {
double normal(double mean, double sd);        // R's rnorm
double gamma(double shape, double scale);     // R's rgamma
double beta(double a, double b);              // R's rbeta
double binomial(double size, double p);       // R's rbinom
// One draw of N(mean, Sigma) by arma::mvnrnd's algorithm: the lower Cholesky
// factor D of Sigma (an eigen-decomposition when it fails), D z + mean, with
// z the standard normals arma::randn would draw (on a worker, the same from
// its stream).
arma::vec mvn(const arma::vec& mean, const arma::mat& Sigma);
}  // namespace draw

#endif
