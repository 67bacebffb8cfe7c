// What a run needs from R while it goes, apart from the model: the interrupt
// clock, the check that every draw is finite, and the progress lines. The
// stages and the sums providers use these; none of them calls back into the
// driver.
#ifndef VELTRO_RUNTIME_H
#define VELTRO_RUNTIME_H

#include <RcppArmadillo.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "controls.h"
#include "random.h"

// What a worker thread's chain needs besides the model and its stream: the
// flag by which the calling thread asks it to stop, and the counter of the
// iterations it has done, read by the calling thread for the progress lines.
// A worker thread never calls into R.
struct WorkerContext {
  const std::atomic<bool>* stop = nullptr;
  std::atomic<int>* done = nullptr;
};

// The context of the calling thread, or nullptr on R's own thread.
WorkerContext* worker_context();

// Makes 'ctx' the calling thread's context for its lifetime.
class WorkerScope {
 public:
  explicit WorkerScope(WorkerContext* ctx);
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  WorkerContext* previous_;
};

// Ends the run with an error whose message is formatted as by Rcpp::stop: on
// R's thread by Rcpp::stop itself, on a worker thread (which must not call
// into R) by a std::runtime_error that the calling thread hands to R.
template <typename... Args>
[[noreturn]] void chain_stop(const char* fmt, Args&&... args) {
  if (worker_context() != nullptr) {
    throw std::runtime_error(tfm::format(fmt, std::forward<Args>(args)...));
  }
  Rcpp::stop(fmt, std::forward<Args>(args)...);
}

// Checks for a user interrupt by elapsed time: poll() is cheap (one clock
// read) and calls Rcpp::checkUserInterrupt once at least 0.1 s have passed
// since the last check, so a long iteration or set-up pass can be stopped
// within a fraction of a second. On a worker thread the check reads the
// stop flag of the thread's context instead, set by the calling thread when
// the user interrupts it or another chain fails.
class InterruptClock {
 public:
  InterruptClock();
  void poll();
  void check_now();  // checks at once and restarts the clock

 private:
  double last_;
};

// Ends the call with "Non-finite draw of <name> in iteration <iter>." when the
// value (or any element) is NaN or infinite.
void check_finite_draw(double value, const char* name, int iter);
void check_finite_draw(const arma::rowvec& value, const char* name, int iter);

// Records that iteration 'iter' is done: for a worker thread's chain in its
// context's counter, which the calling thread reads; nothing on R's thread.
inline void note_iteration_done(int iter) {
  WorkerContext* ctx = worker_context();
  if (ctx != nullptr && ctx->done != nullptr) ctx->done->store(iter, std::memory_order_relaxed);
}

// The progress lines of one chain under a rule of controls.h: due(iter)
// after iteration 'iter' says whether a line comes now, line(iter) is its
// text (without the newline). The clock starts at construction, with the
// iterations.
class ProgressLines {
 public:
  ProgressLines(const ProgressRule& rule, int n_iter);
  bool due(int iter);
  std::string line(int iter) const;

 private:
  ProgressRule rule_;
  int n_iter_;
  double start_, last_;
};

// The seconds of a steady clock, for elapsed times.
double seconds_now();

#endif
