// The direct path: the sums of the full conditionals over the rows of the
// data. Work vectors are allocated once, here; a product of the data with
// coefficients is formed again only when the coefficients have changed.
#include "row_sums.h"

#include <algorithm>

namespace {

// Rows of A_s formed at a time for its cross-product.
const arma::uword kChunkRows = 2048;

inline int idx(Exposure e) { return e == Exposure::X ? 0 : 1; }

}  // namespace

// The zero vector and the zero coefficients in the key belong together: A times zero coefficients
// is zero, so value agrees with its key before any refresh. Only the address of A is kept, so A
// must outlive the product.
void RowSums::Product::start(const arma::mat& A, arma::uword n) {
  data = &A;
  value.zeros(n);
  key.seed(arma::rowvec(A.n_cols, arma::fill::zeros));
}

// True means that value was formed again; current() uses this to tell whether the summed fit is
// stale.
bool RowSums::Product::refresh(const arma::rowvec& coef) {
  key.begin();
  key.add(coef);
  if (key.unchanged()) return false;
  value = *data * coef.t();
  return true;
}

// X, Z, Y and the instrument matrices are held by address, so they must outlive this object and
// keep their storage. The row count is taken from X, and the loops read that many entries of Z and
// Y without a check.
RowSums::RowSums(const arma::mat& X, const arma::mat& Z, const arma::mat& Y, const Design& data,
                 InterruptClock& clock)
    : n_(X.n_rows), V_(data.V), y_(Y.memptr()), clock_(clock) {
  rows_[0].instruments = &data.G;
  rows_[0].exposure = X.memptr();
  rows_[1].instruments = &data.H;
  rows_[1].exposure = Z.memptr();
  for (ExposureRows& r : rows_) {
    // Both partial fits start at zero, as does their sum, so the three agree before the first call
    // of current().
    r.instrument_fit.start(*r.instruments, n_);
    r.covariate_fit.start(V_, n_);
    r.fit.zeros(n_);
  }
  V_Alpha_Y_.start(V_, n_);
  slope_.zeros(n_);
  y_rest_.zeros(n_);
  target_.zeros(n_);
  xz_fit_.zeros(n_);
  resid_.zeros(n_);
  const arma::uword p_max = std::max({data.G.n_cols, data.H.n_cols, data.V.n_cols});
  // Wide enough for whichever of the three designs has the most columns, so weighted_gram() can
  // use one buffer for all of them.
  chunk_.zeros(std::min(kChunkRows, n_), p_max);
  UtU_.zeros();
  z_fit_squares_ = 0.0;
}

RowSums::ExposureRows& RowSums::current(Exposure e, const SamplerState& s) {
  ExposureRows& r = rows_[idx(e)];
  const bool instruments = r.instrument_fit.refresh((e == Exposure::X) ? s.Pi_X : s.Pi_Z);
  // Both refreshes run as statements of their own. Joined in one || expression, a change in the
  // instruments would skip this call and leave the covariate fit at old coefficients.
  const bool covariates = r.covariate_fit.refresh((e == Exposure::X) ? s.Alpha_X : s.Alpha_Z);
  if (instruments || covariates) r.fit = r.instrument_fit.value + r.covariate_fit.value;
  return r;
}

void RowSums::couple(Exposure e, const ExposureCoupling& c, const SamplerState& s) {
  const Exposure o = other_exposure(e);
  const ExposureRows& other = current(o, s);
  // This product is shared with outcome_rows(), which asks for it at the state's Alpha_Y. It has
  // its own key, so it is refreshed here before the coupling key is tested.
  V_Alpha_Y_.refresh(c.rest_covariates);
  coupling_key_.begin();
  // The exposure is part of the key, so that equal numbers for X and Z are not taken for the same
  // coupling. The coefficients of e itself are left out because neither slope_ nor y_rest_ depends
  // on them.
  coupling_key_.add(static_cast<double>(idx(e)));
  coupling_key_.add(c.slope_base);
  coupling_key_.add(c.slope_gain);
  coupling_key_.add(c.rest_base);
  coupling_key_.add(c.rest_gain);
  coupling_key_.add(c.rest_covariates);
  coupling_key_.add((o == Exposure::X) ? s.Pi_X : s.Pi_Z);
  coupling_key_.add((o == Exposure::X) ? s.Alpha_X : s.Alpha_Z);
  if (coupling_key_.unchanged()) return;
  const double* f = other.fit.memptr();
  const double* va = V_Alpha_Y_.value.memptr();
  double* sl = slope_.memptr();
  double* yr = y_rest_.memptr();
  for (arma::uword i = 0; i < n_; ++i) {
    // With f = 3, slope_base = 0.5 and slope_gain = 0.2 the slope is 1.1; with y = 4, rest_base =
    // 1, rest_gain = 0.4 and va = 0.3, y_rest is 4 - 1 - 1.2 - 0.3 = 1.5.
    sl[i] = f[i] * c.slope_gain + c.slope_base;
    yr[i] = y_[i] - c.rest_base - c.rest_gain * f[i] - va[i];
  }
}

// Needs slope_ as couple() left it. Only the upper triangle of out is accumulated; below the
// diagonal it keeps the zeros set here.
void RowSums::weighted_gram(const arma::mat& A, arma::mat& out) {
  const arma::uword p = A.n_cols;
  out.zeros(p, p);
  const arma::blas_int ip = static_cast<arma::blas_int>(p);
  const arma::blas_int ld = static_cast<arma::blas_int>(chunk_.n_rows);
  const double one = 1.0;
  const double* sl = slope_.memptr();
  for (arma::uword r0 = 0; r0 < n_; r0 += chunk_.n_rows) {
    // The last chunk may be short: 5000 rows go as 2048, 2048 and 904. The leading dimension stays
    // that of the buffer, while k limits the update to the rows just filled, so leftovers of the
    // previous chunk are not read.
    const arma::uword rows = std::min<arma::uword>(chunk_.n_rows, n_ - r0);
    for (arma::uword j = 0; j < p; ++j) {
      const double* a = A.colptr(j) + r0;
      double* c = chunk_.colptr(j);
      for (arma::uword i = 0; i < rows; ++i) c[i] = a[i] * sl[r0 + i];
    }
    const arma::blas_int k = static_cast<arma::blas_int>(rows);
    // out += chunk' chunk on the upper triangle (symmetric rank-k update)
    arma::blas::syrk<double>("U", "T", &ip, &k, &one, chunk_.memptr(), &ld, &one, out.memptr(),
                             &ip);
    clock_.poll();
  }
}

void RowSums::block_gram(Exposure e, Block b, const ExposureCoupling& c, const SamplerState& s,
                         arma::mat& AstAs) {
  couple(e, c, s);
  // Only the design is needed here, not the fits of e, so current() is not called for e.
  const ExposureRows& own = rows_[idx(e)];
  weighted_gram((b == Block::instruments) ? *own.instruments : V_, AstAs);
}

void RowSums::block_rhs(Exposure e, Block b, const ExposureCoupling& c, const SamplerState& s,
                        double w_E, double w_Y, arma::vec& rhs) {
  couple(e, c, s);
  const ExposureRows& own = current(e, s);
  const arma::mat& A = (b == Block::instruments) ? *own.instruments : V_;
  // The fit subtracted is that of the block held fixed, never of the block being updated.
  const double* o = (b == Block::instruments) ? own.covariate_fit.value.memptr()
                                              : own.instrument_fit.value.memptr();
  const double* ex = own.exposure;
  const double* sl = slope_.memptr();
  const double* yr = y_rest_.memptr();
  double* w = target_.memptr();
  // A' t_E w_E + A_s' t_Y w_Y = A' (w_E t_E + w_Y s o t_Y): one product.
  for (arma::uword i = 0; i < n_; ++i) {
    // With exposure 2, o = 0.5, slope 1.1, y_rest = 1.5, w_E = 2 and w_Y = 1 the entry is 1.5 * 2
    // + 1.1 * (1.5 - 0.55) = 4.045.
    w[i] = (ex[i] - o[i]) * w_E + (sl[i] * (yr[i] - sl[i] * o[i])) * w_Y;
  }
  rhs = A.t() * target_;
}

double RowSums::exposure_residual_squares(Exposure e, const SamplerState& s) {
  const ExposureRows& own = current(e, s);
  const double* ex = own.exposure;
  const double* f = own.fit.memptr();
  double sum = 0.0;
  for (arma::uword i = 0; i < n_; ++i) {
    const double r = ex[i] - f[i];
    sum += r * r;
  }
  return sum;
}

// Every outcome sum calls this first: it brings both fits, V Alpha_Y' and x_fit o z_fit to the
// state's values, which residual() then reads without checking.
void RowSums::outcome_rows(const SamplerState& s) {
  const double* x = current(Exposure::X, s).fit.memptr();
  const double* z = current(Exposure::Z, s).fit.memptr();
  // Done before the early return, since Alpha_Y is not in outcome_key_ and couple() may have left
  // this product at other coefficients.
  V_Alpha_Y_.refresh(s.Alpha_Y);
  outcome_key_.begin();
  outcome_key_.add(s.Pi_X);
  outcome_key_.add(s.Alpha_X);
  outcome_key_.add(s.Pi_Z);
  outcome_key_.add(s.Alpha_Z);
  if (outcome_key_.unchanged()) return;
  double* xz = xz_fit_.memptr();
  double xx = 0.0, xw = 0.0, ww = 0.0, zz = 0.0;
  for (arma::uword i = 0; i < n_; ++i) {
    // A row with x = 2 and z = 3 has xz = 6 and adds 4 to xx, 12 to xw, 36 to ww and 9 to zz.
    xz[i] = x[i] * z[i];
    xx += x[i] * x[i];
    xw += x[i] * xz[i];
    ww += xz[i] * xz[i];
    zz += z[i] * z[i];
  }
  UtU_(0, 0) = xx;
  UtU_(0, 1) = UtU_(1, 0) = xw;
  UtU_(1, 1) = ww;
  z_fit_squares_ = zz;
}

double RowSums::z_fit_squares(const SamplerState& s) {
  outcome_rows(s);
  return z_fit_squares_;
}

arma::mat22 RowSums::causal_design_gram(const SamplerState& s) {
  outcome_rows(s);
  return UtU_;
}

// mu and the Beta coefficients are read from the state on each call, so a value just drawn counts
// at once. With y = 10, mu = 1, C = 2.5, Beta_Z z_fit = 3 and V Alpha_Y' = 0.5, r_y gives 3 and
// r_b, which leaves out Beta_Z, gives 6.
inline double RowSums::residual(const SamplerState& s, OutcomeTerms t, arma::uword i) const {
  double r = y_[i];
  if (t.mu) r -= s.mu;
  if (t.causal) r -= rows_[0].fit[i] * s.Beta_X + xz_fit_[i] * s.Beta_XZ;
  if (t.Beta_Z) r -= rows_[1].fit[i] * s.Beta_Z;
  if (t.Alpha_Y) r -= V_Alpha_Y_.value[i];
  return r;
}

double RowSums::residual_sum(const SamplerState& s, OutcomeTerms t) {
  outcome_rows(s);
  double sum = 0.0;
  for (arma::uword i = 0; i < n_; ++i) sum += residual(s, t, i);
  return sum;
}

void RowSums::covariates_dot_residual(const SamplerState& s, OutcomeTerms t, arma::vec& out) {
  outcome_rows(s);
  double* r = resid_.memptr();
  // Stored, unlike in the scalar sums, because the product with V' needs the whole vector.
  for (arma::uword i = 0; i < n_; ++i) r[i] = residual(s, t, i);
  out = V_.t() * resid_;
}

double RowSums::z_fit_dot_residual(const SamplerState& s, OutcomeTerms t) {
  outcome_rows(s);
  const double* z = rows_[1].fit.memptr();
  double sum = 0.0;
  for (arma::uword i = 0; i < n_; ++i) sum += z[i] * residual(s, t, i);
  return sum;
}

double RowSums::residual_squares(const SamplerState& s, OutcomeTerms t) {
  outcome_rows(s);
  double sum = 0.0;
  for (arma::uword i = 0; i < n_; ++i) {
    const double r = residual(s, t, i);
    sum += r * r;
  }
  return sum;
}

arma::vec2 RowSums::causal_design_dot_residual(const SamplerState& s, OutcomeTerms t) {
  outcome_rows(s);
  const double* x = rows_[0].fit.memptr();
  const double* xz = xz_fit_.memptr();
  double a = 0.0, b = 0.0;
  for (arma::uword i = 0; i < n_; ++i) {
    const double r = residual(s, t, i);
    a += x[i] * r;
    b += xz[i] * r;
  }
  return arma::vec2{a, b};
}

void RowSums::fitted_design_sums(const SamplerState& s, FittedSums& out) {
  outcome_rows(s);
  if (F_.n_rows != n_) F_.set_size(n_, 3);
  // The order is z, x, xz as FittedSums expects, so rows_[1] comes before rows_[0].
  const double* cols[3] = {rows_[1].fit.memptr(), rows_[0].fit.memptr(), xz_fit_.memptr()};
  double sum[3] = {0.0, 0.0, 0.0}, Fy[3] = {0.0, 0.0, 0.0};
  double FF[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  double* F0 = F_.colptr(0);
  double* F1 = F_.colptr(1);
  double* F2 = F_.colptr(2);
  for (arma::uword i = 0; i < n_; ++i) {
    const double f[3] = {cols[0][i], cols[1][i], cols[2][i]};
    F0[i] = f[0];
    F1[i] = f[1];
    F2[i] = f[2];
    for (int j = 0; j < 3; ++j) {
      sum[j] += f[j];
      Fy[j] += f[j] * y_[i];
      // Only pairs with k >= j are summed, and the lower half is mirrored after the loop. A row
      // (3, 2, 6) adds 9, 6, 18, 4, 12 and 36.
      for (int k = j; k < 3; ++k) FF[j][k] += f[j] * f[k];
    }
  }
  for (int j = 0; j < 3; ++j) {
    out.sum(j) = sum[j];
    out.Fty(j) = Fy[j];
    for (int k = j; k < 3; ++k) out.FtF(j, k) = out.FtF(k, j) = FF[j][k];
  }
  out.VtF = V_.t() * F_;
}
