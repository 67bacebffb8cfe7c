// The interrupt clock, the finiteness check of the draws and the progress
// lines; see runtime.h.
#include "runtime.h"

#include <chrono>

namespace {

// Seconds between two interrupt checks at most, whatever the cost of an iteration.
const double kInterruptInterval = 0.1;

// Null on a thread until a WorkerScope there sets it; check_now() takes null to mean R's own
// thread.
thread_local WorkerContext* current_context = nullptr;

}  // namespace

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WorkerContext* worker_context() { return current_context; }

// Keeps the context it replaces, so nested scopes on one thread must end in reverse order.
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
    // Relaxed order is enough because only the flag's own value is used; a context without a flag
    // is never stopped here.
    if (ctx->stop != nullptr && ctx->stop->load(std::memory_order_relaxed)) {
      throw Rcpp::internal::InterruptedException();
    }
  } else {
    Rcpp::checkUserInterrupt();
  }
  // Reached only when nothing was thrown, so the next interval counts from the end of this check.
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

ProgressLines::ProgressLines(const ProgressRule& rule, int n_iter)
    : rule_(rule), n_iter_(n_iter), start_(seconds_now()), last_(start_) {}

bool ProgressLines::due(int iter) {
  // Counts iterations instead of time: with every = 100, lines come at 100, 200 and so on. 'every'
  // must not be zero here.
  if (rule_.seconds <= 0.0) return iter % rule_.every == 0;
  const double now = seconds_now();
  if (now - last_ < rule_.seconds) return false;
  last_ = now;
  return true;
}

std::string ProgressLines::line(int iter) const {
  if (rule_.seconds <= 0.0) {
    return "Iteration " + std::to_string(iter) + " / " + std::to_string(n_iter_) + " completed.";
  }
  // Uses the time stored by the last due() that returned true: 200 of 1000 iterations in 10 s give
  // 0.05 s each, so 40 s left.
  const double per_iteration = (last_ - start_) / std::max(iter, 1);
  return "Iteration " + std::to_string(iter) + " / " + std::to_string(n_iter_) + ", " +
         time_left_text(per_iteration * (static_cast<double>(n_iter_) - iter)) + " left.";
}
