// The result list handed back to R: posterior means from the running sums,
// the kept draws, the prior scales and, on request, the first-stage draws
// and the draws of every other parameter.
#include "record.h"

#include <algorithm>

namespace {

// A 1 x p numeric matrix holding row / m.
Rcpp::NumericMatrix row_mean(const arma::rowvec& sum, double m) {
  Rcpp::NumericMatrix out(1, static_cast<int>(sum.n_elem));
  for (arma::uword j = 0; j < sum.n_elem; ++j) {
    out[j] = sum(j) / m;
  }
  return out;
}

// Ends the call when the first n entries or rows asked for are not all there.
void check_held(arma::uword held, int n) {
  if (n < 0 || static_cast<arma::uword>(n) > held) {
    Rcpp::stop("%d kept draws asked of a store holding %d.", n, static_cast<int>(held));
  }
}

// The first n entries of a draw column, as a numeric vector without dim.
Rcpp::NumericVector first_draws(const arma::vec& draws, int n) {
  check_held(draws.n_elem, n);
  return Rcpp::NumericVector(draws.begin(), draws.begin() + n);
}

// The first n rows of a draw matrix, as an n x p numeric matrix.
Rcpp::NumericMatrix first_rows(const arma::mat& draws, int n) {
  check_held(draws.n_rows, n);
  Rcpp::NumericMatrix out(n, static_cast<int>(draws.n_cols));
  for (arma::uword j = 0; j < draws.n_cols; ++j) {
    for (int i = 0; i < n; ++i) {
      out(i, j) = draws(i, j);
    }
  }
  return out;
}

}  // namespace

Rcpp::List build_result(const DrawStore& store, double d_X, double d_XZ, double d_Z,
                        const char* path, IndicatorUpdate update) {
  if (store.n_keep < 0 || store.n_keep > store.keep_capacity) {
    Rcpp::stop("A store of %d slots reports %d kept iterations.", store.keep_capacity,
               store.n_keep);
  }
  const int L = (store.keep_first_stage ? 24 : 22) + (store.keep_parameters ? 1 : 0);
  Rcpp::List out(L);
  Rcpp::CharacterVector names(L);
  const double m = static_cast<double>(std::max(store.n_keep, 1));
  const int n = store.n_keep;

  int pos = 0;
  auto put = [&](const char* name, SEXP value) {
    out[pos] = value;
    names[pos] = name;
    ++pos;
  };

  put("Pi_X_mean", row_mean(store.sum_Pi_X, m));
  put("Alpha_X_mean", row_mean(store.sum_Alpha_X, m));
  put("Pi_Z_mean", row_mean(store.sum_Pi_Z, m));
  put("Alpha_Z_mean", row_mean(store.sum_Alpha_Z, m));
  put("Beta_X_mean", Rcpp::wrap(store.sum_Beta_X / m));
  put("Beta_XZ_mean", Rcpp::wrap(store.sum_Beta_XZ / m));
  put("Beta_Z_mean", Rcpp::wrap(store.sum_Beta_Z / m));
  put("Alpha_Y_mean", row_mean(store.sum_Alpha_Y, m));
  put("mu_mean", Rcpp::wrap(store.sum_mu / m));
  put("sigma_X_sq_mean", Rcpp::wrap(store.sum_sigma_X_sq / m));
  put("sigma_Z_sq_mean", Rcpp::wrap(store.sum_sigma_Z_sq / m));
  put("sigma_Y_sq_mean", Rcpp::wrap(store.sum_sigma_Y_sq / m));
  put("gamma_mean", Rcpp::wrap(store.sum_gamma / m));
  put("rho_mean", Rcpp::wrap(store.sum_rho / m));
  put("n_keep", Rcpp::IntegerVector::create(n));
  put("Beta_X_draws", first_draws(store.Beta_X_draws, n));
  put("Beta_XZ_draws", first_draws(store.Beta_XZ_draws, n));
  put("Beta_Z_draws", first_draws(store.Beta_Z_draws, n));
  put("gamma_draws", first_draws(store.gamma_draws, n));
  put("mu_draws", first_draws(store.mu_draws, n));
  put("loglik_draws", first_draws(store.loglik_draws, n));
  put("prior_scale", Rcpp::NumericVector::create(Rcpp::Named("d_X") = d_X,
                                                 Rcpp::Named("d_XZ") = d_XZ,
                                                 Rcpp::Named("d_Z") = d_Z));
  if (store.keep_first_stage) {
    put("Pi_X_draws", first_rows(store.Pi_X_draws, n));
    put("Pi_Z_draws", first_rows(store.Pi_Z_draws, n));
  }
  if (store.keep_parameters) {
    Rcpp::List every;
    if (!store.keep_first_stage) {
      every.push_back(first_rows(store.Pi_X_draws, n), "Pi_X");
      every.push_back(first_rows(store.Pi_Z_draws, n), "Pi_Z");
    }
    every.push_back(first_rows(store.Alpha_X_draws, n), "Alpha_X");
    every.push_back(first_rows(store.Alpha_Z_draws, n), "Alpha_Z");
    every.push_back(first_rows(store.Alpha_Y_draws, n), "Alpha_Y");
    every.push_back(first_draws(store.sigma_X_sq_draws, n), "sigma_X_sq");
    every.push_back(first_draws(store.sigma_Z_sq_draws, n), "sigma_Z_sq");
    every.push_back(first_draws(store.sigma_Y_sq_draws, n), "sigma_Y_sq");
    put("parameter_draws", every);
  }

  out.attr("names") = names;
  out.attr("path") = path;
  if (update == IndicatorUpdate::conditional) {
    out.attr("update") = "conditional";
  } else {
    out.attr("update") = (update == IndicatorUpdate::joint) ? "joint" : "collapsed";
    out.attr("gamma_probability") = first_draws(store.gamma_prob_draws, n);
  }
  return out;
}
