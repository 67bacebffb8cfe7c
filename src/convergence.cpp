// The heavy parts of the convergence diagnostics of a fit: normal scores of
// the ranks of the split draws, and of their distances to the median, from
// one sort; and the chains' mean autocovariances by FFT. R's side
// (R/convergence.R) does the rest.
//
// The methods are published ones: the rank normalisation and folding of
// Vehtari, Gelman, Simpson, Carpenter and Buerkner (2021, Bayesian Analysis
// 16, section 4), with Blom's (1958) offset of 3/8 in the normal scores
// qnorm((r - 3/8) / (S + 1/4)); the autocovariances by the Wiener-Khinchin
// relation (the inverse transform of the power spectrum of the zero-padded
// series), with the radix-2 FFT of Cooley and Tukey (1965), two real series
// as the real and imaginary parts of one complex transform (Press et al.,
// Numerical Recipes, section 12.3).
#include <Rcpp.h>
#include <Rmath.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Writes to z[order[k]] the normal score of the rank of the k-th of the S
// sorted values: qnorm((r - 3/8) / den), tied values sharing their average
// rank. 'table' holds the scores of the ranks 1..S.
void scores_of_sorted(const std::vector<double>& sorted, const std::vector<int>& order,
                      const std::vector<double>& table, double den, double* z) {
  const int S = static_cast<int>(sorted.size());
  int i = 0;
  while (i < S) {
    int j = i;
    while (j + 1 < S && sorted[j + 1] == sorted[i]) ++j;
    double score;
    if (j == i) {
      score = table[i];
    } else if ((i + j) % 2 == 0) {
      score = table[(i + j) / 2];
    } else {
      const double rank = (i + j + 2) / 2.0;
      score = R::qnorm5((rank - 3.0 / 8.0) / den, 0.0, 1.0, 1, 0);
    }
    for (int k = i; k <= j; ++k) z[order[k]] = score;
    i = j + 1;
  }
}

}  // namespace

namespace {

// The normal scores of the ranks 1..S: S is even, and the scores of the
// ranks r and S + 1 - r are opposite.
std::vector<double> rank_scores(int S, double den) {
  std::vector<double> table(S);
  const int half = S / 2;
  for (int r = 1; r <= S - half; ++r) table[r - 1] = R::qnorm5((r - 3.0 / 8.0) / den, 0.0, 1.0, 1, 0);
  for (int r = S - half + 1; r <= S; ++r) table[r - 1] = -table[S - r];
  return table;
}

// The places of the S values x (none missing) in increasing order: a radix
// sort, a byte at a time, of keys whose unsigned order is the values' order
// (-0 next to 0, which compare equal).
std::vector<int> sort_order(const double* x, int S) {
  std::vector<std::uint64_t> key(S), key_next(S);
  std::vector<int> order(S), order_next(S);
  for (int i = 0; i < S; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    key[i] = (bits >> 63) ? ~bits : (bits | (std::uint64_t(1) << 63));
    order[i] = i;
  }
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {0};
    for (int i = 0; i < S; ++i) ++count[((key[i] >> shift) & 0xFF) + 1];
    if (count[((key[0] >> shift) & 0xFF) + 1] == static_cast<std::size_t>(S)) continue;
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (int i = 0; i < S; ++i) {
      const std::size_t at = count[(key[i] >> shift) & 0xFF]++;
      key_next[at] = key[i];
      order_next[at] = order[i];
    }
    key.swap(key_next);
    order.swap(order_next);
  }
  return order;
}

}  // namespace

// For the split draws s (no missing value, an even count): 'sorted', the
// values sorted; 'order', their places in s (from 0); 'table', the normal
// scores qnorm((r - 3/8) / (S + 1/4)) of the ranks r = 1..S; and 'z', the
// normal scores of the values' ranks in the shape of s, NULL when every
// value is the same.
// [[Rcpp::export]]
Rcpp::List veltro_normal_scores(Rcpp::NumericVector s) {
  const int S = s.size();
  std::vector<int> order = sort_order(s.begin(), S);
  std::vector<double> sorted(S);
  for (int i = 0; i < S; ++i) sorted[i] = s[order[i]];
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("sorted") = Rcpp::NumericVector(sorted.begin(), sorted.end()),
                                      Rcpp::Named("order") = Rcpp::IntegerVector(order.begin(), order.end()),
                                      Rcpp::Named("table") = R_NilValue, Rcpp::Named("z") = R_NilValue);
  if (S == 0 || sorted[0] == sorted[S - 1]) return out;
  const double den = S - 2 * (3.0 / 8.0) + 1;
  const std::vector<double> table = rank_scores(S, den);
  Rcpp::NumericVector z(S);
  z.attr("dim") = s.attr("dim");
  scores_of_sorted(sorted, order, table, den, z.begin());
  out["table"] = Rcpp::NumericVector(table.begin(), table.end());
  out["z"] = z;
  return out;
}

// The normal scores of the ranks of |s - med| from the values of s sorted
// and their places in s, and the scores of the ranks 1..S, as
// veltro_normal_scores() gives them, in the shape 'dim'; NULL when every distance is the same. The distances are sorted by
// merging the values below the median, reversed, with those above it.
// [[Rcpp::export]]
SEXP veltro_folded_scores(Rcpp::NumericVector sorted, Rcpp::IntegerVector order, Rcpp::NumericVector table,
                          double med, Rcpp::IntegerVector dim) {
  const int S = sorted.size();
  const int below = static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), med) - sorted.begin());
  std::vector<double> distance(S);
  std::vector<int> distance_order(S);
  int a = below - 1, b = below, k = 0;
  while (a >= 0 || b < S) {
    if (b >= S || (a >= 0 && std::fabs(sorted[a] - med) <= std::fabs(sorted[b] - med))) {
      distance[k] = std::fabs(sorted[a] - med);
      distance_order[k++] = order[a--];
    } else {
      distance[k] = std::fabs(sorted[b] - med);
      distance_order[k++] = order[b++];
    }
  }
  if (S == 0 || distance[0] == distance[S - 1]) return R_NilValue;
  const double den = S - 2 * (3.0 / 8.0) + 1;
  Rcpp::NumericVector folded(S);
  folded.attr("dim") = dim;
  scores_of_sorted(distance, distance_order, std::vector<double>(table.begin(), table.end()), den,
                   folded.begin());
  return folded;
}

namespace {

// In-place FFT, radix 2, of the L = 2^k points (re, im): forward with the
// twiddles (c, s)[j] = (cos, -sin)(2 pi j / L), j < L / 2, and unscaled
// backward with 'inverse'.
void fft_radix2(std::vector<double>& re, std::vector<double>& im, const std::vector<double>& c,
                const std::vector<double>& s, bool inverse) {
  const int L = static_cast<int>(re.size());
  for (int i = 1, j = 0; i < L; ++i) {
    int bit = L >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const double sign = inverse ? -1.0 : 1.0;
  for (int len = 2; len <= L; len <<= 1) {
    const int half = len / 2, step = L / len;
    for (int i = 0; i < L; i += len) {
      for (int k = 0; k < half; ++k) {
        const double wr = c[k * step], wi = sign * s[k * step];
        const int p = i + k, q = p + half;
        const double tr = wr * re[q] - wi * im[q];
        const double ti = wr * im[q] + wi * re[q];
        re[q] = re[p] - tr;
        im[q] = im[p] - ti;
        re[p] += tr;
        im[p] += ti;
      }
    }
  }
}

}  // namespace

// For each matrix of 'blocks' (N rows, an even number of columns), the
// autocovariances at lags 0..N-1 of its columns, each about its own mean,
// averaged over the columns: a column of the N x blocks matrix 'acov', with
// the columns' means in 'means'. The columns are zero-padded to the length L
// (a power of 2, at least 2N - 1), so that the FFT's circular correlations
// are the linear ones; two real columns go as the real and imaginary parts
// of one complex transform, their power spectra adding up to
// (|F(k)|^2 + |F(-k)|^2) / 2.
// [[Rcpp::export]]
Rcpp::List veltro_mean_autocovariances(Rcpp::List blocks, int L) {
  const int nb = blocks.size();
  Rcpp::List means(nb);
  int N = 0;
  for (int b = 0; b < nb; ++b) N = Rcpp::NumericMatrix(Rcpp::as<SEXP>(blocks[b])).nrow();
  if (L < 2 * N - 1 || (L & (L - 1)) != 0) Rcpp::stop("the FFT's length must be a power of 2 of at least 2N - 1");
  std::vector<double> c(L / 2), s(L / 2);
  for (int j = 0; j < L / 2; ++j) {
    const double angle = 2.0 * M_PI * j / L;
    c[j] = std::cos(angle);
    s[j] = -std::sin(angle);
  }
  Rcpp::NumericMatrix acov(N, nb);
  std::vector<double> re(L), im(L), spectrum(L);
  for (int b = 0; b < nb; ++b) {
    Rcpp::NumericMatrix x(Rcpp::as<SEXP>(blocks[b]));
    const int K = x.ncol();
    Rcpp::NumericVector mu(K);
    for (int col = 0; col < K; ++col) {
      long double sum = 0;
      for (int t = 0; t < N; ++t) sum += x(t, col);
      mu[col] = static_cast<double>(sum / N);
    }
    means[b] = mu;
    std::fill(spectrum.begin(), spectrum.end(), 0.0);
    for (int col = 0; col + 1 < K; col += 2) {
      std::fill(re.begin(), re.end(), 0.0);
      std::fill(im.begin(), im.end(), 0.0);
      for (int t = 0; t < N; ++t) {
        re[t] = x(t, col) - mu[col];
        im[t] = x(t, col + 1) - mu[col + 1];
      }
      fft_radix2(re, im, c, s, false);
      for (int k = 0; k < L; ++k) {
        const int r = (L - k) % L;
        spectrum[k] += re[k] * re[k] + im[k] * im[k] + re[r] * re[r] + im[r] * im[r];
      }
    }
    re = spectrum;
    std::fill(im.begin(), im.end(), 0.0);
    fft_radix2(re, im, c, s, true);
    for (int t = 0; t < N; ++t) acov(t, b) = re[t] / (2.0 * L * N * K);
  }
  return Rcpp::List::create(Rcpp::Named("acov") = acov, Rcpp::Named("means") = means);
}
