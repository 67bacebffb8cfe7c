// The controls of a call and the prior settings; see controls.h.
#include "controls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The length is tested before STRING_ELT reads element 0, so an empty character vector is refused
// without being read; NA is refused too.
bool is_string(SEXP v) {
  return TYPEOF(v) == STRSXP && Rf_length(v) == 1 && STRING_ELT(v, 0) != NA_STRING;
}

// Logical values are refused, and ISNAN turns away both NA and NaN. Infinite values pass, so
// callers must bound the range themselves.
bool is_number(SEXP v) {
  return (TYPEOF(v) == INTSXP || TYPEOF(v) == REALSXP) && Rf_length(v) == 1 &&
         !ISNAN(Rf_asReal(v));
}

}  // namespace

CallControls call_controls(const Rcpp::List& controls) {
  CallControls out;
  // An empty list may carry no names at all, so the defaults are returned before the names are
  // read.
  if (controls.size() == 0) return out;
  const Rcpp::CharacterVector names = controls.names();
  // Elements are handled in list order and each is checked, so when a name is repeated the last
  // value holds.
  for (R_xlen_t i = 0; i < controls.size(); ++i) {
    const std::string name = Rcpp::as<std::string>(names[i]);
    SEXP v = controls[i];
    if (name == "path") {
      const std::string p = is_string(v) ? CHAR(STRING_ELT(v, 0)) : "";
      if (p == "direct") out.path = PathRequest::direct;
      else if (p == "moments") out.path = PathRequest::moments;
      else Rcpp::stop("'path' must be \"direct\" or \"moments\".");
    } else if (name == "update") {
      const std::string u = is_string(v) ? CHAR(STRING_ELT(v, 0)) : "";
      if (u == "conditional") out.update = IndicatorUpdate::conditional;
      else if (u == "joint") out.update = IndicatorUpdate::joint;
      else if (u == "collapsed") out.update = IndicatorUpdate::collapsed;
      else Rcpp::stop("'update' must be \"conditional\", \"joint\" or \"collapsed\".");
    } else if (name == "partial") {
      // An R logical is an int with three states, so NA has to be excluded before the comparison
      // with TRUE.
      if (!(TYPEOF(v) == LGLSXP && Rf_length(v) == 1 && LOGICAL(v)[0] != NA_LOGICAL)) {
        Rcpp::stop("'partial' must be TRUE or FALSE.");
      }
      out.partial = LOGICAL(v)[0] == TRUE;
    } else if (name == "keep_parameters") {
      if (!(TYPEOF(v) == LGLSXP && Rf_length(v) == 1 && LOGICAL(v)[0] != NA_LOGICAL)) {
        Rcpp::stop("'keep_parameters' must be TRUE or FALSE.");
      }
      out.keep_parameters = LOGICAL(v)[0] == TRUE;
    } else if (name == "progress_every") {
      // A value of the wrong type becomes -1 and fails the range test below, so one message serves
      // both cases. The bound of 1e9 keeps the cast to int in range, and 2.5 fails the floor test.
      const double k = is_number(v) ? Rf_asReal(v) : -1.0;
      if (!(k >= 1.0 && k <= 1e9 && k == std::floor(k))) {
        Rcpp::stop("'progress_every' must be a whole number >= 1.");
      }
      out.progress.every = static_cast<int>(k);
    } else if (name == "progress_seconds") {
      // Zero is accepted here, as it selects lines by iterations; the upper bound shuts out
      // infinity.
      const double s = is_number(v) ? Rf_asReal(v) : -1.0;
      if (!(s >= 0.0 && s <= 1e9)) {
        Rcpp::stop("'progress_seconds' must be a number >= 0.");
      }
      out.progress.seconds = s;
    } else {
      Rcpp::stop("Unknown control '%s'.", name);
    }
  }
  return out;
}

PriorSettings prior_settings(double a_sigma, double b_sigma, double a_rho, double b_rho,
                             double nu1, double g_pi_x, double g_alpha, double g_pi_z,
                             double g_beta, double g_xz, double ridge) {
  // The values are matched to the members by position. All are doubles, so a swapped pair would
  // compile silently.
  return PriorSettings{a_sigma, b_sigma, a_rho, b_rho, nu1,
                       g_pi_x, g_alpha, g_pi_z, g_beta, g_xz, ridge};
}

PriorSettings prior_settings(const Rcpp::List& prior) {
  auto value = [&prior](const char* name) {
    if (!prior.containsElementNamed(name)) {
      Rcpp::stop("'prior' must hold '%s'.", name);
    }
    SEXP v = prior[name];
    // Unlike is_number, this lets NA and NaN through: only type and length are settled here.
    if (!((TYPEOF(v) == INTSXP || TYPEOF(v) == REALSXP) && Rf_length(v) == 1)) {
      Rcpp::stop("'%s' of 'prior' must be a single number.", name);
    }
    return Rf_asReal(v);
  };
  return prior_settings(value("a_sigma"), value("b_sigma"), value("a_rho"), value("b_rho"),
                        value("nu1"), value("g_pi_x"), value("g_alpha"), value("g_pi_z"),
                        value("g_beta"), value("g_xz"), value("ridge"));
}

std::string time_left_text(double seconds) {
  // Clamping first keeps the rounded value within a 32-bit long. Rounding before the unit is
  // chosen carries 59.6 over to "about 1 min 00 s".
  const long s = std::lround(std::max(0.0, std::min(seconds, 1e9)));
  char buf[64];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "about %ld s", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "about %ld min %02ld s", s / 60, s % 60);
  } else {
    // Leftover seconds are dropped, not rounded: 3725 gives "about 1 h 02 min".
    std::snprintf(buf, sizeof buf, "about %ld h %02ld min", s / 3600, (s % 3600) / 60);
  }
  return buf;
}
