// The chain: the stages in their order over the iterations, the keep rule
// and the record, and the result list.
#ifndef VELTRO_DRIVER_H
#define VELTRO_DRIVER_H

#include "controls.h"
#include "model.h"
#include "record.h"
#include "runtime.h"
#include "state.h"

// Runs iterations 1..n_iter: the interrupt check every 1000 iterations and by
// elapsed time, the four stages in their fixed order, the keep rule, and the
// progress lines when 'verbose' (by the rule 'progress', controls.h). Updates
// 'state' and 'store', and 'done', the number of iterations completed; ends
// early only by exception. Ends with an error when the store does not hold
// one draw per kept iteration at the end. Sums is RowSums or MomentSums.
template <class Sums>
void run_chain(SamplerState& state, const RunConstants& fixed, Sums& sums,
               const PriorSettings& prior, const RunLength& run, bool verbose,
               const ProgressRule& progress, DrawStore& store, InterruptClock& clock, int& done);

// run_chain, then the result list of build_result. When the iterations end
// early by an error or an interrupt, the call ends with it, unless
// controls.partial: then the result list holds what the store
// kept before it, with the attribute "failure", a list of 'message' (the
// error's text, or "interrupted"), 'iteration' (the iteration that failed or
// was interrupted), 'iterations_done' and 'interrupted' (TRUE or FALSE).
template <class Sums>
Rcpp::List run_and_collect(SamplerState& state, const RunConstants& fixed, Sums& sums,
                           const PriorSettings& prior, const RunLength& run, bool verbose,
                           const CallControls& controls, DrawStore& store, InterruptClock& clock,
                           const char* path);

// The "failure" attribute of a result cut short, as run_and_collect writes it.
Rcpp::List failure_record(const char* message, int done, bool interrupted);

#endif
