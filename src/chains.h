// Several chains of one call at once, on threads.
//
// The chains of a call share everything fixed at set-up (the cross-products,
// the prior scales, the moment tensors or the rows) and differ in their
// start and their random numbers: chain k draws from the stream given by its
// key and index (random.h) and from nothing else, so that it is the same
// chain whatever the number of threads, whichever thread runs it, and in a
// call of its own (a call of one chain runs it on the calling thread). A
// worker thread never calls into R: the calling thread checks for user
// interrupts, writes the progress lines and builds the result lists.
#ifndef VELTRO_CHAINS_H
#define VELTRO_CHAINS_H

#include "controls.h"
#include "driver.h"
#include "model.h"
#include "moment_sums.h"
#include "state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The start of one chain: gamma's starting value and its stream, the index
// 'stream' of the 64-bit 'key', or R's generator when 'own_stream' is false.
struct ChainStart {
  int gamma_init;
  std::uint64_t key;
  std::uint64_t stream;
  bool own_stream = true;
};

// The starts of K chains from the routine's arguments: 'gamma_init' an
// integer vector of length K, 'seeds' a list of K integer vectors of three
// values, the two 32-bit halves of the key (high, then low; any integers but
// NA) and the stream's index (0 to 2^20 - 1); or 'seeds' NULL and one
// chain, which draws from R's generator. Ends the call with an error naming
// the argument otherwise.
std::vector<ChainStart> chain_starts(const Rcpp::IntegerVector& gamma_init, SEXP seeds);

// Checks the routine's thread count (a whole number >= 1).
int checked_threads(int threads);

// Builds, on the calling thread, the sums provider of one chain, whose
// interrupt clock it may poll.
template <class Sums>
using SumsMaker = std::function<std::unique_ptr<Sums>(InterruptClock&)>;

// The providers of the moments path's chains: copies of the one formed at
// set-up, whose tensors are only read.
SumsMaker<MomentSums> copies_of(const MomentSums& shared);

// Runs one chain for every start on up to 'threads' threads (one chain alone
// on the calling thread, as the single-chain routines run theirs), all of them
// reading the quantities 'fixed' for the run, each from its own state started
// by set_initial_state with the start's gamma and init_sd (its draws from the
// chain's stream), its own stream and its own sums provider, which make_sums(clock) builds
// for it on the calling thread, and its own store (make_draw_store with
// keep_first_stage and controls.keep_parameters). Returns the list of the K result lists of
// build_result. When a chain fails or the user interrupts, the other chains
// are stopped at their next interrupt check; with controls.partial each
// result then carries the "failure" attribute of run_and_collect (a chain
// stopped before it started is NULL), otherwise the call ends with the first
// failure's error, or the interrupt.
template <class Sums>
Rcpp::List run_chains_on_threads(const RunConstants& fixed, double var_x, double var_z,
                                 double var_y, double init_sd,
                                 const std::vector<ChainStart>& starts,
                                 const SumsMaker<Sums>& make_sums,
                                 const PriorSettings& prior, const RunLength& run, bool verbose,
                                 bool keep_first_stage, int threads, const char* path,
                                 const CallControls& controls);

#endif
