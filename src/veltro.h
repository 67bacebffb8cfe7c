// The Gibbs sampler of the two-exposure instrumental-variable model: its
// entry point, and the headers of its parts.
//   model.h    the model, the priors, the run length and the keep rule
//   state.h    the parameters, and the constants of a run
//   paths.h    the two paths to the same chain and the sums they provide
//   stages.h   the four updates of an iteration
//   record.h   the kept draws and the result list
//   driver.h   the chain over the iterations
//   controls.h the controls of a call (path, update, partial results, progress)
//              and the prior settings from the routines' arguments
//   runtime.h  the interrupt clock, the finiteness check, the progress lines
#ifndef VELTRO_VELTRO_H
#define VELTRO_VELTRO_H

#include "controls.h"
#include "driver.h"
#include "model.h"
#include "paths.h"
#include "record.h"
#include "runtime.h"
#include "stages.h"
#include "state.h"

// Entry point: checks the 24 arguments in a fixed order, builds the fixed
// quantities and the initial state, runs the chain and returns the result list.
// The six matrices are only read. Random numbers come from R's generator.
Rcpp::List veltro_gibbs(const arma::mat& X, const arma::mat& Z, const arma::mat& Y,
                        const arma::mat& G, const arma::mat& H, const arma::mat& V,
                        int n_iter, int burn_in, int thin,
                        double a_sigma, double b_sigma, double a_rho, double b_rho,
                        double nu1, double g_pi_x, double g_alpha, double g_pi_z,
                        double g_beta, double g_xz, double ridge,
                        int gamma_init, double init_sd, bool verbose,
                        bool keep_first_stage);

#endif
