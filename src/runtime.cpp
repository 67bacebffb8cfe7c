// The interrupt clock, the finiteness check of the draws and the run-time
// options; see runtime.h.
#include "runtime.h"

#include <chrono>

namespace {

// Seconds between two interrupt checks at most, whatever the cost of an iteration.
const double kInterruptInterval = 0.1;

thread_local WorkerContext* current_context = nullptr;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WorkerContext* worker_context() { return current_context; }

WorkerScope::WorkerScope(WorkerContext* ctx) : previous_(current_context) {
  current_context = ctx;
}

WorkerScope::~WorkerScope() { current_context = previous_; }

InterruptClock::InterruptClock() : last_(seconds_now()) {}

void InterruptClock::poll() {
  if (seconds_now() - last_ >= kInterruptInterval) {
    check_now();
  }
}

void InterruptClock::check_now() {
  const WorkerContext* ctx = worker_context();
  if (ctx != nullptr) {
    if (ctx->stop != nullptr && ctx->stop->load(std::memory_order_relaxed)) {
      throw Rcpp::internal::InterruptedException();
    }
  } else {
    Rcpp::checkUserInterrupt();
  }
  last_ = seconds_now();
}

void check_finite_draw(double value, const char* name, int iter) {
  if (!R_finite(value)) {
    chain_stop("Non-finite draw of %s in iteration %d.", name, iter);
  }
}

void check_finite_draw(const arma::rowvec& value, const char* name, int iter) {
  if (!value.is_finite()) {
    chain_stop("Non-finite draw of %s in iteration %d.", name, iter);
  }
}

bool partial_results_requested() {
  SEXP value = Rf_GetOption1(Rf_install("VELTRO.partial"));
  if (Rf_isNull(value)) {
    return false;
  }
  if (TYPEOF(value) == LGLSXP && Rf_length(value) == 1 && LOGICAL(value)[0] != NA_LOGICAL) {
    return LOGICAL(value)[0] == TRUE;
  }
  Rcpp::stop("Option 'VELTRO.partial' must be TRUE or FALSE.");
}

int progress_period() {
  SEXP value = Rf_GetOption1(Rf_install("VELTRO.progress_every"));
  if (Rf_isNull(value)) {
    return 1000;
  }
  if ((TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && Rf_length(value) == 1) {
    const double k = Rf_asReal(value);
    if (R_finite(k) && k >= 1.0 && k <= 1e9 && k == static_cast<double>(static_cast<int>(k))) {
      return static_cast<int>(k);
    }
  }
  Rcpp::stop("Option 'VELTRO.progress_every' must be a whole number >= 1.");
}
