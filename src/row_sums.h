// The direct path's sums provider: every sum a full conditional needs, formed
// over the n rows of the data at the moment it is asked for.
//
// Interface shared with MomentSums (moment_sums.h); every quantity is at the
// current values in SamplerState:
//   begin_exposure(e, s)      fixes, for the exposure equation e, the outcome
//                             slope of its fit, x_slope = Beta_X + Beta_XZ z_fit
//                             (e = X) or z_slope = Beta_Z + Beta_XZ x_fit (e = Z),
//                             and the outcome target y_rest = y - mu - Beta_Z z_fit
//                             - V Alpha_Y' (e = X) or y - mu - Beta_X x_fit
//                             - V Alpha_Y' (e = Z). Both hold for the whole stage.
//   block_sums(e, b, s, w_E, w_Y, AstAs, rhs)
//                             for the block b of e with design A (G, H or V):
//                             AstAs = A_s'A_s (upper triangle at least) and
//                             rhs = w_E A't_E + w_Y A_s't_Y, where A_s is A with
//                             row i times the slope, t_E = the exposure minus the
//                             other block's fit, t_Y = y_rest - slope o (the
//                             other block's fit).
//   block_drawn(e, b, s)      the block's coefficients have just been replaced.
//   exposure_residual_squares(e, s)  e'e, e = the exposure minus its fit.
//   begin_outcome(s)          fixes x_fit, z_fit and x_fit o z_fit for the
//                             outcome stage, the causal block and the record.
//   alpha_Y_drawn(s)          Alpha_Y has just been replaced.
//   residual_sum(s, t), covariates_dot_residual(s, t, out),
//   z_fit_dot_residual(s, t), residual_squares(s, t),
//   causal_design_dot_residual(s, t)
//                             sum(r), V'r, z_fit'r, r'r and U'r for the
//                             outcome residual r with the terms t; U is the
//                             causal design [x_fit, x_fit o z_fit].
//   z_fit_squares(), causal_design_gram()   z_fit'z_fit and U'U.
#ifndef VELTRO_ROW_SUMS_H
#define VELTRO_ROW_SUMS_H

#include "veltro.h"

class RowSums {
 public:
  // X, Z, Y and the design are read in place for the whole call; the clock is
  // polled between chunks of rows.
  RowSums(const arma::mat& X, const arma::mat& Z, const arma::mat& Y, const Design& data,
          InterruptClock& clock);

  void begin_exposure(Exposure e, const SamplerState& s);
  void block_sums(Exposure e, Block b, const SamplerState& s, double w_E, double w_Y,
                  arma::mat& AstAs, arma::vec& rhs);
  void block_drawn(Exposure e, Block b, const SamplerState& s);
  double exposure_residual_squares(Exposure e, const SamplerState& s) const;

  void begin_outcome(const SamplerState& s);
  void alpha_Y_drawn(const SamplerState& s);
  double residual_sum(const SamplerState& s, OutcomeTerms t) const;
  void covariates_dot_residual(const SamplerState& s, OutcomeTerms t, arma::vec& out);
  double z_fit_dot_residual(const SamplerState& s, OutcomeTerms t) const;
  double residual_squares(const SamplerState& s, OutcomeTerms t) const;
  arma::vec2 causal_design_dot_residual(const SamplerState& s, OutcomeTerms t) const;
  double z_fit_squares() const { return z_fit_squares_; }
  arma::mat22 causal_design_gram() const { return UtU_; }

 private:
  // One exposure equation's data and the products of its design with its
  // current coefficients. Each product is formed when its coefficients are
  // drawn and always equals the data times the coefficients in SamplerState,
  // so nothing is formed twice.
  struct ExposureRows {
    const arma::mat* instruments;  // G or H
    const double* exposure;        // x or z, in place
    arma::vec instrument_fit;      // G Pi_X' or H Pi_Z'
    arma::vec covariate_fit;       // V Alpha_X' or V Alpha_Z'
    arma::vec fit;                 // x_fit or z_fit: the sum of the two
  };

  // r_i for the outcome residual with the terms t.
  double residual(const SamplerState& s, OutcomeTerms t, arma::uword i) const;
  // A_s'A_s, accumulated over chunks of rows (upper triangle).
  void weighted_gram(const arma::mat& A, arma::mat& out);

  arma::uword n_;
  const arma::mat& V_;
  const double* y_;
  InterruptClock& clock_;
  ExposureRows rows_[2];         // indexed by Exposure
  arma::vec V_Alpha_Y_;          // V Alpha_Y', kept equal to the current Alpha_Y
  arma::vec slope_, y_rest_;     // fixed by begin_exposure for one stage
  arma::vec target_;             // weighted target of a block's right-hand side
  arma::vec xz_fit_;             // fixed by begin_outcome
  arma::vec resid_;              // work vector of an outcome residual
  arma::mat chunk_;              // rows of A_s, a chunk at a time
  arma::mat22 UtU_;
  double z_fit_squares_;
};

#endif
