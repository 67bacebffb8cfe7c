// The moments path: the tensors of the working rows, formed once, and every
// sum of the full conditionals contracted from them.
#include "moment_sums.h"

#include <limits>


#include <algorithm>
#include <cmath>

namespace {

// A pivot of a whitening Cholesky factor whose square is below this share of
// its column's variance marks the column as collinear with the earlier ones:
// the whitening would only magnify rounding.
const double kPivotShare = 1e-12;

inline int idx(Exposure e) { return e == Exposure::X ? 0 : 1; }

// y = A x or y = A' x for the leading rows x cols block of a column-major
// matrix with leading dimension lda. The matrices of an iteration have a few
// dozen entries, where a plain loop costs less than a BLAS call's checks.
// A' x takes four columns at a time: four independent sums, so that one sum
// need not wait for the last addition of another, each still summed over the
// rows in their order (the same result as one column at a time).
void gemv(bool trans, arma::uword rows, arma::uword cols, const double* A, arma::uword lda,
          const double* x, double* y) {
  if (trans) {
    arma::uword j = 0;
    for (; j + 4 <= cols; j += 4) {
      const double* a0 = A + j * lda;
      const double *a1 = a0 + lda, *a2 = a1 + lda, *a3 = a2 + lda;
      double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
      for (arma::uword i = 0; i < rows; ++i) {
        const double xi = x[i];
        t0 += a0[i] * xi;
        t1 += a1[i] * xi;
        t2 += a2[i] * xi;
        t3 += a3[i] * xi;
      }
      y[j] = t0;
      y[j + 1] = t1;
      y[j + 2] = t2;
      y[j + 3] = t3;
    }
    for (; j < cols; ++j) {
      const double* a = A + j * lda;
      double t = 0.0;
      for (arma::uword i = 0; i < rows; ++i) t += a[i] * x[i];
      y[j] = t;
    }
    return;
  }
  // A x adds four columns to y per pass over it, in the order of the columns.
  std::fill(y, y + rows, 0.0);
  arma::uword j = 0;
  for (; j + 4 <= cols; j += 4) {
    const double* a0 = A + j * lda;
    const double *a1 = a0 + lda, *a2 = a1 + lda, *a3 = a2 + lda;
    const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
    for (arma::uword i = 0; i < rows; ++i) {
      double t = y[i];
      t += a0[i] * x0;
      t += a1[i] * x1;
      t += a2[i] * x2;
      t += a3[i] * x3;
      y[i] = t;
    }
  }
  for (; j < cols; ++j) {
    const double* a = A + j * lda;
    const double xj = x[j];
    for (arma::uword i = 0; i < rows; ++i) y[i] += a[i] * xj;
  }
}

// Index of the pair (j, k), j <= k, among the pairs of nd entries, the pairs
// (0, .) first.
inline arma::uword pair_index(arma::uword j, arma::uword k, arma::uword nd) {
  return j * nd - j * (j - 1) / 2 + (k - j);
}

// Index of the pair of entries j and k in either order.
inline arma::uword pair_of(arma::uword j, arma::uword k, arma::uword nd) {
  return (j <= k) ? pair_index(j, k, nd) : pair_index(k, j, nd);
}

// The pairs pi(c) of a vector c of nd entries, weighted so that pi(c)'pi(w)
// = (c'w)^2: c_j^2 on the diagonal pairs and 2 c_j c_k off it.
void pair_products(const double* c, arma::uword nd, double* out) {
  for (arma::uword j = 0, p = 0; j < nd; ++j) {
    out[p++] = c[j] * c[j];
    for (arma::uword k = j + 1; k < nd; ++k) out[p++] = 2.0 * c[j] * c[k];
  }
}

// The symmetric pairs of c and d, with pi(c, d)'pi(w) = (c'w)(d'w).
void pair_products(const double* c, const double* d, arma::uword nd, double* out) {
  for (arma::uword j = 0, p = 0; j < nd; ++j) {
    out[p++] = c[j] * d[j];
    for (arma::uword k = j + 1; k < nd; ++k) out[p++] = c[j] * d[k] + c[k] * d[j];
  }
}

// The symmetric nd x nd matrix whose entries (j, k) and (k, j) are v[pair (j, k)],
// written into 'out' of that size.
void unpack_pairs(const double* v, arma::uword nd, arma::mat& out) {
  for (arma::uword j = 0, p = 0; j < nd; ++j) {
    for (arma::uword k = j; k < nd; ++k, ++p) out.at(j, k) = out.at(k, j) = v[p];
  }
}

// Cholesky factor L (lower) of S; false when S is not positive definite or a
// pivot is negligible against the variance of its column.
bool whitening_factor(const arma::mat& S, arma::mat& L) {
  if (S.n_elem == 0) {
    L.reset();
    return true;
  }
  if (!arma::chol(L, S, "lower")) return false;
  for (arma::uword j = 0; j < S.n_rows; ++j) {
    if (!(L(j, j) * L(j, j) >= kPivotShare * S(j, j))) return false;
  }
  return true;
}

}  // namespace

// R's integer NA is the smallest int; it is compared with here rather than
// read from R, since the passes run on threads of their own.
const int kIntegerNA = std::numeric_limits<int>::min();

double RawColumn::at(arma::uword i) const {
  if (real != nullptr) return real[i];
  return integer[i] == kIntegerNA ? std::numeric_limits<double>::quiet_NaN()
                                  : static_cast<double>(integer[i]);
}

WorkingRows::WorkingRows(const std::vector<RawColumn>& col, const arma::uvec& pos_a,
                         const arma::uvec& pos_b, arma::uword pos_y, arma::uword chunk,
                         bool blocked)
    : col_(col), pos_a_(pos_a), pos_b_(pos_b), pos_y_(pos_y), chunk_(chunk),
      q_(col.size()), blocked_(blocked), R_(chunk, col.size()) {}

namespace {

// C += A'B for the first 'rows' rows of column-major A (rows x p, leading
// dimension lda) and B (rows x r, the same leading dimension), into C
// (p x r, leading dimension ldc): blocks of 4 x 4 entries summed over the
// rows in 16 independent accumulators, each in the order of the rows. The
// blocks go four columns of A at a time against all of B, so that those
// columns stay in the nearest cache while B is read from the next one (the
// order of the blocks does not change any entry's sum).
void cross_add(const double* A, arma::uword p, const double* B, arma::uword r, arma::uword rows,
               arma::uword lda, double* C, arma::uword ldc) {
  for (arma::uword i0 = 0; i0 < p; i0 += 4) {
    const arma::uword ni = std::min<arma::uword>(4, p - i0);
    for (arma::uword j0 = 0; j0 < r; j0 += 4) {
      const arma::uword nj = std::min<arma::uword>(4, r - j0);
      if (ni == 4 && nj == 4) {
        const double *a0 = A + i0 * lda, *a1 = a0 + lda, *a2 = a1 + lda, *a3 = a2 + lda;
        const double *b0 = B + j0 * lda, *b1 = b0 + lda, *b2 = b1 + lda, *b3 = b2 + lda;
        double c00 = 0, c01 = 0, c02 = 0, c03 = 0, c10 = 0, c11 = 0, c12 = 0, c13 = 0;
        double c20 = 0, c21 = 0, c22 = 0, c23 = 0, c30 = 0, c31 = 0, c32 = 0, c33 = 0;
        for (arma::uword k = 0; k < rows; ++k) {
          const double x0 = a0[k], x1 = a1[k], x2 = a2[k], x3 = a3[k];
          const double y0 = b0[k], y1 = b1[k], y2 = b2[k], y3 = b3[k];
          c00 += x0 * y0; c01 += x0 * y1; c02 += x0 * y2; c03 += x0 * y3;
          c10 += x1 * y0; c11 += x1 * y1; c12 += x1 * y2; c13 += x1 * y3;
          c20 += x2 * y0; c21 += x2 * y1; c22 += x2 * y2; c23 += x2 * y3;
          c30 += x3 * y0; c31 += x3 * y1; c32 += x3 * y2; c33 += x3 * y3;
        }
        double* c = C + j0 * ldc + i0;
        c[0] += c00; c[1] += c10; c[2] += c20; c[3] += c30; c += ldc;
        c[0] += c01; c[1] += c11; c[2] += c21; c[3] += c31; c += ldc;
        c[0] += c02; c[1] += c12; c[2] += c22; c[3] += c32; c += ldc;
        c[0] += c03; c[1] += c13; c[2] += c23; c[3] += c33;
        continue;
      }
      for (arma::uword jj = 0; jj < nj; ++jj) {
        const double* b = B + (j0 + jj) * lda;
        for (arma::uword ii = 0; ii < ni; ++ii) {
          const double* a = A + (i0 + ii) * lda;
          double t = 0.0;
          for (arma::uword k = 0; k < rows; ++k) t += a[k] * b[k];
          C[(j0 + jj) * ldc + i0 + ii] += t;
        }
      }
    }
  }
}

}  // namespace

void WorkingRows::fill(arma::uword r0, arma::uword rows, const arma::vec& centre) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  for (arma::uword k = 0; k < q_; ++k) {
    double* dst = R_.colptr(k);
    const double c = centre(k);
    if (col_[k].real != nullptr) {
      const double* src = col_[k].real + r0;
      for (arma::uword i = 0; i < rows; ++i) dst[i] = src[i] - c;
    } else {
      // An integer column is exact in double; its NA is a missing value.
      const int* src = col_[k].integer + r0;
      for (arma::uword i = 0; i < rows; ++i) {
        dst[i] = src[i] == kIntegerNA ? missing : static_cast<double>(src[i]) - c;
      }
    }
    for (arma::uword i = rows; i < chunk_; ++i) dst[i] = 0.0;
  }
}

bool WorkingRows::add_shifted(arma::uword r0, arma::uword rows, const arma::vec& shift,
                              std::vector<long double>& sum1, arma::mat& C1,
                              std::vector<bool>& varies) {
  fill(r0, rows, shift);
  if (!R_.is_finite()) return false;
  for (arma::uword k = 0; k < q_; ++k) {
    const double* c = R_.colptr(k);
    double s = 0.0;
    bool any = false;
    for (arma::uword i = 0; i < rows; ++i) {
      s += c[i];
      any = any || (c[i] != 0.0);
    }
    sum1[k] += s;
    if (any) varies[k] = true;
  }
  if (blocked_) {
    cross_add(R_.memptr(), q_, R_.memptr(), q_, rows, chunk_, C1.memptr(), C1.n_rows);
    return true;
  }
  // The last chunk may be partly filled: only its own rows enter the sums.
  if (rows == chunk_) {
    C1 += R_.t() * R_;
  } else {
    const arma::mat Rr = R_.head_rows(rows);
    C1 += Rr.t() * Rr;
  }
  return true;
}

void WorkingRows::add_working(arma::uword r0, arma::uword rows, const arma::vec& mean,
                              const arma::mat& LinvT, arma::mat& M2, arma::mat& T4,
                              arma::mat& M3y) {
  const arma::uword m = q_ + 1;
  const arma::uword na = pos_a_.n_elem, nb = pos_b_.n_elem;
  const arma::uword Pa = na * (na + 1) / 2, Pb = nb * (nb + 1) / 2;
  // The last chunk may be partly filled: its buffers hold only its own rows.
  W_.set_size(rows, m);
  PA_.set_size(rows, Pa);
  PB_.set_size(rows, Pb);
  working_block(r0, rows, mean, LinvT);
  if (blocked_) {
    cross_add(W_.memptr(), m, W_.memptr(), m, rows, rows, M2.memptr(), M2.n_rows);
  } else {
    M2 += W_.t() * W_;
  }
  // The buffers keep their memory from chunk to chunk (only the last,
  // shorter chunk resizes them).
  A_ = W_.cols(pos_a_);
  B_ = W_.cols(pos_b_);
  for (arma::uword j = 0; j < na; ++j) {
    for (arma::uword k = j; k < na; ++k) PA_.col(pair_index(j, k, na)) = A_.col(j) % A_.col(k);
  }
  for (arma::uword j = 0; j < nb; ++j) {
    for (arma::uword k = j; k < nb; ++k) PB_.col(pair_index(j, k, nb)) = B_.col(j) % B_.col(k);
  }
  AY_ = A_;
  AY_.each_col() %= W_.col(pos_y_);
  if (blocked_) {
    cross_add(PA_.memptr(), Pa, PB_.memptr(), Pb, rows, rows, T4.memptr(), T4.n_rows);
    cross_add(AY_.memptr(), na, B_.memptr(), nb, rows, rows, M3y.memptr(), M3y.n_rows);
    return;
  }
  T4 += PA_.t() * PB_;
  M3y += AY_.t() * B_;
}

void WorkingRows::working_block(arma::uword r0, arma::uword rows, const arma::vec& mean,
                                const arma::mat& LinvT) {
  fill(r0, rows, mean);
  W_.col(0).ones();
  if (rows == chunk_) {
    RL_ = R_ * LinvT;
  } else {
    RL_ = R_.head_rows(rows) * LinvT;
  }
  W_.cols(1, q_) = RL_;
}

void WorkingRows::add_working_columns(arma::uword r0, arma::uword rows, const arma::vec& mean,
                                      const arma::mat& LinvT, arma::uword from, arma::uword to,
                                      arma::mat* M2, arma::mat& T4, arma::mat* M3y) {
  const arma::uword m = q_ + 1;
  const arma::uword na = pos_a_.n_elem, nb = pos_b_.n_elem;
  const arma::uword Pa = na * (na + 1) / 2;
  W_.set_size(rows, m);
  PA_.set_size(rows, Pa);
  PB_.set_size(rows, to - from);
  working_block(r0, rows, mean, LinvT);
  if (M2 != nullptr) cross_add(W_.memptr(), m, W_.memptr(), m, rows, rows, M2->memptr(), M2->n_rows);
  for (arma::uword j = 0; j < na; ++j) {
    const double* aj = W_.colptr(pos_a_(j));
    for (arma::uword k = j; k < na; ++k) {
      const double* ak = W_.colptr(pos_a_(k));
      double* out = PA_.colptr(pair_index(j, k, na));
      for (arma::uword i = 0; i < rows; ++i) out[i] = aj[i] * ak[i];
    }
  }
  for (arma::uword j = 0, p = 0; j < nb && p < to; ++j) {
    const double* bj = W_.colptr(pos_b_(j));
    for (arma::uword k = j; k < nb; ++k, ++p) {
      if (p < from || p >= to) continue;
      const double* bk = W_.colptr(pos_b_(k));
      double* out = PB_.colptr(p - from);
      for (arma::uword i = 0; i < rows; ++i) out[i] = bj[i] * bk[i];
    }
  }
  cross_add(PA_.memptr(), Pa, PB_.memptr(), to - from, rows, rows, T4.colptr(from), T4.n_rows);
  if (M3y != nullptr) {
    B_ = W_.cols(pos_b_);
    AY_ = W_.cols(pos_a_);
    AY_.each_col() %= W_.col(pos_y_);
    cross_add(AY_.memptr(), na, B_.memptr(), nb, rows, rows, M3y->memptr(), M3y->n_rows);
  }
}

arma::uword moment_chunk_rows(arma::uword n, arma::uword m, arma::uword Pa, arma::uword Pb) {
  return std::max<arma::uword>(
      1, std::min<arma::uword>({n, 4096, std::max<arma::uword>(64, 262144 / (m + Pa + Pb))}));
}

bool working_transform(const arma::vec& mean, const arma::mat& S, const std::vector<bool>& varies,
                       arma::uword p_V, arma::uword p_G, arma::uword p_H, arma::mat& T,
                       arma::mat& Linv) {
  const arma::uword q = mean.n_elem, m = q + 1;
  const arma::uword pos_G = 1 + p_V, pos_H = pos_G + p_G, pos_x = pos_H + p_H;
  // The whitening factor L: r - mean = L w, block by block.
  arma::mat L(q, q, arma::fill::zeros);
  auto varying = [&](arma::uword from, arma::uword count) {
    std::vector<arma::uword> v;
    for (arma::uword k = from; k < from + count; ++k) {
      if (varies[k]) v.push_back(k);
    }
    return arma::uvec(v);
  };
  const arma::uvec vV = varying(0, p_V);
  arma::mat L_VV;
  if (!whitening_factor(S(vV, vV), L_VV)) return false;
  if (vV.n_elem > 0) L(vV, vV) = L_VV;
  for (arma::uword from : {pos_G - 1, pos_H - 1}) {
    const arma::uword count = (from == pos_G - 1) ? p_G : p_H;
    const arma::uvec vI = varying(from, count);
    if (vI.n_elem == 0) continue;
    arma::mat schur = S(vI, vI);
    if (vV.n_elem > 0) {
      arma::mat L_IV;
      if (!arma::solve(L_IV, arma::trimatl(L_VV), arma::mat(S(vV, vI)))) return false;
      L_IV = L_IV.t();
      schur -= L_IV * L_IV.t();
      L(vI, vV) = L_IV;
    }
    arma::mat L_II;
    if (!whitening_factor(arma::symmatl(schur), L_II)) return false;
    for (arma::uword j = 0; j < vI.n_elem; ++j) {
      if (!(L_II(j, j) * L_II(j, j) >= kPivotShare * S(vI(j), vI(j)))) return false;
    }
    L(vI, vI) = L_II;
  }
  for (arma::uword k = pos_x - 1; k < q; ++k) {
    if (varies[k]) {
      if (!(S(k, k) > 0.0)) return false;
      L(k, k) = std::sqrt(S(k, k));
    }
  }
  for (arma::uword k = 0; k < q; ++k) {
    if (!varies[k]) L(k, k) = 1.0;  // its working coordinate is exactly 0
  }
  if (!arma::inv(Linv, arma::trimatl(L)) || !Linv.is_finite()) return false;

  T.zeros(m, m);
  T(0, 0) = 1.0;
  T.submat(1, 0, q, 0) = mean;
  T.submat(1, 1, q, q) = L;
  return true;
}

void MomentSums::set_layout(arma::uword n, arma::uword p_G, arma::uword p_H, arma::uword p_V) {
  n_ = n;
  p_G_ = p_G;
  p_H_ = p_H;
  p_V_ = p_V;
  m_ = 4 + p_G_ + p_H_ + p_V_;
  pos_G_ = 1 + p_V_;
  pos_H_ = pos_G_ + p_G_;
  pos_x_ = pos_H_ + p_H_;
  pos_z_ = pos_x_ + 1;
  pos_y_ = pos_x_ + 2;

  side_[0].pos.set_size(1 + p_V_ + p_G_);
  side_[1].pos.set_size(1 + p_V_ + p_H_);
  for (arma::uword k = 0; k <= p_V_; ++k) side_[0].pos(k) = side_[1].pos(k) = k;
  for (arma::uword k = 0; k < p_G_; ++k) side_[0].pos(1 + p_V_ + k) = pos_G_ + k;
  for (arma::uword k = 0; k < p_H_; ++k) side_[1].pos(1 + p_V_ + k) = pos_H_ + k;
  side_[0].exposure = pos_x_;
  side_[1].exposure = pos_z_;
  side_[0].rows = true;
  side_[1].rows = false;
  for (Side& u : side_) {
    u.n_u = u.pos.n_elem;
    u.P_u = u.n_u * (u.n_u + 1) / 2;
  }
}

void MomentSums::set_transform(const arma::mat& T) {
  T_ = T;
  T_rows_.assign(m_, {});
  for (arma::uword i = 0; i < m_; ++i) {
    for (arma::uword j = 0; j <= i; ++j) {
      if (T_(i, j) != 0.0) T_rows_[i].emplace_back(j, static_cast<double>(T_(i, j)));
    }
  }
  for (Side& u : side_) u.T = T_(u.pos, u.pos);
}

void MomentSums::adopt(const MomentTensors& t) {
  set_layout(t.n, t.p_G, t.p_H, t.p_V);
  set_transform(t.T);
  M2_ = t.M2;
  T4_ = t.T4;
  M3y_ = t.M3y;
  allocate_work();
}

void MomentSums::allocate_work() {
  const arma::uword na = side_[0].n_u, nb = side_[1].n_u;
  const arma::uword n_max = std::max(na, nb);
  const arma::uword P_max = std::max(side_[0].P_u, side_[1].P_u);
  for (Side& u : side_) {
    u.W.set_size(u.n_u, u.n_u);
    u.W_orig.set_size(u.n_u, u.n_u);
    u.h.set_size(u.n_u);
  }
  for (LVec* v : {&l_, &l2_, &c_, &c2_, &c_x_, &c_z_, &g_}) v->assign(m_, 0.0);
  M2c_.assign(m_, 0.0);
  lu_.assign(n_max, 0.0);
  v_.assign(n_max, 0.0);
  for (std::vector<double>* v : {&c_s_, &rest_other_, &c_o_, &u_Y_, &M3y_s_, &lead_}) {
    v->assign(n_max, 0.0);
  }
  cX_.assign(na, 0.0);
  cZ_.assign(nb, 0.0);
  X_pb_.assign(side_[1].P_u, 0.0);
  XX_pb_.assign(side_[1].P_u, 0.0);
  pairs_.assign(P_max, 0.0);
  contracted_.assign(P_max, 0.0);
  TW_.set_size(n_max, n_max);
  r_form_ = Form{LVec(m_, 0.0), 0.0, {}};
  for (Form* f : {&x_form_, &z_form_, &xz_form_, &ones_form_}) {
    *f = Form{LVec(m_, 0.0), 0.0, LVec(m_, 0.0)};
  }
  // The constant's form does not depend on the state.
  ones_form_.phi[0] = 1.0;
  keep_product(ones_form_);
}

void MomentSums::working(const LVec& l, LVec& c) const {
  std::fill(c.begin(), c.end(), 0.0);
  for (arma::uword i = 0; i < m_; ++i) {
    const double li = l[i];
    if (li == 0.0) continue;
    for (const auto& t : T_rows_[i]) c[t.first] += t.second * li;
  }
}

double MomentSums::quadratic(const LVec& c) const {
  gemv(true, m_, m_, M2_.memptr(), m_, c.data(), M2c_.data());
  double s = 0.0;
  for (arma::uword k = 0; k < m_; ++k) {
    if (c[k] != 0.0) s += M2c_[k] * c[k];
  }
  return s;
}

void MomentSums::keep_product(Form& f) const {
  std::fill(f.M2_phi.begin(), f.M2_phi.end(), 0.0);
  for (arma::uword k = 0; k < m_; ++k) {
    if (f.phi[k] == 0.0) continue;
    const double* M = M2_.colptr(k);
    for (arma::uword j = 0; j < m_; ++j) f.M2_phi[j] += M[j] * f.phi[k];
  }
}

double MomentSums::inner(const Form& f1, const Form& f2) const {
  double s = 0.0, g1 = 0.0, g2 = 0.0;
  if (!f1.M2_phi.empty()) {
    for (arma::uword k = 0; k < m_; ++k) {
      g1 += f1.phi[k] * g_[k];
      g2 += f2.phi[k] * g_[k];
      s += f1.M2_phi[k] * f2.phi[k];
    }
    return s + f2.delta * g1 + f1.delta * g2 + f1.delta * f2.delta * S4_;
  }
  // M2 phi_1, whose terms of a zero coefficient add exact zeros (M2 is finite).
  gemv(true, m_, m_, M2_.memptr(), m_, f1.phi.data(), M2c_.data());
  for (arma::uword k = 0; k < m_; ++k) {
    g1 += f1.phi[k] * g_[k];
    g2 += f2.phi[k] * g_[k];
    if (f2.phi[k] != 0.0) s += M2c_[k] * f2.phi[k];
  }
  return s + f2.delta * g1 + f1.delta * g2 + f1.delta * f2.delta * S4_;
}

void MomentSums::add_exposure_fit(LVec& l, Exposure e, const SamplerState& s,
                                  double scale) const {
  const arma::rowvec& Pi = (e == Exposure::X) ? s.Pi_X : s.Pi_Z;
  const arma::rowvec& Alpha = (e == Exposure::X) ? s.Alpha_X : s.Alpha_Z;
  const arma::uword from = (e == Exposure::X) ? pos_G_ : pos_H_;
  for (arma::uword k = 0; k < p_V_; ++k) l[1 + k] += scale * Alpha[k];
  for (arma::uword k = 0; k < Pi.n_elem; ++k) l[from + k] += scale * Pi[k];
}

void MomentSums::contract_x_fit(const SamplerState& s) {
  x_key_.begin();
  x_key_.add(s.Pi_X);
  x_key_.add(s.Alpha_X);
  if (x_key_.unchanged()) return;
  const Side& a = side_[0];
  const Side& b = side_[1];
  zero_form(l_);
  add_exposure_fit(l_, Exposure::X, s, 1.0);
  working(l_, c_x_);
  for (arma::uword k = 0; k < a.n_u; ++k) cX_[k] = static_cast<double>(c_x_[a.pos[k]]);
  cX_[0] = 0.0;
  // The (0, .) pairs of a are a itself: sum X pi(w_b) contracts T4's first n_a rows.
  gemv(true, a.n_u, b.P_u, T4_.memptr(), a.P_u, cX_.data(), X_pb_.data());
  pair_products(cX_.data(), a.n_u, pairs_.data());
  gemv(true, a.P_u, b.P_u, T4_.memptr(), a.P_u, pairs_.data(), XX_pb_.data());
}

void MomentSums::couple(Exposure e, const ExposureCoupling& c, const SamplerState& s) {
  Side& own = side_[idx(e)];
  const Side& other = side_[1 - idx(e)];
  const Exposure other_e = other_exposure(e);
  own.coupling.begin();
  own.coupling.add(c.slope_base);
  own.coupling.add(c.slope_gain);
  own.coupling.add(c.rest_base);
  own.coupling.add(c.rest_gain);
  own.coupling.add(c.rest_covariates);
  own.coupling.add((other_e == Exposure::X) ? s.Pi_X : s.Pi_Z);
  own.coupling.add((other_e == Exposure::X) ? s.Alpha_X : s.Alpha_Z);
  if (own.coupling.unchanged()) return;
  const arma::uword nu = own.n_u, Pa = side_[0].P_u, Pb = side_[1].P_u;

  // The slope = slope_base + slope_gain f, over the other side.
  zero_form(l_);
  l_[0] = c.slope_base;
  add_exposure_fit(l_, other_e, s, c.slope_gain);
  working(l_, c_);
  for (arma::uword k = 0; k < other.n_u; ++k) c_s_[k] = static_cast<double>(c_[other.pos[k]]);

  // y_rest = y - rest = y - rest_base - V rest_covariates' - rest_gain f: the
  // other side and y.
  zero_form(l_);
  l_[pos_y_] = 1.0;
  l_[0] = -static_cast<double>(c.rest_base);
  for (arma::uword k = 0; k < p_V_; ++k) {
    l_[1 + k] = -static_cast<double>(c.rest_covariates[k]);
  }
  add_exposure_fit(l_, other_e, s, -static_cast<double>(c.rest_gain));
  working(l_, c_);
  for (arma::uword k = 0; k < other.n_u; ++k) {
    rest_other_[k] = static_cast<double>(c_[other.pos[k]]);
  }
  const double rest_y = static_cast<double>(c_[pos_y_]);

  // sum w_u w_u' s^2, as the pairs of u.
  if (e == Exposure::Z) {
    // slope = cbar + slope_gain X with cbar = slope_base + slope_gain c_x0, so
    // sum w_b w_b' slope^2 = cbar^2 sum pi(w_b) + 2 cbar slope_gain sum X pi(w_b)
    //                        + slope_gain^2 sum X^2 pi(w_b).
    contract_x_fit(s);
    const double cbar = c.slope_base + c.slope_gain * c_x_[0];
    const double k0 = cbar * cbar, k1 = 2.0 * cbar * c.slope_gain;
    const double k2 = c.slope_gain * c.slope_gain;
    const double* lead = T4_.memptr();  // the row of the pair (0, 0) of a: sum pi(w_b)
    for (arma::uword p = 0; p < Pb; ++p) {
      contracted_[p] = k0 * lead[p * Pa] + k1 * X_pb_[p] + k2 * XX_pb_[p];
    }
  } else {
    pair_products(c_s_.data(), other.n_u, pairs_.data());
    gemv(false, Pa, Pb, T4_.memptr(), Pa, pairs_.data(), contracted_.data());
  }
  unpack_pairs(contracted_.data(), nu, own.W);

  // sum w_u s y_rest = sum w_u s (rest_other'w_other) + rest_y sum w_u s y.
  gemv(!own.rows, M3y_.n_rows, M3y_.n_cols, M3y_.memptr(), M3y_.n_rows, c_s_.data(),
       M3y_s_.data());
  pair_products(c_s_.data(), rest_other_.data(), other.n_u, pairs_.data());
  if (own.rows) {
    gemv(false, nu, Pb, T4_.memptr(), Pa, pairs_.data(), lead_.data());
  } else {
    gemv(true, Pa, nu, T4_.memptr(), Pa, pairs_.data(), lead_.data());
  }
  double* h = own.h.memptr();
  for (arma::uword k = 0; k < nu; ++k) h[k] = lead_[k] + rest_y * M3y_s_[k];

  // sum u u' s^2 = T W T', with T lower triangular: TW = T W, then TW T'.
  // Each entry is summed over k in increasing order, four entries at a time.
  for (arma::uword i = 0; i < nu; ++i) {
    arma::uword j = 0;
    for (; j + 4 <= nu; j += 4) {
      const double *w0 = own.W.colptr(j), *w1 = own.W.colptr(j + 1);
      const double *w2 = own.W.colptr(j + 2), *w3 = own.W.colptr(j + 3);
      double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
      for (arma::uword k = 0; k <= i; ++k) {
        const double tik = own.T.at(i, k);
        t0 += tik * w0[k];
        t1 += tik * w1[k];
        t2 += tik * w2[k];
        t3 += tik * w3[k];
      }
      TW_.at(i, j) = t0;
      TW_.at(i, j + 1) = t1;
      TW_.at(i, j + 2) = t2;
      TW_.at(i, j + 3) = t3;
    }
    for (; j < nu; ++j) {
      double t = 0.0;
      for (arma::uword k = 0; k <= i; ++k) t += own.T.at(i, k) * own.W.at(k, j);
      TW_.at(i, j) = t;
    }
  }
  for (arma::uword j = 0; j < nu; ++j) {
    arma::uword i = 0;
    for (; i + 4 <= j + 1; i += 4) {
      double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
      for (arma::uword k = 0; k <= j; ++k) {
        const double tjk = own.T.at(j, k);
        const double* tw = TW_.colptr(k) + i;
        t0 += tw[0] * tjk;
        t1 += tw[1] * tjk;
        t2 += tw[2] * tjk;
        t3 += tw[3] * tjk;
      }
      own.W_orig.at(i, j) = own.W_orig.at(j, i) = t0;
      own.W_orig.at(i + 1, j) = own.W_orig.at(j, i + 1) = t1;
      own.W_orig.at(i + 2, j) = own.W_orig.at(j, i + 2) = t2;
      own.W_orig.at(i + 3, j) = own.W_orig.at(j, i + 3) = t3;
    }
    for (; i <= j; ++i) {
      double t = 0.0;
      for (arma::uword k = 0; k <= j; ++k) t += TW_.at(i, k) * own.T.at(j, k);
      own.W_orig.at(i, j) = own.W_orig.at(j, i) = t;
    }
  }
}

void MomentSums::block_gram(Exposure e, Block b, const ExposureCoupling& c,
                            const SamplerState& s, arma::mat& AstAs) {
  couple(e, c, s);
  const Side& own = side_[idx(e)];
  const arma::uword first = (b == Block::instruments) ? 1 + p_V_ : 1;
  const arma::uword last = (b == Block::instruments) ? own.n_u - 1 : p_V_;
  AstAs = own.W_orig.submat(first, first, last, last);
}

void MomentSums::block_rhs(Exposure e, Block b, const ExposureCoupling& c, const SamplerState& s,
                           double w_E, double w_Y, arma::vec& rhs) {
  couple(e, c, s);
  const Side& own = side_[idx(e)];
  const arma::rowvec& Pi = (e == Exposure::X) ? s.Pi_X : s.Pi_Z;
  const arma::rowvec& Alpha = (e == Exposure::X) ? s.Alpha_X : s.Alpha_Z;
  const arma::uword nu = own.n_u;
  const arma::uword first = (b == Block::instruments) ? 1 + p_V_ : 1;
  const arma::uword last = (b == Block::instruments) ? nu - 1 : p_V_;

  // The other block's fit, as coefficients over u (l_u) and over r (for t_E).
  std::fill(lu_.begin(), lu_.begin() + nu, 0.0);
  zero_form(l_);
  l_[own.exposure] = 1.0;
  if (b == Block::instruments) {
    for (arma::uword k = 0; k < p_V_; ++k) {
      lu_[1 + k] = Alpha[k];
      l_[1 + k] = -static_cast<double>(Alpha[k]);
    }
  } else {
    for (arma::uword k = 0; k < Pi.n_elem; ++k) {
      lu_[1 + p_V_ + k] = Pi[k];
      l_[own.pos[1 + p_V_ + k]] = -static_cast<double>(Pi[k]);
    }
  }
  for (arma::uword j = 0; j < nu; ++j) {
    double t = 0.0;
    for (arma::uword i = j; i < nu; ++i) t += own.T.at(i, j) * lu_[i];
    c_o_[j] = static_cast<double>(t);
  }
  working(l_, c_);  // t_E in working coordinates
  for (arma::uword k = 0; k < nu; ++k) {  // sum w_u s t_Y = h - W c_o
    double t = 0.0;
    for (arma::uword j = 0; j < nu; ++j) t += own.W.at(k, j) * c_o_[j];
    u_Y_[k] = own.h[k] - t;
  }

  // sum w_u (w_E t_E + w_Y s t_Y), then back to u = T w_u.
  arma::uword k = 0;
  for (; k + 4 <= nu; k += 4) {  // four rows of M2 at a time, each summed in order
    const arma::uword r0 = own.pos[k], r1 = own.pos[k + 1], r2 = own.pos[k + 2], r3 = own.pos[k + 3];
    double u0 = 0.0, u1 = 0.0, u2 = 0.0, u3 = 0.0;
    for (arma::uword j = 0; j < m_; ++j) {
      const double* M = M2_.colptr(j);
      const double cj = c_[j];
      u0 += M[r0] * cj;
      u1 += M[r1] * cj;
      u2 += M[r2] * cj;
      u3 += M[r3] * cj;
    }
    v_[k] = w_E * u0 + static_cast<double>(w_Y) * u_Y_[k];
    v_[k + 1] = w_E * u1 + static_cast<double>(w_Y) * u_Y_[k + 1];
    v_[k + 2] = w_E * u2 + static_cast<double>(w_Y) * u_Y_[k + 2];
    v_[k + 3] = w_E * u3 + static_cast<double>(w_Y) * u_Y_[k + 3];
  }
  for (; k < nu; ++k) {
    double u_E = 0.0;
    const arma::uword row = own.pos[k];
    for (arma::uword j = 0; j < m_; ++j) u_E += M2_.at(row, j) * c_[j];
    v_[k] = w_E * u_E + static_cast<double>(w_Y) * u_Y_[k];
  }
  rhs.set_size(last - first + 1);
  for (arma::uword k = first; k <= last; ++k) {
    double t = 0.0;
    for (arma::uword j = 0; j <= k; ++j) t += own.T.at(k, j) * v_[j];
    rhs[k - first] = static_cast<double>(t);
  }
}

double MomentSums::exposure_residual_squares(Exposure e, const SamplerState& s) {
  zero_form(l_);
  l_[side_[idx(e)].exposure] = 1.0;
  add_exposure_fit(l_, e, s, -1.0);
  working(l_, c_);
  return static_cast<double>(quadratic(c_));
}

void MomentSums::outcome_forms(const SamplerState& s) {
  outcome_key_.begin();
  outcome_key_.add(s.Pi_X);
  outcome_key_.add(s.Alpha_X);
  outcome_key_.add(s.Pi_Z);
  outcome_key_.add(s.Alpha_Z);
  if (outcome_key_.unchanged()) return;
  const Side& a = side_[0];
  const Side& b = side_[1];
  contract_x_fit(s);
  zero_form(l_);
  add_exposure_fit(l_, Exposure::Z, s, 1.0);
  working(l_, c_z_);
  const double c_x0 = c_x_[0], c_z0 = c_z_[0];

  // X = x_fit - c_x0 and Z = z_fit - c_z0, the centred fits.
  for (arma::uword k = 0; k < b.n_u; ++k) cZ_[k] = static_cast<double>(c_z_[b.pos[k]]);
  cZ_[0] = 0.0;

  const arma::uword Pa = a.P_u;
  gemv(false, Pa, b.n_u, T4_.memptr(), Pa, cZ_.data(), contracted_.data());  // sum pi(w_a) Z
  std::fill(g_.begin(), g_.end(), 0.0);
  for (arma::uword j = 0; j < a.n_u; ++j) {  // sum w_a X Z
    double t = 0.0;
    for (arma::uword k = 0; k < a.n_u; ++k) t += contracted_[pair_of(j, k, a.n_u)] * cX_[k];
    g_[a.pos[j]] = t;
  }
  for (arma::uword j = 1 + p_V_; j < b.n_u; ++j) {  // sum w_b X Z, on H
    double t = 0.0;
    for (arma::uword k = 0; k < b.n_u; ++k) t += X_pb_[pair_of(j, k, b.n_u)] * cZ_[k];
    g_[b.pos[j]] = t;
  }
  pair_products(cZ_.data(), b.n_u, pairs_.data());
  double S4 = 0.0;  // sum X^2 Z^2
  for (arma::uword p = 0; p < b.P_u; ++p) S4 += pairs_[p] * XX_pb_[p];
  S4_ = S4;
  gemv(false, M3y_.n_rows, M3y_.n_cols, M3y_.memptr(), M3y_.n_rows, cZ_.data(), M3y_s_.data());
  double g_y = 0.0;  // sum X Z y
  for (arma::uword k = 0; k < a.n_u; ++k) g_y += cX_[k] * M3y_s_[k];
  g_[pos_y_] = g_y;

  // x_fit o z_fit = c_x0 c_z0 + c_z0 X + c_x0 Z + X Z
  LVec& kappa = xz_form_.phi;
  kappa[0] = c_x0 * c_z0;
  for (arma::uword k = 1; k < m_; ++k) kappa[k] = c_z0 * c_x_[k] + c_x0 * c_z_[k];
  xz_form_.delta = 1.0;
  x_form_.phi = c_x_;
  z_form_.phi = c_z_;
  for (Form* f : {&x_form_, &z_form_, &xz_form_}) keep_product(*f);
  UtU_(0, 0) = static_cast<double>(inner(x_form_, x_form_));
  UtU_(0, 1) = UtU_(1, 0) = static_cast<double>(inner(x_form_, xz_form_));
  UtU_(1, 1) = static_cast<double>(inner(xz_form_, xz_form_));
  z_fit_squares_ = static_cast<double>(inner(z_form_, z_form_));
}

double MomentSums::z_fit_squares(const SamplerState& s) {
  outcome_forms(s);
  return z_fit_squares_;
}

arma::mat22 MomentSums::causal_design_gram(const SamplerState& s) {
  outcome_forms(s);
  return UtU_;
}

const MomentSums::Form& MomentSums::residual_form(const SamplerState& s, OutcomeTerms t) {
  outcome_forms(s);
  zero_form(l_);
  l_[pos_y_] = 1.0;
  if (t.mu) l_[0] = -static_cast<double>(s.mu);
  if (t.Alpha_Y) {
    for (arma::uword k = 0; k < p_V_; ++k) l_[1 + k] = -static_cast<double>(s.Alpha_Y[k]);
  }
  Form& r = r_form_;
  working(l_, r.phi);
  r.delta = 0.0;
  if (t.causal) {
    const double bx = s.Beta_X, bxz = s.Beta_XZ;
    for (arma::uword k = 0; k < m_; ++k) r.phi[k] -= bx * x_form_.phi[k] + bxz * xz_form_.phi[k];
    r.delta = -bxz;
  }
  if (t.Beta_Z) {
    const double bz = s.Beta_Z;
    for (arma::uword k = 0; k < m_; ++k) r.phi[k] -= bz * z_form_.phi[k];
  }
  return r;
}

double MomentSums::residual_sum(const SamplerState& s, OutcomeTerms t) {
  return static_cast<double>(inner(ones_form_, residual_form(s, t)));
}

void MomentSums::covariates_dot(const Form& f, double* out) {
  // sum w_k f over the constant and V, then V = T w on V's rows.
  for (arma::uword k = 0; k <= p_V_; ++k) {
    double u = 0.0;
    if (f.M2_phi.empty()) {
      for (arma::uword j = 0; j < m_; ++j) u += M2_.at(k, j) * f.phi[j];
    } else {
      u = f.M2_phi[k];
    }
    v_[k] = u + f.delta * g_[k];
  }
  for (arma::uword j = 0; j < p_V_; ++j) {
    double u = 0.0;
    for (arma::uword k = 0; k <= 1 + j; ++k) u += T_.at(1 + j, k) * v_[k];
    out[j] = static_cast<double>(u);
  }
}

void MomentSums::covariates_dot_residual(const SamplerState& s, OutcomeTerms t,
                                         arma::vec& out) {
  const Form& r = residual_form(s, t);
  out.set_size(p_V_);
  covariates_dot(r, out.memptr());
}

double MomentSums::z_fit_dot_residual(const SamplerState& s, OutcomeTerms t) {
  return static_cast<double>(inner(z_form_, residual_form(s, t)));
}

double MomentSums::residual_squares(const SamplerState& s, OutcomeTerms t) {
  const Form& r = residual_form(s, t);
  return static_cast<double>(inner(r, r));
}

arma::vec2 MomentSums::causal_design_dot_residual(const SamplerState& s, OutcomeTerms t) {
  const Form& r = residual_form(s, t);
  return arma::vec2{static_cast<double>(inner(x_form_, r)),
                    static_cast<double>(inner(xz_form_, r))};
}

void MomentSums::fitted_design_sums(const SamplerState& s, FittedSums& out) {
  outcome_forms(s);
  const Form* F[3] = {&z_form_, &x_form_, &xz_form_};
  out.VtF.set_size(p_V_, 3);
  for (int j = 0; j < 3; ++j) {
    out.sum(j) = static_cast<double>(inner(*F[j], ones_form_));
    for (int k = j; k < 3; ++k) {
      out.FtF(j, k) = out.FtF(k, j) = static_cast<double>(inner(*F[j], *F[k]));
    }
    covariates_dot(*F[j], out.VtF.colptr(j));
  }
  // F'y: the outcome residual with no term subtracted is y itself.
  const Form& y = residual_form(s, OutcomeTerms{false, false, false, false});
  for (int j = 0; j < 3; ++j) out.Fty(j) = static_cast<double>(inner(*F[j], y));
}
