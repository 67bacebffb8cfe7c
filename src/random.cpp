// R's variates on a stream of the calling thread; see random.h.
//
// The algorithms are those of R's own generator and of its nmath library
// (R 4.x: src/main/RNG.c for L'Ecuyer-CMRG, src/nmath for the variates),
// written here so that a worker thread never calls into R: the uniform of
// L'Ecuyer's MRG32k3a, the normal by inversion of two uniforms (2^27 steps),
// the exponential of Ahrens and Dieter (1972), the gamma of Ahrens and Dieter
// (1974, 1982), the beta of Cheng (1978) and the binomial by inversion for a
// mean below 30. R's versions keep some set-up constants between calls with
// the same parameters; they are recomputed here, which gives the same values.
// The normal quantile is R's own qnorm5, a pure function.
// Armadillo's standard normals under R's generator are the polar
// Box-Muller pairs of RcppArmadillo's replacement of Armadillo's generator.
#include "random.h"
#include "dense.h"

#include <Rmath.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

thread_local WorkerContext* current_context = nullptr;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

WorkerContext* worker_context() { return current_context; }

WorkerScope::WorkerScope(WorkerContext* ctx) : previous_(current_context) {
  current_context = ctx;
}

WorkerScope::~WorkerScope() { current_context = previous_; }

ChainStream::ChainStream(const int* seed) {
  for (int i = 0; i < 6; ++i) s_[i] = static_cast<std::int32_t>(seed[i]);
}

double ChainStream::unif_rand() {
  const std::int_least64_t m1 = 4294967087LL, m2 = 4294944443LL;
  const double normc = 2.328306549295727688e-10;
  const std::int_least64_t a12 = 1403580, a13n = 810728, a21 = 527612, a23n = 1370589;
  std::int_least64_t p1 = a12 * static_cast<unsigned int>(s_[1]) -
                          a13n * static_cast<unsigned int>(s_[0]);
  int k = static_cast<int>(p1 / m1);
  p1 -= k * m1;
  if (p1 < 0.0) p1 += m1;
  s_[0] = s_[1];
  s_[1] = s_[2];
  s_[2] = static_cast<int>(p1);

  std::int_least64_t p2 = a21 * static_cast<unsigned int>(s_[5]) -
                          a23n * static_cast<unsigned int>(s_[3]);
  k = static_cast<int>(p2 / m2);
  p2 -= k * m2;
  if (p2 < 0.0) p2 += m2;
  s_[3] = s_[4];
  s_[4] = s_[5];
  s_[5] = static_cast<int>(p2);

  return static_cast<double>((p1 > p2) ? (p1 - p2) : (p1 - p2 + m1)) * normc;
}

double ChainStream::norm_rand() {
  const double big = 134217728;  // 2^27
  double u = unif_rand();
  u = static_cast<int>(big * u) + unif_rand();
  return Rf_qnorm5(u / big, 0.0, 1.0, 1, 0);
}

double ChainStream::exp_rand() {
  // q[k-1] = sum(log(2)^k / k!), k = 1..16
  static const double q[] = {
      0.6931471805599453, 0.9333736875190459, 0.9888777961838675, 0.9984959252914960,
      0.9998292811061389, 0.9999833164100727, 0.9999985691438767, 0.9999998906925558,
      0.9999999924734159, 0.9999999995283275, 0.9999999999728814, 0.9999999999985598,
      0.9999999999999289, 0.9999999999999968, 0.9999999999999999, 1.0000000000000000};
  double a = 0.;
  double u = unif_rand();
  while (u <= 0. || u >= 1.) u = unif_rand();
  for (;;) {
    u += u;
    if (u > 1.) break;
    a += q[0];
  }
  u -= 1.;
  if (u <= q[0]) return a + u;
  int i = 0;
  double ustar = unif_rand(), umin = ustar;
  do {
    ustar = unif_rand();
    if (umin > ustar) umin = ustar;
    i++;
  } while (u > q[i]);
  return a + umin * q[0];
}

double ChainStream::rnorm(double mu, double sigma) {
  if (std::isnan(mu) || !std::isfinite(sigma) || sigma < 0.) return kNaN;
  if (sigma == 0. || !std::isfinite(mu)) return mu;
  return mu + sigma * norm_rand();
}

double ChainStream::runif(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b) || b < a) return kNaN;
  if (a == b) return a;
  double u;
  do {
    u = unif_rand();
  } while (u <= 0 || u >= 1);
  return a + (b - a) * u;
}

double ChainStream::rgamma(double a, double scale) {
  const double sqrt32 = 5.656854;
  const double exp_m1 = 0.36787944117144232159;
  const double q1 = 0.04166669, q2 = 0.02083148, q3 = 0.00801191, q4 = 0.00144121,
               q5 = -7.388e-5, q6 = 2.4511e-4, q7 = 2.424e-4;
  const double a1 = 0.3333333, a2 = -0.250003, a3 = 0.2000062, a4 = -0.1662921,
               a5 = 0.1423657, a6 = -0.1367177, a7 = 0.1233795;
  double e, p, q, r, t, u, v, w, x, ret_val;

  if (std::isnan(a) || std::isnan(scale)) return kNaN;
  if (a <= 0.0 || scale <= 0.0) {
    if (scale == 0. || a == 0.) return 0.;
    return kNaN;
  }
  if (!std::isfinite(a) || !std::isfinite(scale)) return R_PosInf;

  if (a < 1.) {  // GS algorithm
    e = 1.0 + exp_m1 * a;
    for (;;) {
      p = e * unif_rand();
      if (p >= 1.0) {
        x = -std::log((e - p) / a);
        if (exp_rand() >= (1.0 - a) * std::log(x)) break;
      } else {
        x = std::exp(std::log(p) / a);
        if (exp_rand() >= x) break;
      }
    }
    return scale * x;
  }

  // GD algorithm. Step 1.
  const double s2 = a - 0.5;
  const double s = std::sqrt(s2);
  const double d = sqrt32 - s * 12.0;

  // Step 2: immediate acceptance.
  t = norm_rand();
  x = s + 0.5 * t;
  ret_val = x * x;
  if (t >= 0.0) return scale * ret_val;

  // Step 3: squeeze acceptance.
  u = unif_rand();
  if (d * u <= t * t * t) return scale * ret_val;

  // Step 4.
  double q0, b, si, c;
  r = 1.0 / a;
  q0 = ((((((q7 * r + q6) * r + q5) * r + q4) * r + q3) * r + q2) * r + q1) * r;
  if (a <= 3.686) {
    b = 0.463 + s + 0.178 * s2;
    si = 1.235;
    c = 0.195 / s - 0.079 + 0.16 * s;
  } else if (a <= 13.022) {
    b = 1.654 + 0.0076 * s2;
    si = 1.68 / s + 0.275;
    c = 0.062 / s + 0.024;
  } else {
    b = 1.77;
    si = 0.75;
    c = 0.1515 / s;
  }

  // Steps 5 to 7: quotient acceptance.
  if (x > 0.0) {
    v = t / (s + s);
    if (std::fabs(v) <= 0.25)
      q = q0 + 0.5 * t * t * ((((((a7 * v + a6) * v + a5) * v + a4) * v + a3) * v + a2) * v + a1) * v;
    else
      q = q0 - s * t + 0.25 * t * t + (s2 + s2) * std::log(1.0 + v);
    if (std::log(1.0 - u) <= q) return scale * ret_val;
  }

  // Steps 8 to 11: double-exponential rejection.
  for (;;) {
    e = exp_rand();
    u = unif_rand();
    u = u + u - 1.0;
    if (u < 0.0)
      t = b - si * e;
    else
      t = b + si * e;
    if (t >= -0.71874483771719) {
      v = t / (s + s);
      if (std::fabs(v) <= 0.25)
        q = q0 + 0.5 * t * t *
                     ((((((a7 * v + a6) * v + a5) * v + a4) * v + a3) * v + a2) * v + a1) * v;
      else
        q = q0 - s * t + 0.25 * t * t + (s2 + s2) * std::log(1.0 + v);
      if (q > 0.0) {
        w = std::expm1(q);
        if (c * std::fabs(u) <= w * std::exp(e - 0.5 * t * t)) break;
      }
    }
  }
  x = s + 0.5 * t;
  return scale * x * x;
}

double ChainStream::rbeta(double aa, double bb) {
  const double expmax = (DBL_MAX_EXP * M_LN2);
  if (std::isnan(aa) || std::isnan(bb) || aa < 0. || bb < 0.) return kNaN;
  if (!std::isfinite(aa) && !std::isfinite(bb)) return 0.5;
  if (aa == 0. && bb == 0.) return (unif_rand() < 0.5) ? 0. : 1.;
  if (!std::isfinite(aa) || bb == 0.) return 1.0;
  if (!std::isfinite(bb) || aa == 0.) return 0.0;

  double r, s, t, u1, u2, v = 0.0, w = 0.0, y, z;
  const double a = Rf_fmin2(aa, bb);
  const double b = Rf_fmax2(aa, bb);
  const double alpha = a + b;

  auto v_w_from_u1 = [&](double beta, double AA) {
    v = beta * std::log(u1 / (1.0 - u1));
    if (v <= expmax) {
      w = AA * std::exp(v);
      if (!std::isfinite(w)) w = DBL_MAX;
    } else {
      w = DBL_MAX;
    }
  };

  if (a <= 1.0) {  // Algorithm BC
    const double beta = 1.0 / a;
    const double delta = 1.0 + b - a;
    const double k1 = delta * (0.0138889 + 0.0416667 * a) / (b * beta - 0.777778);
    const double k2 = 0.25 + (0.5 + 0.25 / delta) * a;
    for (;;) {
      u1 = unif_rand();
      u2 = unif_rand();
      if (u1 < 0.5) {
        y = u1 * u2;
        z = u1 * y;
        if (0.25 * u2 + z - y >= k1) continue;
      } else {
        z = u1 * u1 * u2;
        if (z <= 0.25) {
          v_w_from_u1(beta, b);
          break;
        }
        if (z >= k2) continue;
      }
      v_w_from_u1(beta, b);
      if (alpha * (std::log(alpha / (a + w)) + v) - 1.3862944 >= std::log(z)) break;
    }
    return (aa == a) ? a / (a + w) : w / (a + w);
  }

  // Algorithm BB
  const double beta = std::sqrt((alpha - 2.0) / (2.0 * a * b - alpha));
  const double gamma = a + 1.0 / beta;
  do {
    u1 = unif_rand();
    u2 = unif_rand();
    v_w_from_u1(beta, a);
    z = u1 * u1 * u2;
    r = gamma * v - 1.3862944;
    s = a + r - w;
    if (s + 2.609438 >= 5.0 * z) break;
    t = std::log(z);
    if (s > t) break;
  } while (r + alpha * std::log(alpha / (b + w)) < t);
  return (aa != a) ? b / (b + w) : w / (b + w);
}

double ChainStream::rbinom(double nin, double pp) {
  if (!std::isfinite(nin)) return kNaN;
  double r = std::nearbyint(nin);
  if (r != nin) return kNaN;
  if (!std::isfinite(pp) || r < 0 || pp < 0. || pp > 1.) return kNaN;
  if (r == 0 || pp == 0.) return 0;
  if (pp == 1.) return r;
  if (r >= INT_MAX) {
    throw std::logic_error("binomial variate of size INT_MAX or more on a worker thread");
  }
  const int n = static_cast<int>(r);
  const double p = Rf_fmin2(pp, 1. - pp);
  const double q = 1. - p;
  const double np = n * p;
  r = p / q;
  const double g = r * (n + 1);
  if (!(np < 30.0)) {
    // The sampler draws binomials of size 1 only; larger means take R's
    // other algorithm, which is not written here.
    throw std::logic_error("binomial variate with a mean of 30 or more on a worker thread");
  }
  const double qn = R_pow_di(q, n);
  int ix;
  for (;;) {
    ix = 0;
    double f = qn;
    double u = unif_rand();
    bool accepted = false;
    for (;;) {
      if (u < f) {
        accepted = true;
        break;
      }
      if (ix > 110) break;
      u -= f;
      ix++;
      f *= (g / ix - r);
    }
    if (accepted) break;
  }
  if (pp > 0.5) ix = n - ix;
  return static_cast<double>(ix);
}

double ChainStream::arma_randn_val() {
  double tmp1, tmp2, w;
  do {
    tmp1 = double(2) * double(runif(0, 1)) - double(1);
    tmp2 = double(2) * double(runif(0, 1)) - double(1);
    w = tmp1 * tmp1 + tmp2 * tmp2;
  } while (w >= double(1));
  return double(tmp1 * std::sqrt((double(-2) * std::log(w)) / w));
}

void ChainStream::arma_randn_dual(double& out1, double& out2) {
  double tmp1, tmp2, w;
  do {
    tmp1 = double(2) * double(runif(0, RAND_MAX)) * (double(1) / double(RAND_MAX)) - double(1);
    tmp2 = double(2) * double(runif(0, RAND_MAX)) * (double(1) / double(RAND_MAX)) - double(1);
    w = tmp1 * tmp1 + tmp2 * tmp2;
  } while (w >= double(1));
  const double k = std::sqrt((double(-2) * std::log(w)) / w);
  out1 = double(tmp1 * k);
  out2 = double(tmp2 * k);
}

void ChainStream::arma_randn_fill(double* mem, arma::uword n) {
  arma::uword i, j;
  for (i = 0, j = 1; j < n; i += 2, j += 2) arma_randn_dual(mem[i], mem[j]);
  if (i < n) mem[i] = arma_randn_val();
}

namespace draw {

double normal(double mean, double sd) {
  WorkerContext* ctx = current_context;
  return ctx ? ctx->stream.rnorm(mean, sd) : Rf_rnorm(mean, sd);
}

double gamma(double shape, double scale) {
  WorkerContext* ctx = current_context;
  return ctx ? ctx->stream.rgamma(shape, scale) : Rf_rgamma(shape, scale);
}

double beta(double a, double b) {
  WorkerContext* ctx = current_context;
  return ctx ? ctx->stream.rbeta(a, b) : Rf_rbeta(a, b);
}

double binomial(double size, double p) {
  WorkerContext* ctx = current_context;
  return ctx ? ctx->stream.rbinom(size, p) : Rf_rbinom(size, p);
}

arma::vec mvn(const arma::vec& mean, const arma::mat& Sigma) {
  WorkerContext* ctx = current_context;
  if (mean.is_empty() || Sigma.is_empty()) return arma::vec();
  arma::mat D;
  if (!dense::factor(Sigma, D)) {
    arma::vec eigval;
    arma::mat eigvec;
    if (!arma::eig_sym_helper(eigval, eigvec, Sigma, 'd', "mvnrnd()")) {
      throw std::runtime_error("mvnrnd(): given covariance matrix is not symmetric positive semi-definite");
    }
    const double tol = -100.0 * arma::Datum<double>::eps * arma::norm(Sigma, "fro");
    bool ok = std::isfinite(tol);
    for (arma::uword i = 0; ok && i < eigval.n_elem; ++i) {
      if (eigval[i] < tol || !std::isfinite(eigval[i])) ok = false;
    }
    if (!ok) {
      throw std::runtime_error("mvnrnd(): given covariance matrix is not symmetric positive semi-definite");
    }
    for (arma::uword i = 0; i < eigval.n_elem; ++i) {
      if (eigval[i] < 0.0) eigval[i] = 0.0;
    }
    D = eigvec * arma::diagmat(arma::sqrt(eigval));
  }
  arma::vec z(mean.n_rows);
  if (ctx) {
    ctx->stream.arma_randn_fill(z.memptr(), z.n_elem);
  } else {
    z = arma::randn<arma::vec>(mean.n_rows);  // R's generator, as arma::mvnrnd draws it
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

// Draws of one kind from a stream, for the tests that hold these draws
// against R's own: 'seed' a .Random.seed of the L'Ecuyer-CMRG kind, 'kind'
// one of "unif", "norm", "exp", "gamma", "beta", "binom", "arma_randn" (n
// values filled at once), "mvn" (n draws of N(0, Sigma); "mvn_r" the same from R's generator).
// [[Rcpp::export]]
Rcpp::NumericVector veltro_stream_draws(Rcpp::IntegerVector seed, std::string kind, int n,
                                        double a, double b, Rcpp::NumericMatrix Sigma) {
  if (seed.size() != 7) Rcpp::stop("'seed' must be a .Random.seed of 7 integers.");
  WorkerContext ctx;
  ctx.stream = ChainStream(&seed[1]);
  Rcpp::NumericVector out(n);
  if (kind == "arma_randn") {
    ctx.stream.arma_randn_fill(out.begin(), n);
    return out;
  }
  if (kind == "mvn" || kind == "mvn_r") {
    // "mvn_r": the same draws from R's generator, through arma::mvnrnd.
    WorkerScope scope(kind == "mvn" ? &ctx : nullptr);
    const arma::mat S(Sigma.begin(), Sigma.nrow(), Sigma.ncol(), false);
    std::vector<double> all;
    for (int i = 0; i < n; ++i) {
      const arma::vec v = draw::mvn(arma::zeros<arma::vec>(S.n_rows), S);
      all.insert(all.end(), v.begin(), v.end());
    }
    return Rcpp::NumericVector(all.begin(), all.end());
  }
  for (int i = 0; i < n; ++i) {
    if (kind == "unif") out[i] = ctx.stream.unif_rand();
    else if (kind == "norm") out[i] = ctx.stream.rnorm(a, b);
    else if (kind == "exp") out[i] = ctx.stream.exp_rand();
    else if (kind == "gamma") out[i] = ctx.stream.rgamma(a, b);
    else if (kind == "beta") out[i] = ctx.stream.rbeta(a, b);
    else if (kind == "binom") out[i] = ctx.stream.rbinom(a, b);
    else Rcpp::stop("Unknown kind of draw.");
  }
  return out;
}
