// The checks shared by the entry points of the sampler.
#ifndef VELTRO_CHAIN_CHECKS_H
#define VELTRO_CHAIN_CHECKS_H

#include "model.h"

// The run length and the prior settings, in their fixed order, with the
// messages of the 24-argument routine; the first one that fails ends the call.
void check_run_and_prior(int n_iter, int burn_in, int thin, const PriorSettings& prior);

#endif
