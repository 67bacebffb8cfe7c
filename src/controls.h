// What a call asks of the sampler besides the model, the data and the run
// length: the path, the update of gamma, what a failure hands back, and how
// the progress lines come; and the prior settings, read in one place from
// the routines' arguments.
#ifndef VELTRO_CONTROLS_H
#define VELTRO_CONTROLS_H

#include <RcppArmadillo.h>

#include <string>

#include "model.h"

// The path asked for (paths.h).
enum class PathRequest { direct, moments };

// When a progress line comes (while 'verbose'): every 'every' iterations,
// "Iteration i / n completed.", when 'seconds' is 0; otherwise the first
// iteration after at least 'seconds' of wall time since the last line (or
// the start), "Iteration i / n, about <time> left.", the time left being the
// iterations left at the mean time of an iteration so far.
struct ProgressRule {
  int every = 1000;
  double seconds = 0.0;
};

// The controls of one call. The defaults are those of the single-chain
// routines: the direct path, the conditional update, a failure ending
// the call, a line every 1000 iterations.
//   partial: a failure or an interrupt during the iterations returns the
//   result list of the iterations done before it, with the attribute
//   "failure" describing it, instead of ending the call.
struct CallControls {
  PathRequest path = PathRequest::direct;
  IndicatorUpdate update = IndicatorUpdate::conditional;
  bool partial = false;
  ProgressRule progress;
  // keep_parameters: the store also keeps, per kept draw, every other
  // parameter the likelihood reads (record.h), returned as the result list's
  // last element "parameter_draws".
  bool keep_parameters = false;
};

// The controls from an R list with any of the elements path ("direct" or
// "moments"), update ("conditional", "joint" or "collapsed"),
// partial (TRUE or FALSE), keep_parameters (TRUE or FALSE), progress_every
// (a whole number >= 1) and
// progress_seconds (a number >= 0; 0 for lines by iterations); an absent
// element keeps its default. A bad value or an unknown name is an error
// naming it.
CallControls call_controls(const Rcpp::List& controls);

// The prior settings of the call, from the single-chain routines' eleven
// values or from an R list of them under the same names (every one a single
// number; an error names the first that is not). The values are checked
// with the run length by check_run_and_prior().
PriorSettings prior_settings(double a_sigma, double b_sigma, double a_rho, double b_rho,
                             double nu1, double g_pi_x, double g_alpha, double g_pi_z,
                             double g_beta, double g_xz, double ridge);
PriorSettings prior_settings(const Rcpp::List& prior);

// "about 12 s", "about 3 min 05 s", "about 2 h 10 min": the time left of a
// progress line, rounded to the second.
std::string time_left_text(double seconds);

#endif
