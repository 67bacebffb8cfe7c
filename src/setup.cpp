// Contract and set-up of the sampler: the argument checks, the quantities that
// stay fixed for the run, the initial state, and the call of the chain.
#include "veltro.h"
#include "kernels.h"
#include "moment_sums.h"
#include "row_sums.h"
#include "chain_checks.h"
#include "chains.h"

#include <algorithm>
#include <memory>
#include <string>

namespace {

// The argument checks, in their fixed order; the first one that fails ends the
// call. They run before any allocation and before any random draw. A test
// written as !(a > 0) also rejects NaN.
void check_arguments(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                     const arma::mat& G, const arma::mat& H, const arma::mat& V,
                     int n_iter, int burn_in, int thin, const PriorSettings& prior) {
  const arma::uword n = X.n_rows;
  if (n <= 1 || X.n_cols != 1 || Z.n_cols != 1 || Y.n_cols != 1) {
    Rcpp::stop("'X', 'Z' and 'Y' must be n x 1 matrices with n >= 2.");
  }
  if (Z.n_rows != n || Y.n_rows != n || G.n_rows != n || H.n_rows != n || V.n_rows != n) {
    Rcpp::stop("All inputs must have the same number of rows.");
  }
  if (H.n_cols < 1 || V.n_cols < 1 || G.n_cols < 1) {
    Rcpp::stop("'G', 'H' and 'V' must each have at least one column.");
  }
  check_run_and_prior(n_iter, burn_in, thin, prior);
}

}  // namespace

void check_run_and_prior(int n_iter, int burn_in, int thin, const PriorSettings& prior) {
  if (std::max(burn_in, 0) >= n_iter || burn_in < 0) {
    Rcpp::stop("Require n_iter >= 1 and 0 <= burn_in < n_iter.");
  }
  if (thin < 1) {
    Rcpp::stop("'thin' must be an integer >= 1.");
  }
  if (!(prior.nu1 > 0.0) || !(prior.nu1 < 1.0)) {
    Rcpp::stop("'nu1' must lie strictly between 0 and 1.");
  }
  if (!(prior.a_sigma > 0.0) || !(prior.b_sigma > 0.0) ||
      !(prior.a_rho > 0.0) || !(prior.b_rho > 0.0)) {
    Rcpp::stop("'a_sigma', 'b_sigma', 'a_rho' and 'b_rho' must be positive.");
  }
  if (!(prior.g_pi_x > 0.0) || !(prior.g_alpha > 0.0) || !(prior.g_pi_z > 0.0) ||
      !(prior.g_beta > 0.0) || !(prior.g_xz > 0.0) || prior.ridge < 0.0) {
    Rcpp::stop("The g scales must be positive and 'ridge' non-negative.");
  }
}

namespace {

// (1/n) sum (c_i - mean)^2, from arma::var's (n - 1)-normalised value.
double population_variance(const arma::mat& column) {
  const double n = static_cast<double>(column.n_rows);
  return arma::var(arma::vectorise(column)) * (n - 1.0) / n;
}

// The ridge-regularised least-squares fit W c of 'target' on the design W.
arma::vec first_stage_fit(const arma::mat& W, const arma::vec& target, double ridge) {
  arma::mat WtW = W.t() * W;
  WtW.diag() += ridge;
  const arma::vec c = arma::solve(WtW, W.t() * target);
  return W * c;
}

}  // namespace

void set_initial_state(SamplerState& s, const RunConstants& fixed, double var_x, double var_z,
                       double var_y, int gamma_init, double init_sd) {
  s.Pi_X.zeros(fixed.p_G);
  s.Alpha_X.zeros(fixed.p_V);
  s.Pi_Z.zeros(fixed.p_H);
  s.Alpha_Z.zeros(fixed.p_V);
  s.Alpha_Y.zeros(fixed.p_V);
  set_causal_pair(s, 0.0, 0.0);
  s.mu = 0.0;
  s.Beta_Z = 0.0;

  s.sigma_X_sq = var_x;
  s.sigma_Z_sq = var_z;
  s.sigma_Y_sq = var_y;

  s.gamma = (gamma_init != 0) ? 1 : 0;
  s.gamma_prob = 0.0;
  s.rho = 0.5;

  if (init_sd > 0.0) {
    const double start_X = draw::normal(0.0, init_sd);
    const double start_XZ = draw::normal(0.0, init_sd);
    set_causal_pair(s, start_X, start_XZ);
  }
}

namespace {

// What the chains of one call on the rows share, formed before any random
// number: the checked settings, the quantities fixed for the run, the
// variances that start the error variances, and the moment tensors when the
// moments path runs (null for the direct path).
struct RowsSetup {
  RunLength run;
  RunConstants fixed;
  double var_x, var_z, var_y;
  std::unique_ptr<MomentSums> moments;
};

RowsSetup rows_setup(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                     const arma::mat& G, const arma::mat& H, const arma::mat& V,
                     int n_iter, int burn_in, int thin, const PriorSettings& prior,
                     const CallControls& controls, int threads, InterruptClock& clock) {
  check_arguments(X, Z, Y, G, H, V, n_iter, burn_in, thin, prior);
  const Design data{G, H, V};
  RowsSetup setup{RunLength{n_iter, burn_in, thin}, RunConstants(), 0.0, 0.0, 0.0, nullptr};

  // The moments path when asked for, unless the data cannot be whitened:
  // everything fixed for the run then comes from the tensors, as it does for
  // a moments object, so that the chain is the one from the moments.
  if (controls.path == PathRequest::moments) {
    MomentTensors t;
    if (moment_tensors_of_rows(X, Z, Y, data, threads, clock, t)) {
      TensorConstants c = constants_of_tensors(t, prior.ridge, controls.update);
      setup.fixed = std::move(c.fixed);
      setup.var_x = c.var_x;
      setup.var_z = c.var_z;
      setup.var_y = c.var_y;
      setup.moments.reset(new MomentSums());
      setup.moments->adopt(t);
      return setup;
    }
  }

  // The direct path: the same quantities from the rows.
  const double ridge = prior.ridge;
  RunConstants& fixed = setup.fixed;
  fixed.n = static_cast<int>(X.n_rows);
  fixed.p_G = static_cast<int>(G.n_cols);
  fixed.p_H = static_cast<int>(H.n_cols);
  fixed.p_V = static_cast<int>(V.n_cols);
  fixed.indicator_update = controls.update;

  // Cross-products, each the exactly symmetric product of a matrix with itself.
  fixed.GtG = G.t() * G;
  fixed.VtV = V.t() * V;
  fixed.HtH = H.t() * H;

  // The outcome design's sums that do not move.
  fixed.y_sum = arma::accu(Y);
  fixed.V_sum = arma::sum(V, 0).t();
  fixed.Vty = V.t() * Y.col(0);

  // The fixed inverse behind every Alpha_Y draw.
  fixed.K = InvertPrecision(fixed.VtV + ridge * arma::eye(fixed.p_V, fixed.p_V), "V'V");

  setup.var_x = population_variance(X);
  setup.var_z = population_variance(Z);
  setup.var_y = population_variance(Y);

  // Prior scales of the causal coefficients, from first-stage ridge fits of
  // each exposure on its instruments and the covariates.
  {
    const arma::vec x_hat = first_stage_fit(arma::join_rows(G, V), X.col(0), ridge);
    const arma::vec z_hat = first_stage_fit(arma::join_rows(H, V), Z.col(0), ridge);
    const arma::vec w_hat = x_hat % z_hat;
    fixed.d_X = arma::dot(x_hat, x_hat) + ridge;
    fixed.d_XZ = arma::dot(w_hat, w_hat) + ridge;
    fixed.d_Z = arma::dot(z_hat, z_hat) + ridge;
  }
  return setup;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List veltro_gibbs(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                        const arma::mat& G, const arma::mat& H, const arma::mat& V,
                        int n_iter, int burn_in, int thin,
                        double a_sigma, double b_sigma, double a_rho, double b_rho,
                        double nu1, double g_pi_x, double g_alpha, double g_pi_z,
                        double g_beta, double g_xz, double ridge,
                        int gamma_init, double init_sd, bool verbose,
                        bool keep_first_stage) {
  const PriorSettings prior = prior_settings(a_sigma, b_sigma, a_rho, b_rho, nu1,
                                             g_pi_x, g_alpha, g_pi_z, g_beta, g_xz, ridge);
  const CallControls controls;  // the direct path
  InterruptClock clock;
  RowsSetup setup = rows_setup(X, Z, Y, G, H, V, n_iter, burn_in, thin, prior, controls, 1, clock);
  const RunConstants& fixed = setup.fixed;
  SamplerState s;
  set_initial_state(s, fixed, setup.var_x, setup.var_z, setup.var_y, gamma_init, init_sd);
  DrawStore store = make_draw_store(setup.run, keep_first_stage, fixed.p_G, fixed.p_H, fixed.p_V);
  RowSums sums(X, Z, Y, Design{G, H, V}, clock);
  return run_and_collect(s, fixed, sums, prior, setup.run, verbose, controls, store, clock,
                         "direct");
}

// Several chains of the routine above on the same data, on up to 'threads'
// threads: chain k starts gamma at gamma_init[k] and draws from the stream
// seeds[[k]] (chains.h), never from R's generator, the same chain whatever
// the number of threads and in a call of its own; or, with 'seeds' NULL,
// one chain on R's generator, the chain of veltro_gibbs() under the same
// controls. 'prior' is the list of the eleven prior settings under their
// names, 'controls' the list of the call's controls (controls.h: the path,
// the update of gamma, partial results, the progress lines). The set-up
// (checks, cross-products, moments) is done once for all chains. Returns the
// list of the chains' result lists.
// [[Rcpp::export(rng = false)]]
Rcpp::List veltro_gibbs_chains(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                               const arma::mat& G, const arma::mat& H, const arma::mat& V,
                               int n_iter, int burn_in, int thin, Rcpp::List prior_list,
                               Rcpp::IntegerVector gamma_init, double init_sd, bool verbose,
                               bool keep_first_stage, SEXP seeds, int threads,
                               Rcpp::List control_list) {
  const PriorSettings prior = prior_settings(prior_list);
  check_arguments(X, Z, Y, G, H, V, n_iter, burn_in, thin, prior);  // before the controls, as in veltro_gibbs()
  const CallControls controls = call_controls(control_list);
  const std::vector<ChainStart> starts = chain_starts(gamma_init, seeds);
  threads = checked_threads(threads);
  std::unique_ptr<Rcpp::RNGScope> generator(starts[0].own_stream ? nullptr : new Rcpp::RNGScope());
  InterruptClock clock;
  RowsSetup setup = rows_setup(X, Z, Y, G, H, V, n_iter, burn_in, thin, prior, controls, threads, clock);
  if (setup.moments) {
    return run_chains_on_threads<MomentSums>(setup.fixed, setup.var_x, setup.var_z, setup.var_y,
                                             init_sd, starts, copies_of(*setup.moments), prior,
                                             setup.run, verbose, keep_first_stage, threads,
                                             "moments", controls);
  }
  const Design data{G, H, V};
  const SumsMaker<RowSums> make = [&](InterruptClock& c) {
    return std::unique_ptr<RowSums>(new RowSums(X, Z, Y, data, c));
  };
  return run_chains_on_threads<RowSums>(setup.fixed, setup.var_x, setup.var_z, setup.var_y,
                                        init_sd, starts, make, prior, setup.run, verbose,
                                        keep_first_stage, threads, "direct", controls);
}
