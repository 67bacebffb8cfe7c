// The moments path's sums provider: the sums listed in paths.h, contracted
// from moment tensors of the rows that are formed once at set-up, so that an
// iteration costs the same at any n.
//
// Every sum a conditional needs is a polynomial of degree at most 4 in the row
// r = (1, V, G, H, x, z, y) (this order inside this file), whose coefficients
// are the current parameters: x_fit = c_x'a with a = (1, V, G), z_fit = c_z'b
// with b = (1, V, H), and the slopes and targets are linear in a or b. Three
// tensors hold every sum: M2 = sum r r', T4 = sum pi(a) pi(b)' over the pairs
// pi(u) = (u_j u_k, j <= k, the pairs (0, k) first, which are u itself) and
// M3y = sum a b' y.
//
// Numerically the tensors are not formed from the raw rows, whose large
// means would cancel away every residual sum of squares. The rows are written
// r = T w, with w the working rows: each column centred; V whitened by the
// Cholesky factor of its covariance; G and H each whitened given V; x, z, y
// scaled by their sd; a constant column shifted to exactly 0 and kept out of
// every factorisation. The tensors are sums over w, every linear form l'r of
// the state becomes (T'l)'w with its coefficients combined in double and
// rounded once, and results wanted in the original coordinates are folded
// back through T. A product x_fit o z_fit has its constant parts split off,
// c_x0 c_z0 + c_z0 X + c_x0 Z + X Z, so that only the centred X Z is contracted
// with the tensors.
#ifndef VELTRO_MOMENT_SUMS_H
#define VELTRO_MOMENT_SUMS_H

#include "cache_key.h"
#include "paths.h"
#include "runtime.h"

#include <algorithm>
#include <utility>
#include <vector>

// The moments of one model's rows as the iteration uses them, in the layout
// r = (1, V, G, H, x, z, y): the transform r = T w to the working rows w and
// the tensors M2 = sum w w', T4 = sum pi(a~) pi(b~)', M3y = sum a~ b~' y_w.
struct MomentTensors {
  arma::uword n, p_G, p_H, p_V;
  arma::mat T, M2, T4, M3y;
};

// A data column read in place: doubles, or integers (an R integer vector,
// whose NA reads as a missing value).
struct RawColumn {
  const double* real = nullptr;
  const int* integer = nullptr;
  double at(arma::uword i) const;
};

// The rows of chunk rows of the data columns (r without its constant, in
// their order in r) at a time, and their contributions to the two passes
// over the rows: the sums and cross-products of the rows shifted by 'shift',
// and the tensors of the working rows w = (1, L^-1 (r - mean)).
class WorkingRows {
 public:
  // 'blocked': the cross-products by the blocked loop of this file instead
  // of BLAS (the same sums, rounded in another order).
  WorkingRows(const std::vector<RawColumn>& col, const arma::uvec& pos_a,
              const arma::uvec& pos_b, arma::uword pos_y, arma::uword chunk,
              bool blocked = false);
  // Adds rows r0 .. r0 + rows - 1; false when one of them is not finite.
  bool add_shifted(arma::uword r0, arma::uword rows, const arma::vec& shift,
                   std::vector<long double>& sum1, arma::mat& C1, std::vector<bool>& varies);
  void add_working(arma::uword r0, arma::uword rows, const arma::vec& mean,
                   const arma::mat& LinvT, arma::mat& M2, arma::mat& T4, arma::mat& M3y);
  // The columns from .. to - 1 of T4 only (the pairs of b in that range),
  // and M2 and M3y when they are not null: each entry summed over the rows
  // as add_working() sums it in the blocked loop, so that any split of T4's
  // columns at multiples of 4 gives the same bits. Needs 'blocked'.
  void add_working_columns(arma::uword r0, arma::uword rows, const arma::vec& mean,
                           const arma::mat& LinvT, arma::uword from, arma::uword to,
                           arma::mat* M2, arma::mat& T4, arma::mat* M3y);

 private:
  void fill(arma::uword r0, arma::uword rows, const arma::vec& centre);
  // W_ = (1, L^-1 (r - mean)) for rows r0 .. r0 + rows - 1.
  void working_block(arma::uword r0, arma::uword rows, const arma::vec& mean, const arma::mat& LinvT);
  std::vector<RawColumn> col_;
  arma::uvec pos_a_, pos_b_;
  arma::uword pos_y_, chunk_, q_;
  bool blocked_;
  arma::mat R_, W_, PA_, PB_, A_, B_, AY_, RL_;
};

// The tensors of the rows X, Z, Y, G, H, V (in 'out'), by the two passes
// over the rows of a moments object (on 'threads' threads, the same bits for
// any number). False when a value is not finite or the columns cannot be
// whitened (collinear after centring): the direct path is then the one.
bool moment_tensors_of_rows(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                            const Design& data, int threads, InterruptClock& clock,
                            MomentTensors& out);

// The quantities fixed for a run from the tensors alone (the cross-products
// of the columns folded back through T, the sums of the outcome design, the
// first-stage prior scales) and the variances that start the error
// variances: the same numbers whether the tensors come from the rows of the
// call or from a moments object.
struct TensorConstants {
  RunConstants fixed;
  double var_x, var_z, var_y;
};
TensorConstants constants_of_tensors(const MomentTensors& t, double ridge, IndicatorUpdate update);

// Rows per chunk of the passes, from the dimensions only.
arma::uword moment_chunk_rows(arma::uword n, arma::uword m, arma::uword Pa, arma::uword Pb);

// The transform r = T w from the means, the covariance S and the varying
// columns (r without its constant): V whitened, G and H each whitened given
// V, x, z, y scaled by their sd, a constant column shifted to 0. False when
// the whitening does not exist (columns collinear after centring).
bool working_transform(const arma::vec& mean, const arma::mat& S, const std::vector<bool>& varies,
                       arma::uword p_V, arma::uword p_G, arma::uword p_H, arma::mat& T,
                       arma::mat& Linv);

class MomentSums {
 public:
  // Takes the tensors of the rows (moment_tensors_of_rows(), or a moments
  // object).
  void adopt(const MomentTensors& t);

  void block_gram(Exposure e, Block b, const ExposureCoupling& c, const SamplerState& s,
                  arma::mat& AstAs);
  void block_rhs(Exposure e, Block b, const ExposureCoupling& c, const SamplerState& s,
                 double w_E, double w_Y, arma::vec& rhs);
  double exposure_residual_squares(Exposure e, const SamplerState& s);

  double residual_sum(const SamplerState& s, OutcomeTerms t);
  void covariates_dot_residual(const SamplerState& s, OutcomeTerms t, arma::vec& out);
  double z_fit_dot_residual(const SamplerState& s, OutcomeTerms t);
  double residual_squares(const SamplerState& s, OutcomeTerms t);
  arma::vec2 causal_design_dot_residual(const SamplerState& s, OutcomeTerms t);
  double z_fit_squares(const SamplerState& s);
  arma::mat22 causal_design_gram(const SamplerState& s);
  void fitted_design_sums(const SamplerState& s, FittedSums& out);

 private:
  using LVec = std::vector<double>;

  // A linear form phi'w plus delta X Z: every outcome quantity is a sum of
  // products of two of them.
  struct Form {
    LVec phi;
    double delta;
    LVec M2_phi;  // M2 phi, kept for the forms fixed for a stage; empty otherwise
  };

  // One exposure equation's design u = (1, V, instruments) within r.
  struct Side {
    arma::uvec pos;      // positions of u in r (and in w)
    arma::mat T;         // T restricted to u: u = T w_u (lower triangular)
    arma::uword exposure;  // position of x or z
    arma::uword n_u, P_u;  // entries and pairs of u
    bool rows;           // u indexes the rows of T4 (a) or its columns (b)
    // Formed by couple() from the coupling in 'coupling' (s is the slope):
    CacheKey coupling;
    arma::mat W;         // sum w_u w_u' s^2
    arma::mat W_orig;    // sum u u' s^2 = T W T'
    arma::vec h;         // sum w_u s y_rest
  };

  // An iteration allocates nothing: every vector and matrix it writes is
  // sized once, at the end of build(), and overwritten in place.
  void allocate_work();
  void set_layout(arma::uword n, arma::uword p_G, arma::uword p_H, arma::uword p_V);
  void set_transform(const arma::mat& T);
  void working(const LVec& l, LVec& c) const;        // c = T'l
  double quadratic(const LVec& c) const;        // c'M2c
  double inner(const Form& f1, const Form& f2) const;
  void keep_product(Form& f) const;  // fills f.M2_phi
  // V'f for a form f, in the original coordinates of V, into out[0 .. p_V - 1].
  void covariates_dot(const Form& f, double* out);
  // The outcome residual with the terms t as a form, into r_form_, after
  // bringing the outcome forms up to the state.
  const Form& residual_form(const SamplerState& s, OutcomeTerms t);
  // Side e's W, W_orig and h for the coupling c, unless formed from it already.
  void couple(Exposure e, const ExposureCoupling& c, const SamplerState& s);
  // x_form_, z_form_, xz_form_, g_, S4_, UtU_ and z_fit_squares_ at the
  // first-stage coefficients in the state, unless formed from them already.
  void outcome_forms(const SamplerState& s);
  void add_exposure_fit(LVec& l, Exposure e, const SamplerState& s, double scale) const;
  void zero_form(LVec& l) const { std::fill(l.begin(), l.end(), 0.0); }

  arma::uword n_, m_, p_G_, p_H_, p_V_;
  arma::uword pos_G_, pos_H_, pos_x_, pos_z_, pos_y_;
  arma::mat T_;
  // The non-zero entries of each row of T, in double: T'l visits only
  // the rows where l is not zero.
  std::vector<std::vector<std::pair<arma::uword, double>>> T_rows_;
  arma::mat M2_, T4_, M3y_;
  Side side_[2];         // indexed by Exposure: a for X, b for Z

  // The contractions of T4 with this iteration's x_fit = c_x0 + X, shared by
  // the Z stage and the outcome stage (both see the X coefficients just drawn),
  // unless formed from the X coefficients in the state already.
  void contract_x_fit(const SamplerState& s);
  LVec c_x_;             // x_fit in working coordinates
  std::vector<double> cX_;     // X over w_a (the constant left out)
  std::vector<double> X_pb_;   // sum X pi(w_b)
  std::vector<double> XX_pb_;  // sum X^2 pi(w_b)
  CacheKey x_key_;             // the X coefficients they were formed from

  // Work buffers of one stage: forms over r and w (m entries), vectors over
  // one side's entries (n_u) and pairs (P_u), and one side's n_u x n_u product.
  LVec l_, l2_, c_, c2_;
  mutable LVec M2c_;     // M2 c, of the quadratic forms (const contractions)
  LVec lu_, v_;
  std::vector<double> c_s_, rest_other_, c_o_, u_Y_, M3y_s_, lead_;
  std::vector<double> pairs_, contracted_;
  arma::mat TW_;
  Form r_form_;          // the residual form of the current request

  // Formed by outcome_forms():
  CacheKey outcome_key_;
  LVec c_z_;             // z_fit in working coordinates
  std::vector<double> cZ_;     // Z over w_b (the constant left out)
  Form x_form_, z_form_, xz_form_, ones_form_;
  LVec g_;               // sum w X Z on the positions of a, H and y
  double S4_;       // sum X^2 Z^2
  arma::mat22 UtU_;
  double z_fit_squares_;
};

#endif
