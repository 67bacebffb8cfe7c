// The arithmetic one sweep of the sampler cannot avoid, without any random
// draw or inversion: for each of the four exposure blocks the weighted design,
// its symmetric rank-k product, one transposed and one plain matrix-vector
// product; the products that start a sweep; the outcome stage's 2-column
// cross-product and matrix-vector products; and the length-n element-wise
// passes of the residuals.
#include <RcppArmadillo.h>
// [[Rcpp::depends(RcppArmadillo)]]

// [[Rcpp::export]]
double floor_sweeps(const arma::mat& G, const arma::mat& H, const arma::mat& V,
                    const arma::vec& x, const arma::vec& z, const arma::vec& y, int n_iter) {
  const arma::uword n = x.n_elem;
  arma::rowvec Pi_X(G.n_cols, arma::fill::value(0.1)), Pi_Z(H.n_cols, arma::fill::value(0.1));
  arma::rowvec Alpha_X(V.n_cols, arma::fill::value(0.1)), Alpha_Z(V.n_cols, arma::fill::value(0.1));
  arma::rowvec Alpha_Y(V.n_cols, arma::fill::value(0.1));
  const arma::mat KVt = arma::inv_sympd(V.t() * V) * V.t();
  double acc = 0.0;
  auto block = [&](const arma::mat& A, const arma::vec& s, const arma::vec& w, arma::rowvec& beta) {
    const arma::mat A_s = A.each_col() % s;
    const arma::mat P = A_s.t() * A_s;
    const arma::vec b = A.t() * w;
    beta += 1e-9 * (b.t() + P.row(0));
    return arma::vec(A * beta.t());
  };
  for (int it = 0; it < n_iter; ++it) {
    const arma::vec H_Pi_Z = H * Pi_Z.t(), V_Alpha_Z = V * Alpha_Z.t();
    const arma::vec V_Alpha_X = V * Alpha_X.t(), V_Alpha_Y = V * Alpha_Y.t();
    const arma::vec z_fit0 = H_Pi_Z + V_Alpha_Z;
    const arma::vec s_x = z_fit0 * 0.3 + 0.5;
    const arma::vec rest_x = y - 0.1 - 0.2 * z_fit0 - V_Alpha_Y;
    const arma::vec G_Pi_X = block(G, s_x, x - V_Alpha_X + s_x % (rest_x - s_x % V_Alpha_X), Pi_X);
    const arma::vec V_Alpha_X1 = block(V, s_x, x - G_Pi_X + s_x % (rest_x - s_x % G_Pi_X), Alpha_X);
    const arma::vec e_X = x - (G_Pi_X + V_Alpha_X1);
    const arma::vec x_fit = G_Pi_X + V_Alpha_X1;
    const arma::vec s_z = x_fit * 0.3 + 0.2;
    const arma::vec rest_z = y - 0.1 - 0.5 * x_fit - V_Alpha_Y;
    const arma::vec H_Pi_Z1 = block(H, s_z, z - V_Alpha_Z + s_z % (rest_z - s_z % V_Alpha_Z), Pi_Z);
    const arma::vec V_Alpha_Z1 = block(V, s_z, z - H_Pi_Z1 + s_z % (rest_z - s_z % H_Pi_Z1), Alpha_Z);
    const arma::vec e_Z = z - (H_Pi_Z1 + V_Alpha_Z1);
    const arma::vec z_fit = H_Pi_Z1 + V_Alpha_Z1;
    arma::mat U(n, 2);
    U.col(0) = x_fit;
    U.col(1) = x_fit % z_fit;
    const arma::mat UtU = U.t() * U;
    const arma::vec C = U.col(0) * 0.5 + U.col(1) * 0.25;
    const arma::vec r = y - 0.1 - C - 0.3 * z_fit;
    Alpha_Y += 1e-9 * (KVt * r).t();
    const arma::vec V_Alpha_Y1 = V * Alpha_Y.t();
    const arma::vec r_c = y - 0.1 - 0.3 * z_fit - V_Alpha_Y1;
    const arma::vec rhs = U.t() * r_c;
    acc += arma::dot(e_X, e_X) + arma::dot(e_Z, e_Z) + arma::dot(r_c, r_c) + rhs(0) + UtU(0, 0) +
           arma::dot(z_fit, r);
  }
  return acc;
}
