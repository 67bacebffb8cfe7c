# The native routine has two paths to the same chain, chosen by the control
# 'path' of the several-chain routines (the 24-argument routine takes the
# direct one) and reported in the attribute "path" of its result.

# The arguments of the several-chain routines from the 24 of gibbs_args(),
# before the seeds: the prior settings as one list.
chain_call_args <- function(args) {
  prior <- c("a_sigma", "b_sigma", "a_rho", "b_rho", "nu1", "g_pi_x", "g_alpha", "g_pi_z", "g_beta", "g_xz",
             "ridge")
  c(args[c("X", "Z", "Y", "G", "H", "V", "n_iter", "burn_in", "thin")], list(prior = args[prior]),
    args[c("gamma_init", "init_sd", "verbose", "keep_first_stage")])
}

# The chains of veltro_gibbs_chains() on the 24 arguments of gibbs_args(),
# on the streams 'seeds' and 'threads' threads, under the controls '...'
# (path, update, partial, progress_every, progress_seconds).
call_chains <- function(args, seeds, threads = 1L, ...) {
  do.call(VELTRO:::veltro_gibbs_chains, unname(c(chain_call_args(args), list(seeds, threads, list(...)))))
}

# The one chain of veltro_gibbs_chains() on R's generator ('seeds' NULL):
# the chain of veltro_gibbs() on the same arguments under the controls '...'.
call_chain <- function(args, ...) call_chains(args, NULL, 1L, ...)[[1L]]

# The chains of veltro_gibbs_moments_chains() from the moments object 'obj'
# with the other arguments of gibbs_args() ('args'), as call_chains().
call_moments_chains <- function(obj, args, seeds, threads = 1L, ...) {
  a <- chain_call_args(args)[-(1:6)]
  do.call(VELTRO:::veltro_gibbs_moments_chains, unname(c(list(obj), a, list(seeds, threads, list(...)))))
}

# Runs 'expr' with veltro()'s path forced by its option, "direct" or "moments".
with_path <- function(path, expr) withr::with_options(list(VELTRO.path = path), expr)

# The result list without its "path" attribute, to compare with the reference.
drop_path <- function(res) {
  attr(res, "path") <- NULL
  res
}
