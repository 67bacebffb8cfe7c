// Moments objects: the moments of a model's rows formed once, in one call
// over the raw columns on several threads, and chains run from them without
// the rows.
//
// Layout, as in moment_sums.h: r = (1, V, G, H, x, z, y), q = m - 1 columns
// after the constant. The rows are read in blocks of a fixed number of rows
// (a multiple of the chunk, from the dimensions only); each block's sums are
// formed on its own, and the block sums are added in the order of the blocks.
// The result is therefore the same, bit for bit, whatever the number of
// threads: the blocks depend on n and the dimensions only.
#include "veltro.h"
#include "chain_checks.h"
#include "kernels.h"
#include "moment_sums.h"
#include "chains.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

// Blocks of rows, the unit of work of a thread: at most 64 of them, whose
// sums take at most 64 MB, of at least 4 chunks each.
const arma::uword kMaxBlocks = 64;
const double kBlockBytes = 64.0 * 1024 * 1024;
const arma::uword kMinChunksPerBlock = 4;
// The size of a block's partial T4 above which the second pass splits T4's
// columns over the threads instead of the rows (see second_pass()).
const double kSlabBytes = 2.0 * 1024 * 1024;

// The data columns of r after the constant, in their order in r.
struct Columns {
  arma::uword n, p_G, p_H, p_V, q;
  std::vector<RawColumn> col;
  arma::uvec pos_a, pos_b;
  arma::uword pos_y;
  arma::uword na, nb, Pa, Pb, chunk, block;
};

// A block of columns of r (G, H or V), read in place: the columns of a
// double matrix, or the double or integer vectors of a list (the columns of
// a model frame, which are then never copied into a matrix). A block
// without a column takes the row count of the others.
struct Block {
  arma::uword n_rows = 0, n_cols = 0;
  bool rows_known = false;
  std::vector<RawColumn> col;
};

RawColumn real_column(const double* x) {
  RawColumn c;
  c.real = x;
  return c;
}

Block block_of(const arma::mat& M) {
  Block b;
  b.n_rows = M.n_rows;
  b.n_cols = M.n_cols;
  b.rows_known = M.n_cols > 0 || M.n_rows > 0;
  for (arma::uword k = 0; k < M.n_cols; ++k) b.col.push_back(real_column(M.colptr(k)));
  return b;
}

Block block_of(SEXP M, const char* name) {
  Block b;
  if (TYPEOF(M) == REALSXP && Rf_isMatrix(M)) {
    b.n_rows = static_cast<arma::uword>(Rf_nrows(M));
    b.n_cols = static_cast<arma::uword>(Rf_ncols(M));
    b.rows_known = true;
    const double* base = REAL(M);
    for (arma::uword k = 0; k < b.n_cols; ++k) b.col.push_back(real_column(base + k * b.n_rows));
    return b;
  }
  if (TYPEOF(M) != VECSXP) {
    Rcpp::stop("'%s' must be a double matrix or a list of numeric columns.", name);
  }
  b.n_cols = static_cast<arma::uword>(XLENGTH(M));
  for (arma::uword k = 0; k < b.n_cols; ++k) {
    SEXP v = VECTOR_ELT(M, static_cast<R_xlen_t>(k));
    if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) || Rf_isMatrix(v) || Rf_isFactor(v)) {
      Rcpp::stop("Column %d of '%s' is not a numeric vector.", static_cast<int>(k + 1), name);
    }
    const arma::uword len = static_cast<arma::uword>(XLENGTH(v));
    if (b.rows_known && len != b.n_rows) {
      Rcpp::stop("All inputs must have the same number of rows.");
    }
    b.n_rows = len;
    b.rows_known = true;
    RawColumn c;
    if (TYPEOF(v) == REALSXP) c.real = REAL(v); else c.integer = INTEGER(v);
    b.col.push_back(c);
  }
  return b;
}

// X, Z and Y are read in place, as columns of n_x, n_z and n_y values.
Columns columns_of(const double* X, arma::uword n_x, const double* Z, arma::uword n_z,
                   const double* Y, arma::uword n_y, const Block& G, const Block& H,
                   const Block& V) {
  const arma::uword n = n_x;
  if (n < 1) {
    Rcpp::stop("'X', 'Z' and 'Y' must be single columns with at least one row.");
  }
  if (n_z != n || n_y != n || G.n_rows != n || H.n_rows != n || (V.rows_known && V.n_rows != n)) {
    Rcpp::stop("All inputs must have the same number of rows.");
  }
  if (G.n_cols < 1 || H.n_cols < 1) {
    Rcpp::stop("'G' and 'H' must each have at least one column.");
  }
  Columns c;
  c.n = n;
  c.p_G = G.n_cols;
  c.p_H = H.n_cols;
  c.p_V = V.n_cols;
  c.q = c.p_V + c.p_G + c.p_H + 3;
  c.col.resize(c.q);
  const arma::uword pos_G = 1 + c.p_V, pos_H = pos_G + c.p_G, pos_x = pos_H + c.p_H;
  for (arma::uword k = 0; k < c.p_V; ++k) c.col[k] = V.col[k];
  for (arma::uword k = 0; k < c.p_G; ++k) c.col[pos_G - 1 + k] = G.col[k];
  for (arma::uword k = 0; k < c.p_H; ++k) c.col[pos_H - 1 + k] = H.col[k];
  c.col[pos_x - 1] = real_column(X);
  c.col[pos_x] = real_column(Z);
  c.col[pos_x + 1] = real_column(Y);
  c.pos_y = pos_x + 2;
  c.na = 1 + c.p_V + c.p_G;
  c.nb = 1 + c.p_V + c.p_H;
  c.pos_a.set_size(c.na);
  c.pos_b.set_size(c.nb);
  for (arma::uword k = 0; k <= c.p_V; ++k) c.pos_a(k) = c.pos_b(k) = k;
  for (arma::uword k = 0; k < c.p_G; ++k) c.pos_a(1 + c.p_V + k) = pos_G + k;
  for (arma::uword k = 0; k < c.p_H; ++k) c.pos_b(1 + c.p_V + k) = pos_H + k;
  c.Pa = c.na * (c.na + 1) / 2;
  c.Pb = c.nb * (c.nb + 1) / 2;
  c.chunk = moment_chunk_rows(n, c.q + 1, c.Pa, c.Pb);
  if (8.0 * double(c.Pa) * c.Pb > kSlabBytes) {
    // T4 split by columns (second_pass): longer chunks, so that each entry of
    // T4 is read and written once per more rows; the pairs of a chunk take
    // at most 8 MiB per thread.
    c.chunk = std::max<arma::uword>(c.chunk, std::min<arma::uword>({n, 4096, (1u << 20) / c.Pa}));
  }
  // At most kMaxBlocks blocks, and their sums within kBlockBytes: a block
  // size from the dimensions and n only, never from the number of threads.
  const double partial = 8.0 * ((c.q + 1.0) * (c.q + 1.0) + double(c.Pa) * c.Pb + double(c.na) * c.nb);
  const arma::uword max_blocks = std::max<arma::uword>(
      1, std::min<arma::uword>(kMaxBlocks, static_cast<arma::uword>(kBlockBytes / partial)));
  const arma::uword chunks = (n + c.chunk - 1) / c.chunk;
  c.block = c.chunk * std::max<arma::uword>(kMinChunksPerBlock, (chunks + max_blocks - 1) / max_blocks);
  return c;
}

// As R gives them: X, Z and Y numeric vectors or one-column matrices, G, H
// and V double matrices or lists of double or integer columns.
Columns columns_of(const Rcpp::NumericVector& X, const Rcpp::NumericVector& Z,
                   const Rcpp::NumericVector& Y, SEXP G, SEXP H, SEXP V) {
  return columns_of(X.begin(), X.size(), Z.begin(), Z.size(), Y.begin(), Y.size(), block_of(G, "G"),
                    block_of(H, "H"), block_of(V, "V"));
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs work(b, slot) for the blocks b = 0 .. n_blocks - 1 on 'threads'
// threads, each taking the next block not yet taken (slot: the thread's
// buffers), then add(b) for every block in the order of the blocks. This
// thread polls for an interrupt between its blocks; an interrupt or a failure
// stops the others before it is raised. R is touched by this thread only.
template <class Work, class Add>
void blocks_in_order(arma::uword n_blocks, int threads, Work work, Add add, InterruptClock& clock) {
  const arma::uword width =
      std::max<arma::uword>(1, std::min<arma::uword>(static_cast<arma::uword>(std::max(1, threads)),
                                                     n_blocks));
  std::atomic<arma::uword> next(0);
  std::atomic<bool> stop(false);
  std::vector<std::exception_ptr> failure(width);
  auto loop = [&](arma::uword slot) {
    try {
      while (!stop.load()) {
        const arma::uword b = next.fetch_add(1);
        if (b >= n_blocks) return;
        work(b, slot);
        if (slot == 0) clock.poll();
      }
    } catch (...) {
      failure[slot] = std::current_exception();
      stop.store(true);
    }
  };
  std::vector<std::thread> pool;
  for (arma::uword slot = 1; slot < width; ++slot) pool.emplace_back(loop, slot);
  loop(0);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& f : failure) {
    if (f) std::rethrow_exception(f);
  }
  for (arma::uword b = 0; b < n_blocks; ++b) add(b);
}

// Pass 1: the count, the first row, the means, the population covariance and
// the varying columns.
struct FirstPass {
  arma::vec first, mean;
  arma::mat S;
  std::vector<bool> varies;
  bool finite;
};

FirstPass first_pass(const Columns& c, int threads, InterruptClock& clock) {
  FirstPass out;
  const arma::uword q = c.q;
  out.first.set_size(q);
  for (arma::uword k = 0; k < q; ++k) out.first(k) = c.col[k].at(0);
  out.finite = out.first.is_finite();
  out.varies.assign(q, false);
  if (!out.finite) return out;
  const arma::uword width = static_cast<arma::uword>(std::max(1, threads));
  std::vector<WorkingRows> rows(width, WorkingRows(c.col, c.pos_a, c.pos_b, c.pos_y, c.chunk, true));
  const arma::uword n_blocks = (c.n + c.block - 1) / c.block;
  std::vector<std::vector<long double>> sum1(n_blocks);
  std::vector<arma::mat> C1(n_blocks);
  std::vector<std::vector<bool>> varies(n_blocks);
  std::vector<char> finite(n_blocks, 1);
  std::vector<long double> total1(q, 0.0L);
  arma::mat total(q, q, arma::fill::zeros);
  blocks_in_order(
      n_blocks, threads,
      [&](arma::uword b, arma::uword slot) {
        sum1[b].assign(q, 0.0L);
        C1[b].zeros(q, q);
        varies[b].assign(q, false);
        const arma::uword end = std::min(c.n, (b + 1) * c.block);
        for (arma::uword r0 = b * c.block; r0 < end; r0 += c.chunk) {
          const arma::uword k = std::min(c.chunk, end - r0);
          if (!rows[slot].add_shifted(r0, k, out.first, sum1[b], C1[b], varies[b])) {
            finite[b] = 0;
            return;
          }
        }
      },
      [&](arma::uword b) {
        if (!finite[b]) out.finite = false;
        for (arma::uword k = 0; k < q; ++k) {
          total1[k] += sum1[b][k];
          if (varies[b][k]) out.varies[k] = true;
        }
        total += C1[b];
      },
      clock);
  const double nd = static_cast<double>(c.n);
  arma::vec d(q);
  out.mean.set_size(q);
  for (arma::uword k = 0; k < q; ++k) {
    d(k) = static_cast<double>(total1[k] / nd);
    out.mean(k) = out.varies[k] ? static_cast<double>(out.first(k) + total1[k] / nd) : out.first(k);
  }
  out.S = total / nd - d * d.t();
  out.S = arma::symmatu(out.S);
  return out;
}

// Pass 2: the tensors of the working rows in the basis r = T w.
//
// With few instruments the blocks of rows are the unit of work, each block
// summing its own partial tensors. When a partial T4 is large (more than
// kSlabBytes: about 30 instruments per exposure and more) there would be
// too few blocks for the threads, and their partials would take as much
// memory again as T4 per block; then T4's columns are split over the threads
// instead, each thread summing its slab of columns over all the rows in
// their order (and the first slab M2 and M3y too), with no memory beyond
// T4. Each entry is then summed as with one block of rows, whatever the
// split, so the result is the same bit for bit for any number of threads.
void second_pass(const Columns& c, const arma::mat& T, int threads, InterruptClock& clock,
                 arma::mat& M2, arma::mat& T4, arma::mat& M3y) {
  const arma::uword q = c.q, m = q + 1;
  const arma::vec mean = T.submat(1, 0, q, 0);
  arma::mat Linv;
  if (!arma::inv(Linv, arma::trimatl(arma::mat(T.submat(1, 1, q, q))))) {
    Rcpp::stop("The working transform of the moments cannot be inverted.");
  }
  const arma::mat LinvT = Linv.t();
  const arma::uword width = static_cast<arma::uword>(std::max(1, threads));
  std::vector<WorkingRows> rows(width, WorkingRows(c.col, c.pos_a, c.pos_b, c.pos_y, c.chunk, true));
  M2.zeros(m, m);
  T4.zeros(c.Pa, c.Pb);
  M3y.zeros(c.na, c.nb);
  if (8.0 * double(c.Pa) * c.Pb > kSlabBytes) {
    // Slabs of whole groups of 4 columns, as even as they can be.
    const arma::uword groups = (c.Pb + 3) / 4;
    const arma::uword n_slabs = std::max<arma::uword>(1, std::min<arma::uword>(width, groups));
    std::atomic<bool> halt(false);
    blocks_in_order(
        n_slabs, threads,
        [&](arma::uword s, arma::uword slot) {
          const arma::uword from = std::min(c.Pb, 4 * (groups * s / n_slabs));
          const arma::uword to = std::min(c.Pb, 4 * (groups * (s + 1) / n_slabs));
          if (from >= to) return;
          for (arma::uword r0 = 0; r0 < c.n; r0 += c.chunk) {
            if (halt.load()) return;
            if (slot == 0) {
              try {
                clock.poll();
              } catch (...) {
                halt.store(true);
                throw;
              }
            }
            const arma::uword k = std::min(c.chunk, c.n - r0);
            rows[slot].add_working_columns(r0, k, mean, LinvT, from, to, s == 0 ? &M2 : nullptr, T4,
                                           s == 0 ? &M3y : nullptr);
          }
        },
        [&](arma::uword) {}, clock);
    return;
  }
  const arma::uword n_blocks = (c.n + c.block - 1) / c.block;
  std::vector<arma::mat> pM2(n_blocks), pT4(n_blocks), pM3y(n_blocks);
  blocks_in_order(
      n_blocks, threads,
      [&](arma::uword b, arma::uword slot) {
        pM2[b].zeros(m, m);
        pT4[b].zeros(c.Pa, c.Pb);
        pM3y[b].zeros(c.na, c.nb);
        const arma::uword end = std::min(c.n, (b + 1) * c.block);
        for (arma::uword r0 = b * c.block; r0 < end; r0 += c.chunk) {
          const arma::uword k = std::min(c.chunk, end - r0);
          rows[slot].add_working(r0, k, mean, LinvT, pM2[b], pT4[b], pM3y[b]);
        }
      },
      [&](arma::uword b) {
        M2 += pM2[b];
        T4 += pT4[b];
        M3y += pM3y[b];
        pM2[b].reset();
        pT4[b].reset();
        pM3y[b].reset();
      },
      clock);
}

Rcpp::LogicalVector as_logical(const std::vector<bool>& v) {
  Rcpp::LogicalVector out(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) out[k] = v[k];
  return out;
}

std::vector<bool> as_flags(const Rcpp::LogicalVector& v) {
  std::vector<bool> out(v.size());
  for (R_xlen_t k = 0; k < v.size(); ++k) out[k] = (v[k] == TRUE);
  return out;
}

std::string thousands(arma::uword n) {
  std::string s = std::to_string(n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(i, ",");
  return s;
}

// Index of the pair (j, k), j <= k, among the pairs of nd entries, the pairs
// (0, .) first (as in moment_sums.cpp).
inline arma::uword pair_at(arma::uword j, arma::uword k, arma::uword nd) {
  if (j > k) std::swap(j, k);
  return j * nd - j * (j - 1) / 2 + (k - j);
}

// The matrix K with pi(A u) = K pi(u) for the pairs of u (nd entries).
arma::mat pair_map(const arma::mat& A) {
  const arma::uword nd = A.n_rows, P = nd * (nd + 1) / 2;
  arma::mat K(P, P, arma::fill::zeros);
  for (arma::uword i = 0; i < nd; ++i) {
    for (arma::uword j = i; j < nd; ++j) {
      const arma::uword row = pair_at(i, j, nd);
      // (A u)_i (A u)_j = sum_{k,l} A_ik A_jl u_k u_l
      for (arma::uword k = 0; k < nd; ++k) {
        for (arma::uword l = 0; l < nd; ++l) {
          K(row, pair_at(k, l, nd)) += A(i, k) * A(j, l);
        }
      }
    }
  }
  return K;
}

// The symmetric weights of a linear form's square: pi2(c)'pi(w) = (c'w)^2.
std::vector<double> squared_form(const std::vector<long double>& c) {
  const arma::uword nd = c.size();
  std::vector<double> out(nd * (nd + 1) / 2);
  for (arma::uword j = 0, p = 0; j < nd; ++j) {
    out[p++] = static_cast<double>(c[j] * c[j]);
    for (arma::uword k = j + 1; k < nd; ++k) out[p++] = static_cast<double>(2.0L * c[j] * c[k]);
  }
  return out;
}

// The population variance of a column of r from its scale in T: zero for a
// constant column (its working coordinate is zero in every row).
double column_variance(const MomentTensors& t, arma::uword pos) {
  if (!(t.M2(pos, pos) > 0.0)) return 0.0;
  return t.T(pos, pos) * t.T(pos, pos);
}

}  // namespace

bool moment_tensors_of_rows(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                            const Design& data, int threads, InterruptClock& clock,
                            MomentTensors& out) {
  const Columns c = columns_of(X.memptr(), X.n_elem, Z.memptr(), Z.n_elem, Y.memptr(), Y.n_elem,
                               block_of(data.G), block_of(data.H), block_of(data.V));
  const FirstPass f = first_pass(c, threads, clock);
  if (!(f.finite && f.mean.is_finite() && f.S.is_finite())) return false;
  arma::mat Linv;
  if (!working_transform(f.mean, f.S, f.varies, c.p_V, c.p_G, c.p_H, out.T, Linv)) return false;
  second_pass(c, out.T, threads, clock, out.M2, out.T4, out.M3y);
  if (!(out.M2.is_finite() && out.T4.is_finite() && out.M3y.is_finite())) return false;
  out.n = c.n;
  out.p_G = c.p_G;
  out.p_H = c.p_H;
  out.p_V = c.p_V;
  return true;
}


// [[Rcpp::export]]
Rcpp::List veltro_moments_first_pass(Rcpp::NumericVector X, Rcpp::NumericVector Z,
                                     Rcpp::NumericVector Y, SEXP G, SEXP H, SEXP V,
                                     int threads) {
  const Columns c = columns_of(X, Z, Y, G, H, V);
  InterruptClock clock;
  const FirstPass f = first_pass(c, threads, clock);
  if (!f.finite) Rcpp::stop("The data have a missing or infinite value.");
  return Rcpp::List::create(Rcpp::Named("n") = static_cast<double>(c.n),
                            Rcpp::Named("first") = Rcpp::wrap(f.first),
                            Rcpp::Named("mean") = Rcpp::wrap(f.mean),
                            Rcpp::Named("S") = Rcpp::wrap(f.S),
                            Rcpp::Named("varies") = as_logical(f.varies));
}

// [[Rcpp::export]]
SEXP veltro_moments_basis(const arma::vec& mean, const arma::mat& S, Rcpp::LogicalVector varies,
                          int p_V, int p_G, int p_H) {
  arma::mat T, Linv;
  if (!mean.is_finite() || !S.is_finite() ||
      !working_transform(mean, S, as_flags(varies), p_V, p_G, p_H, T, Linv)) {
    return R_NilValue;
  }
  return Rcpp::wrap(T);
}

// [[Rcpp::export]]
Rcpp::List veltro_moments_second_pass(Rcpp::NumericVector X, Rcpp::NumericVector Z,
                                      Rcpp::NumericVector Y, SEXP G, SEXP H, SEXP V,
                                      const arma::mat& T, int threads) {
  const Columns c = columns_of(X, Z, Y, G, H, V);
  if (T.n_rows != c.q + 1 || T.n_cols != c.q + 1) Rcpp::stop("'T' does not fit the columns.");
  InterruptClock clock;
  arma::mat M2, T4, M3y;
  second_pass(c, T, threads, clock, M2, T4, M3y);
  return Rcpp::List::create(Rcpp::Named("M2") = M2, Rcpp::Named("T4") = T4,
                            Rcpp::Named("M3y") = M3y);
}

// Both passes over the raw columns: the first-pass statistics and, when the
// columns can be whitened, the transform and the tensors.
// [[Rcpp::export]]
Rcpp::List veltro_moments_rows(Rcpp::NumericVector X, Rcpp::NumericVector Z,
                               Rcpp::NumericVector Y, SEXP G, SEXP H, SEXP V,
                               int threads, bool verbose) {
  const Columns c = columns_of(X, Z, Y, G, H, V);
  InterruptClock clock;
  const double t0 = seconds();
  if (verbose) {
    Rcpp::Rcout << "Forming moments of " << thousands(c.n) << " rows on " << std::max(1, threads)
                << " thread" << (threads > 1 ? "s" : "") << " ...\n";
    R_FlushConsole();
  }
  const FirstPass f = first_pass(c, threads, clock);
  if (!f.finite) Rcpp::stop("The data have a missing or infinite value.");
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("n") = static_cast<double>(c.n), Rcpp::Named("first") = Rcpp::wrap(f.first),
      Rcpp::Named("mean") = Rcpp::wrap(f.mean), Rcpp::Named("S") = Rcpp::wrap(f.S),
      Rcpp::Named("varies") = as_logical(f.varies), Rcpp::Named("T") = R_NilValue,
      Rcpp::Named("M2") = R_NilValue, Rcpp::Named("T4") = R_NilValue,
      Rcpp::Named("M3y") = R_NilValue);
  arma::mat T, Linv;
  // Moments that overflow are refused in R, naming the column; they have no
  // basis (as in veltro_moments_basis()).
  if (f.mean.is_finite() && f.S.is_finite() &&
      working_transform(f.mean, f.S, f.varies, c.p_V, c.p_G, c.p_H, T, Linv)) {
    arma::mat M2, T4, M3y;
    second_pass(c, T, threads, clock, M2, T4, M3y);
    out["T"] = T;
    out["M2"] = M2;
    out["T4"] = T4;
    out["M3y"] = M3y;
  }
  if (verbose) {
    Rcpp::Rcout << "Moments formed in " << std::to_string(seconds() - t0).substr(0, 5) << " s.\n";
    R_FlushConsole();
  }
  return out;
}

// The tensors of the same rows in the basis T_new instead of T_old: with
// w_new = A w_old, A = T_new^-1 T_old, M2 -> A M2 A', T4 -> K_a T4 K_b' (K the
// maps of the pairs), and M3y -> A_a (alpha M3y + beta sum a b') A_b', where
// y_new = alpha y_old + beta is the only coordinate of y.
// [[Rcpp::export]]
Rcpp::List veltro_moments_rebase(const arma::mat& M2, const arma::mat& T4, const arma::mat& M3y,
                                 const arma::mat& T_old, const arma::mat& T_new, int p_V, int p_G,
                                 int p_H) {
  const arma::uword m = T_old.n_rows;
  arma::mat A;
  if (!arma::solve(A, arma::trimatl(T_new), T_old)) {
    Rcpp::stop("The basis of the moments cannot be changed.");
  }
  const arma::uword na = 1 + p_V + p_G, nb = 1 + p_V + p_H;
  arma::uvec pa(na), pb(nb);
  for (arma::uword k = 0; k <= static_cast<arma::uword>(p_V); ++k) pa(k) = pb(k) = k;
  for (int k = 0; k < p_G; ++k) pa(1 + p_V + k) = 1 + p_V + k;
  for (int k = 0; k < p_H; ++k) pb(1 + p_V + k) = 1 + p_V + p_G + k;
  const arma::mat Aa = A(pa, pa), Ab = A(pb, pb);
  const arma::mat Ka = pair_map(Aa), Kb = pair_map(Ab);
  const arma::uword py = m - 1;
  const double alpha = A(py, py), beta = A(py, 0);
  // sum a b': the (0, .) pairs of a against the (0, .) pairs of b.
  const arma::mat ab = T4.submat(0, 0, na - 1, nb - 1);
  arma::mat M2n = A * M2 * A.t();
  M2n = 0.5 * (M2n + M2n.t());
  return Rcpp::List::create(Rcpp::Named("M2") = M2n, Rcpp::Named("T4") = Ka * T4 * Kb.t(),
                            Rcpp::Named("M3y") = Aa * (alpha * M3y + beta * ab) * Ab.t());
}

TensorConstants constants_of_tensors(const MomentTensors& t, double ridge, IndicatorUpdate update) {
  TensorConstants setup{RunConstants(), 0.0, 0.0, 0.0};
  RunConstants& fixed = setup.fixed;
  fixed.n = static_cast<int>(t.n);
  fixed.p_G = static_cast<int>(t.p_G);
  fixed.p_H = static_cast<int>(t.p_H);
  fixed.p_V = static_cast<int>(t.p_V);
  fixed.indicator_update = update;
  const arma::uword m = 4 + t.p_G + t.p_H + t.p_V;
  const arma::uword na = 1 + t.p_V + t.p_G, nb = 1 + t.p_V + t.p_H;
  const arma::uword pos_G = 1 + t.p_V, pos_H = pos_G + t.p_G, pos_x = pos_H + t.p_H;
  const arma::uword pos_z = pos_x + 1, pos_y = pos_x + 2;

  // The cross-products of the columns, T M2 T', exactly symmetric.
  arma::mat M2o(m, m);
  {
    const arma::mat TM = t.T * t.M2;
    for (arma::uword j = 0; j < m; ++j) {
      for (arma::uword i = 0; i <= j; ++i) {
        long double v = 0.0L;
        for (arma::uword k = 0; k <= j; ++k) v += static_cast<long double>(TM(i, k)) * t.T(j, k);
        M2o(i, j) = M2o(j, i) = static_cast<double>(v);
      }
    }
  }
  const arma::uvec iV = arma::regspace<arma::uvec>(1, t.p_V);
  const arma::uvec iG = arma::regspace<arma::uvec>(pos_G, pos_G + t.p_G - 1);
  const arma::uvec iH = arma::regspace<arma::uvec>(pos_H, pos_H + t.p_H - 1);
  fixed.GtG = M2o(iG, iG);
  fixed.VtV = M2o(iV, iV);
  fixed.HtH = M2o(iH, iH);

  fixed.y_sum = M2o(0, pos_y);
  fixed.V_sum = M2o(iV, arma::uvec{0});
  fixed.Vty = M2o(iV, arma::uvec{pos_y});

  fixed.K = InvertPrecision(fixed.VtV + ridge * arma::eye(fixed.p_V, fixed.p_V), "V'V");

  setup.var_x = column_variance(t, pos_x);
  setup.var_z = column_variance(t, pos_z);
  setup.var_y = column_variance(t, pos_y);

  // Prior scales from the first-stage ridge fits of each exposure on its
  // instruments and the covariates: the fit W c as a linear form of the
  // working rows, its square summed through M2 and the square of the product
  // of both fits through T4.
  {
    auto fit_form = [&](const arma::uvec& inst, arma::uword exposure) {
      const arma::uvec W = arma::join_cols(inst, iV);
      arma::mat WtW = M2o(W, W);
      WtW.diag() += ridge;
      const arma::vec Wt = M2o(W, arma::uvec{exposure});
      const arma::vec c = arma::solve(WtW, Wt);
      std::vector<long double> l(m, 0.0L), cw(m, 0.0L);
      for (arma::uword k = 0; k < W.n_elem; ++k) l[W(k)] = c(k);
      for (arma::uword i = 0; i < m; ++i) {
        if (l[i] == 0.0L) continue;
        for (arma::uword j = 0; j <= i; ++j) cw[j] += static_cast<long double>(t.T(i, j)) * l[i];
      }
      return cw;
    };
    const std::vector<long double> cx = fit_form(iG, pos_x), cz = fit_form(iH, pos_z);
    auto square = [&](const std::vector<long double>& c) {
      long double v = 0.0L;
      for (arma::uword i = 0; i < m; ++i) {
        for (arma::uword j = 0; j < m; ++j) v += c[i] * t.M2(i, j) * c[j];
      }
      return static_cast<double>(v);
    };
    std::vector<long double> ca(na), cb(nb);
    for (arma::uword k = 0; k < na; ++k) ca[k] = cx[k < 1 + t.p_V ? k : pos_G + (k - 1 - t.p_V)];
    for (arma::uword k = 0; k < nb; ++k) cb[k] = cz[k < 1 + t.p_V ? k : pos_H + (k - 1 - t.p_V)];
    const std::vector<double> qa = squared_form(ca), qb = squared_form(cb);
    long double xz = 0.0L;
    for (arma::uword j = 0; j < qb.size(); ++j) {
      long double col = 0.0L;
      for (arma::uword i = 0; i < qa.size(); ++i) col += static_cast<long double>(qa[i]) * t.T4(i, j);
      xz += col * qb[j];
    }
    fixed.d_X = square(cx) + ridge;
    fixed.d_XZ = static_cast<double>(xz) + ridge;
    fixed.d_Z = square(cz) + ridge;
  }

  return setup;
}

namespace {

// What the chains of one call on a moments object share, formed before any
// random number: the run, the quantities fixed for the run, the starting
// variances and the sums provider.
struct MomentsSetup {
  RunLength run;
  RunConstants fixed;
  double var_x, var_z, var_y;
  MomentSums sums;
};

MomentsSetup moments_setup(Rcpp::List moments, int n_iter, int burn_in, int thin,
                           const PriorSettings& prior, IndicatorUpdate update) {
  for (const char* name : {"n", "p_G", "p_H", "p_V", "T", "M2", "T4", "M3y"}) {
    if (!moments.containsElementNamed(name)) {
      Rcpp::stop("'moments' must hold n, p_G, p_H, p_V, T, M2, T4 and M3y.");
    }
  }
  MomentTensors t;
  const double n_d = Rcpp::as<double>(moments["n"]);
  const int p_G = Rcpp::as<int>(moments["p_G"]), p_H = Rcpp::as<int>(moments["p_H"]),
            p_V = Rcpp::as<int>(moments["p_V"]);
  if (!(n_d >= 2.0) || n_d > 2147483647.0) {
    Rcpp::stop("'moments' must hold the moments of n >= 2 rows.");
  }
  if (p_H < 1 || p_V < 1 || p_G < 1) {
    Rcpp::stop("'G', 'H' and 'V' must each have at least one column.");
  }
  t.n = static_cast<arma::uword>(n_d);
  t.p_G = p_G;
  t.p_H = p_H;
  t.p_V = p_V;
  t.T = Rcpp::as<arma::mat>(moments["T"]);
  t.M2 = Rcpp::as<arma::mat>(moments["M2"]);
  t.T4 = Rcpp::as<arma::mat>(moments["T4"]);
  t.M3y = Rcpp::as<arma::mat>(moments["M3y"]);
  const arma::uword m = 4 + t.p_G + t.p_H + t.p_V;
  const arma::uword na = 1 + t.p_V + t.p_G, nb = 1 + t.p_V + t.p_H;
  if (t.T.n_rows != m || t.T.n_cols != m || t.M2.n_rows != m || t.M2.n_cols != m ||
      t.T4.n_rows != na * (na + 1) / 2 || t.T4.n_cols != nb * (nb + 1) / 2 ||
      t.M3y.n_rows != na || t.M3y.n_cols != nb) {
    Rcpp::stop("The tensors of 'moments' do not fit its dimensions.");
  }
  if (!(t.T.is_finite() && t.M2.is_finite() && t.T4.is_finite() && t.M3y.is_finite())) {
    Rcpp::stop("The tensors of 'moments' must be finite.");
  }
  check_run_and_prior(n_iter, burn_in, thin, prior);
  TensorConstants c = constants_of_tensors(t, prior.ridge, update);
  MomentsSetup setup{RunLength{n_iter, burn_in, thin}, std::move(c.fixed), c.var_x, c.var_z, c.var_y,
                     MomentSums()};
  setup.sums.adopt(t);
  return setup;
}

}  // namespace

// One chain from a moments object in the sampler's layout: the same checks,
// random numbers, messages and result list as the moments path of
// veltro_gibbs() on the rows the moments were formed from.
// [[Rcpp::export]]
Rcpp::List veltro_gibbs_moments(Rcpp::List moments, int n_iter, int burn_in, int thin,
                                double a_sigma, double b_sigma, double a_rho, double b_rho,
                                double nu1, double g_pi_x, double g_alpha, double g_pi_z,
                                double g_beta, double g_xz, double ridge, int gamma_init,
                                double init_sd, bool verbose, bool keep_first_stage) {
  const PriorSettings prior = prior_settings(a_sigma, b_sigma, a_rho, b_rho, nu1,
                                             g_pi_x, g_alpha, g_pi_z, g_beta, g_xz, ridge);
  const CallControls controls;
  MomentsSetup setup = moments_setup(moments, n_iter, burn_in, thin, prior, controls.update);
  const RunConstants& fixed = setup.fixed;
  SamplerState s;
  set_initial_state(s, fixed, setup.var_x, setup.var_z, setup.var_y, gamma_init, init_sd);
  DrawStore store = make_draw_store(setup.run, keep_first_stage, fixed.p_G, fixed.p_H, fixed.p_V);
  InterruptClock clock;
  return run_and_collect(s, fixed, setup.sums, prior, setup.run, verbose, controls, store, clock,
                         "moments");
}

// The chains of veltro_gibbs_moments() for several starts at once, on up to
// 'threads' threads, as veltro_gibbs_chains() runs those of veltro_gibbs():
// chain k with gamma_init[k] on the stream seeds[[k]] (chains.h), never on
// R's generator, or with 'seeds' NULL one chain on R's generator; 'prior'
// and 'controls' as there (the path of 'controls' is not read: the chains
// run on the moments). Returns the list of the chains' result lists.
// [[Rcpp::export(rng = false)]]
Rcpp::List veltro_gibbs_moments_chains(Rcpp::List moments, int n_iter, int burn_in, int thin,
                                       Rcpp::List prior_list, Rcpp::IntegerVector gamma_init,
                                       double init_sd, bool verbose, bool keep_first_stage,
                                       SEXP seeds, int threads, Rcpp::List control_list) {
  const PriorSettings prior = prior_settings(prior_list);
  const CallControls controls = call_controls(control_list);
  const std::vector<ChainStart> starts = chain_starts(gamma_init, seeds);
  threads = checked_threads(threads);
  std::unique_ptr<Rcpp::RNGScope> generator(starts[0].own_stream ? nullptr : new Rcpp::RNGScope());
  MomentsSetup setup = moments_setup(moments, n_iter, burn_in, thin, prior, controls.update);
  return run_chains_on_threads<MomentSums>(setup.fixed, setup.var_x, setup.var_z, setup.var_y,
                                           init_sd, starts, copies_of(setup.sums), prior,
                                           setup.run, verbose, keep_first_stage, threads,
                                           "moments", controls);
}
