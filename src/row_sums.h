// The direct path's sums provider: every sum listed in paths.h, formed over
// the n rows of the data at the moment it is asked for.
#ifndef VELTRO_ROW_SUMS_H
#define VELTRO_ROW_SUMS_H

#include "cache_key.h"
#include "paths.h"
#include "runtime.h"

class RowSums {
 public:
  // X, Z, Y and the design are read in place for the whole call; the clock is
  // polled between chunks of rows.
  RowSums(const arma::mat& X, const arma::mat& Z, const arma::mat& Y, const Design& data,
          InterruptClock& clock);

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
  // The product of a data matrix with a coefficient row, formed again when
  // asked for with other coefficients. It starts as the product of zero
  // coefficients, which is zero.
  struct Product {
    const arma::mat* data;
    CacheKey key;
    arma::vec value;
    void start(const arma::mat& A, arma::uword n);
    // Brings the product up to 'coef'; true when it was formed anew.
    bool refresh(const arma::rowvec& coef);
  };

  // One exposure equation's data and the products of its design with its
  // coefficients.
  struct ExposureRows {
    const arma::mat* instruments;  // G or H
    const double* exposure;        // x or z, in place
    Product instrument_fit;        // G Pi_X' or H Pi_Z'
    Product covariate_fit;         // V Alpha_X' or V Alpha_Z'
    arma::vec fit;                 // x_fit or z_fit: the sum of the two
  };

  // The exposure's rows with its products at the coefficients in the state.
  ExposureRows& current(Exposure e, const SamplerState& s);
  // slope_ and y_rest_ = y - rest for the coupling c of exposure e.
  void couple(Exposure e, const ExposureCoupling& c, const SamplerState& s);
  // The fits, V Alpha_Y', x_fit o z_fit, U'U and z_fit'z_fit at the state.
  void outcome_rows(const SamplerState& s);
  // r_i for the outcome residual with the terms t, after outcome_rows().
  double residual(const SamplerState& s, OutcomeTerms t, arma::uword i) const;
  // A_s'A_s, accumulated over chunks of rows (upper triangle).
  void weighted_gram(const arma::mat& A, arma::mat& out);

  arma::uword n_;
  const arma::mat& V_;
  const double* y_;
  InterruptClock& clock_;
  ExposureRows rows_[2];         // indexed by Exposure
  Product V_Alpha_Y_;            // V Alpha_Y'
  CacheKey coupling_key_;        // the coupling slope_ and y_rest_ are formed from
  arma::vec slope_, y_rest_;
  CacheKey outcome_key_;         // the fits xz_fit_, UtU_ and z_fit_squares_ are formed from
  arma::vec xz_fit_;
  arma::mat22 UtU_;
  double z_fit_squares_;
  arma::vec target_;             // work vector: weighted target of a block's right-hand side
  arma::vec resid_;              // work vector of an outcome residual
  arma::mat chunk_;              // rows of A_s, a chunk at a time
  arma::mat F_;                  // n x 3 work matrix of fitted_design_sums(), sized at first use
};

#endif
