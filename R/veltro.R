#' Bayesian IV regression with two interacting exposures
#'
#' Fits, by Gibbs sampling, the joint model
#' \deqn{x = G \Pi_X^\top + V \alpha_X^\top + e_X,}
#' \deqn{z = H \Pi_Z^\top + V \alpha_Z^\top + e_Z,}
#' \deqn{y = \mu + \beta_X \hat x + \beta_{XZ} (\hat x \circ \hat z) + \beta_Z \hat z + V \alpha_Y^\top + e_Y,}
#' where \eqn{\hat x = G \Pi_X^\top + V \alpha_X^\top} and
#' \eqn{\hat z = H \Pi_Z^\top + V \alpha_Z^\top} are the fitted exposures, with
#' g-priors on every coefficient block, inverse-gamma priors on the error
#' variances and a spike-and-slab prior on the causal pair
#' (\eqn{\beta_X}, \eqn{\beta_{XZ}}) switched by the indicator `gamma`. See
#' [veltro_prior()] for the priors.
#'
#' The model can be given as a formula and a data frame,
#' `outcome ~ x * z + covariates | instruments of x | instruments of z`, in the
#' conventions of multi-part formulas (\pkg{Formula}), or as a string holding
#' such a formula: the first part names the two exposures through their one
#' product term `x * z` (or `x + z + x:z`) and may add covariates, which may be
#' factors or transformations (expanded by [model.matrix()]); the second and
#' third parts list the instruments of `x` and of `z`. The order in `x * z` ties
#' the exposures to the instrument parts: the first factor of the product is
#' instrumented by the second part, the second factor by the third. So that a
#' formula cannot be read as another model, `veltro()` refuses, naming the term,
#' a first part with more than one product of two variables (make a product of
#' covariates a column of `data` first), a covariate term that holds an
#' exposure or the outcome (`x:w`, `x * z * w`, `I(x^2)`), an exposure or the
#' outcome among the instruments (but for an exposure alone in its own part:
#' see "An exogenous exposure" below), and `.` in any part. An instrument may
#' appear in both instrument parts, and a part may be a matrix column of
#' `data` (`| G | H` with `data$G` a matrix, for many instruments such as
#' genetic variants). Or as vectors and matrices `X`, `Z`, `Y`, `G`, `H`
#' and `V`. Both give the same fit for the same data and seed.
#'
#' @section An exogenous exposure:
#' An exposure that needs no instrument, such as a moderator taken as
#' exogenous, is written as its own instrument, alone in its part:
#' `lwage ~ educ * exper + age | fatheduc + motheduc | exper` instruments
#' `educ` by the parents' education and takes `exper` as exogenous. It is the
#' matrix call with the exposure as its own instrument matrix (`H = z`, or
#' `G = x` for the first exposure), and gives the same fit for the same seed.
#' The model is then the one above with `H = z`: the first stage of `z` is
#' its regression on itself (and the covariates), so the fitted exposure is
#' \eqn{\hat z = z}{z_fit = z} up to the g-prior's shrinkage (a factor of
#' about `g_pi_z / (1 + g_pi_z)`, n / (n + 1) by default) and a posterior
#' spread of the order of the small `sigma_Z_sq`, and the interaction is
#' \eqn{\hat x \circ z}{x_fit * z}. What this assumes is that `z` is
#' exogenous: independent of the outcome's error term given the covariates,
#' as an instrument must be. The partial F of the first stage of `z` is then
#' very large and says nothing about instrument strength; the check that the
#' instruments of `z` (now `z` itself) do not predict `x` beyond `G` and the
#' covariates still applies, since the first stage of `x` uses `G` alone,
#' while the converse check and the correlation of the two first-stage
#' residuals are not defined (`NA` in `fit$diagnostics$assumptions`), the
#' least-squares residual of `z` being 0.
#' An exposure among other instruments (`| z + w`), or among those of the
#' other exposure, is refused.
#'
#' @section Standardisation and where the priors live:
#' With `standardize = TRUE` (the default) the sampler runs on standardised
#' data: `X`, `Z`, `Y` and every column of `G`, `H` and `V` are centred and
#' divided by their standard deviation, and a constant column gives every
#' equation an intercept (constant columns of `V` are that intercept and are
#' dropped). The priors of [veltro_prior()] therefore live on the
#' standardised scale, so the answer does not depend on the units or the
#' origin of the data. The kept draws and the posterior means are mapped back
#' to the data's own units exactly: with centres \eqn{m} and standard
#' deviations \eqn{s}, and \eqn{b} the coefficients on the standardised scale,
#' \deqn{\beta_{XZ} = s_Y b_{XZ} / (s_X s_Z),}
#' \deqn{\beta_X = s_Y (b_X / s_X - b_{XZ} m_Z / (s_X s_Z)),}
#' \deqn{\beta_Z = s_Y (b_Z / s_Z - b_{XZ} m_X / (s_X s_Z)),}
#' the instrument and covariate coefficients scale by the ratio of the
#' standard deviations, and the error variances by \eqn{s^2}.
#' `standardize = FALSE` hands the data to the sampler as given (with a
#' column of ones as `V` when `V` is `NULL`); the priors then live on the
#' data's scale and the answer depends on it.
#'
#' @section Reading the causal coefficients:
#' In a model with an interaction, `Beta_X` is the effect of `X` on `Y` where
#' `Z` is zero, and `Beta_Z` the effect of `Z` where `X` is zero, in the data's
#' units; `Beta_XZ` is how the effect of `X` changes per unit of `Z`.
#' [effect_at()] gives the effect of either exposure at chosen values of the
#' other, draw by draw, and [print()][print.veltro] shows each at the other's
#' mean; or centre `Z` yourself before the fit.
#' `gamma` is the indicator of the spike-and-slab prior of the pair
#' (`Beta_X`, `Beta_XZ`). Its posterior mean, the posterior inclusion
#' probability (PIP), is the posterior probability that the pair is away from
#' zero at the resolution of the data: the spike holds effects smaller than
#' about a tenth of their posterior sd (the default `nu1 = 0.01 / g_xz` of
#' [veltro_prior()]), and [print()][print.veltro] states that width in the
#' data's units. The PIP then tends to 1 as the evidence of an effect of `X`
#' (main or through the interaction) grows, and to 0 when there is none. A
#' larger `nu1` widens the spike (effects up to its width count as zero); a
#' larger `g_xz` widens the slab, which lowers the PIP of small effects (the
#' usual Bayes-factor penalty of a vaguer alternative).
#'
#' @section Updates of gamma:
#' By default (`update = "collapsed"`) every iteration draws, after the two
#' first stages, `sigma_Y_sq`, then `gamma` from its full conditional with the
#' whole outcome block (`mu`, the covariates' coefficients, `Beta_Z` and the
#' causal pair) integrated out, then that block given `gamma` in one draw:
#' a draw from the joint full conditional of (`gamma`, block), exact like
#' every other step. `update = "joint"` integrates out only the causal pair,
#' so that `mu`, `Beta_Z` and the covariates' coefficients stay where the
#' current state of `gamma` put them; with weak instruments and large n
#' (the fitted exposures, their product and the covariates then correlated)
#' `gamma` changes state several times less often than with the collapsed
#' update. `update = "conditional"` draws the pair first and then `gamma`
#' given the pair, as the native routine does when called directly; with a
#' narrow spike `gamma` then almost never changes state. All three leave the
#' same posterior invariant. The fit records its update in `fit$update`.
#'
#' @section Error terms:
#' The model takes the error terms of the three equations as independent. A
#' confounder of the exposures and the outcome makes them correlated; the
#' estimates of `Beta_X` and `Beta_XZ` stay consistent, but the posterior of
#' `Beta_Z` is then somewhat too narrow (in our simulations with a strong
#' confounder its 95% intervals covered the truth about 91% to 93% of the
#' time; see the article "Validation and performance").
#'
#' @section Intercepts and `mu`:
#' The outcome equation has two intercepts, `mu` and the coefficient of the
#' constant column of the covariates; only their sum is identified, so the
#' draws of `mu` alone wander and its R-hat means nothing. Summaries,
#' [print()][print.veltro] and the draws of [as_draws()][as_draws.veltro]
#' therefore leave `mu` out; the intercepts of the three equations, in the
#' data's units, are in [coef()][coef.veltro] as posterior means. The native
#' results, `mu` included, stay in `fit$chains`.
#'
#' @section Diagnostics:
#' At the end of the call `veltro()` warns, once, when its answer is not to
#' be trusted (the warnings are kept in `fit$warnings`; [print()][print.veltro]
#' counts them in one line and [summary()][summary.veltro] repeats them in
#' full): an R-hat above 1.01 (with two or
#' more chains) or a bulk or tail effective sample size below 400 for a causal
#' coefficient (rank-normalised, with the values of `posterior::rhat()`,
#' `posterior::ess_bulk()` and `posterior::ess_tail()`); an indicator `gamma`
#' that changed state only a few times in a chain, or chains that disagree
#' about it; weak instruments (a first-stage
#' partial F below 10); a causal prior scale near zero (an exposure that its
#' instruments do not explain). It also checks two assumptions of the model
#' before the sampler runs: that the instruments of one exposure do not predict
#' the other exposure beyond that one's own instruments and the covariates (the
#' partial F of `H` in the least-squares first stage of `x`, and of `G` in that
#' of `z`, with a warning when its p-value is below 0.001), and that the two
#' first-stage residuals are not nearly collinear (a warning when their
#' correlation exceeds 0.9 in absolute value). The statistics are in
#' `fit$diagnostics$assumptions`.
#'
#' @section Chains and reproducibility:
#' With `chains = 1` the sampler draws from R's own random number generator,
#' so `set.seed(s); veltro(...)` reproduces a run exactly. With several chains
#' (four by default), each runs on a random stream of its own: the
#' xoshiro256++ generator (Blackman and Vigna) of the BH package's
#' Boost.Random, chain k on the k-th of its non-overlapping streams, all of
#' them keyed by two draws from R's generator, so `set.seed()` before the call
#' reproduces them all. By default they run at once on threads of this R
#' process (`options(VELTRO.threads)`, else the number of cores; 2 under
#' `R CMD check`), sharing one set-up: with any number of threads, and with
#' `options(VELTRO.threads = 1)`, each chain is the same. Under a parallel
#' [future::plan()] such as `future::plan("multisession")` each chain is a
#' future instead, on the same stream, with the same result. Every chain starts
#' the causal pair at 0, so that its first sweep draws the first stages from
#' their own equations (near their least-squares fits, without a pull from
#' the outcome): a pair started far from 0 can drive an instrument
#' coefficient to 0 and leave the chain in a distant local mode of the
#' posterior for the whole run. `gamma` starts in the slab in odd chains
#' and in the spike in even ones, and the chains run on their own random
#' streams, so that R-hat, the comparison of the chains' means and
#' log-likelihoods and the behaviour of `gamma` can show a chain that went
#' elsewhere. With fewer than 4 chains a distant mode may go unseen, and
#' [print()][print.veltro] says so. With `verbose = TRUE` every chain shows
#' its progress as it runs.
#'
#' @section When a run fails or is interrupted:
#' A run that fails part-way (a precision matrix that cannot be inverted, a
#' draw that is not finite) or is interrupted does not lose what it did:
#' `veltro()` stops with a condition of class `"veltro_failure"` (and
#' `"veltro_interrupted"` after an interrupt, e.g. Ctrl-C) whose message names
#' the chain and the iteration, and whose elements hold what was done:
#' \describe{
#'   \item{`chain`, `iteration`}{where it happened (`NA` when an interrupt
#'     came while the chains ran in parallel);}
#'   \item{`cause`}{the sampler's own message;}
#'   \item{`iterations`}{the iterations each chain had done (from its progress
#'     lines under a parallel plan);}
#'   \item{`draws`}{for each chain, its kept draws so far in the data's units,
#'     an iteration x variable matrix as in a fit's `draws` (`NULL` for a chain
#'     that kept nothing or was stopped);}
#'   \item{`chains`}{for each chain, the sampler's result list as far as it went.}
#' }
#' Recover them with, for example,
#' `tryCatch(veltro(...), veltro_failure = function(e) e$draws)`. An
#' interrupt or the failure of one chain stops the others: the chains on
#' threads at their next check (within a fraction of a second), and under a
#' parallel [future::plan()] by cancelling their futures, which stops their
#' workers, so the next call starts at once.
#'
#' @param formula A formula `y ~ x * z + covariates | g1 + g2 | h1 + h2`, or
#'   a string holding one (see Details).
#' @param data A data frame holding the variables of `formula`, or a lazy
#'   table of \pkg{dbplyr}: the fit then comes from the moments of its rows
#'   ([veltro_moments()]), and keeps no rows.
#' @param subset An optional vector selecting the rows of `data` to use.
#' @param na.action What to do with rows holding missing values, as in
#'   [lm()]: a function such as [na.omit()] (the default, from
#'   `getOption("na.action")`) or [na.fail()].
#' @param weights Not supported: the model has no case weights; giving them
#'   is an error.
#' @param X,Z Exposures: numeric vectors, one-column matrices or one-column
#'   data frames, of the same length n >= 2. For `veltro(moments)`, `X` is a
#'   [veltro_moments()] object.
#' @param Y Outcome, of the same form and length.
#' @param G,H Instruments of `X` and of `Z`: numeric matrices or data frames
#'   with n rows (a numeric vector is one instrument).
#' @param V Covariates of all three equations, with n rows, or `NULL` for
#'   none. Factors must be expanded first, with [model.matrix()] or through
#'   the formula interface.
#' @param n_iter Number of iterations of each chain.
#' @param burn_in Number of initial iterations that are never kept,
#'   `0 <= burn_in < n_iter`.
#' @param thin Keep every `thin`-th iteration after the burn-in; the kept
#'   iterations are `burn_in + thin`, `burn_in + 2 * thin`, ... At most
#'   `n_iter - burn_in`, so that at least one draw is kept.
#' @param prior Prior settings from [veltro_prior()].
#' @param standardize Run the sampler on standardised data and report in the
#'   data's units (the default), or hand the data to the sampler as given.
#' @param ridge Non-negative loading added to the diagonal of every matrix
#'   the sampler inverts or solves. The default 0 leaves the model exact;
#'   a small value (say `1e-8`) rescues collinear instruments or covariates.
#'   A ridge above 1% of the smallest cross-product it is added to (the
#'   squared length of a column of `G`, `H` or `V` on the sampler's scale)
#'   shrinks every coefficient towards 0, and `veltro()` warns.
#' @param gamma_init Starting value of `gamma` for every chain: 1 starts the
#'   causal pair in the slab, 0 in the spike. The default `NULL` starts one
#'   chain in the slab and spreads several chains over both states.
#' @param init_sd Standard deviation of random starting values of `Beta_X`
#'   and `Beta_XZ` on the sampler's scale, for every chain. The default `NULL`
#'   is 0: every chain starts the pair at 0 (see "Chains and
#'   reproducibility"). At most `1e100`: starting values whose squares
#'   overflow could not be drawn from.
#' @param verbose Print the progress of the chains: every few seconds a line
#'   for each chain still running, with the iterations it has done and an
#'   estimate of the time left, and at the end one line with the time the
#'   chains took (a fit of a second or two prints that line alone). Defaults
#'   to [interactive()].
#' @param keep_first_stage Also keep the draws of the instrument coefficients
#'   `Pi_X` and `Pi_Z`.
#' @param chains Number of independent chains.
#' @param na_action What to do with missing values (`NA`, `NaN`) in any input
#'   of the matrix interface: `"fail"` (the default; also `"na.fail"` or
#'   [na.fail()]) stops naming the argument, the row and the column; `"omit"`
#'   (also `"na.omit"` or [na.omit()]) drops every row that is incomplete in
#'   any input and reports how many were dropped. Infinite values are always
#'   an error.
#' @param update How `gamma` is updated: `"collapsed"` (the default) with the
#'   whole outcome block integrated out, `"joint"` with the causal pair
#'   integrated out, or `"conditional"` given the pair (see "Updates of
#'   gamma").
#' @param model Keep the rows in the fit, for [fitted()][fitted.veltro],
#'   [residuals()][residuals.veltro] and [predict()][predict.veltro] without
#'   `newdata`: the model frame of a formula call, the matrices of a matrix
#'   call (never both). `FALSE` keeps neither, so that the fit's size does not
#'   grow with n.
#' @section Fits from moments:
#' On the moments path (see `path` below) the rows are read once: their
#' moments ([veltro_moments()]) are formed in one call over the columns, on
#' several threads (`options(VELTRO.threads)`), and every chain, check and
#' statistic is taken from them; under a parallel [future::plan()] the
#' workers receive the moments, not the data. `veltro(moments)` fits from a
#' [veltro_moments()] object alone (formed from a data frame, from chunks of
#' rows, by a database, or combined over sites), with the arguments of the
#' matrix method; [fitted()][fitted.veltro], [residuals()][residuals.veltro]
#' and [predict()][predict.veltro] without `newdata` then say that the rows
#' are not there.
#' @param ... For the formula method, the arguments of the matrix method
#'   (`n_iter`, `prior`, `chains`, ...).
#'
#' @return An object of class `"veltro"`. Use [print()][print.veltro],
#'   [summary()][summary.veltro], [coef()][coef.veltro],
#'   [confint()][confint.veltro], [vcov()][vcov.veltro],
#'   [effect_at()], [fitted()][fitted.veltro], [predict()][predict.veltro],
#'   [update()][update.veltro], [tidy()][tidy.veltro],
#'   [plot()][plot.veltro], [as_draws()][as_draws.veltro],
#'   [log_lik()][log_lik.veltro] (for `loo::loo()` and `loo::waic()`) and
#'   [posterior_predict()][posterior_predict.veltro] on it. Its
#'   elements include
#'   \describe{
#'   \item{`draws`}{the kept draws in the data's units, an iteration x chain x
#'     variable array (`Beta_X`, `Beta_XZ`, `Beta_Z`, `gamma`, `loglik` and,
#'     with `keep_first_stage`, `Pi_X[...]`, `Pi_Z[...]`);}
#'   \item{`chains`}{the result list of the native sampler for each chain,
#'     untouched, on the sampler's (standardised) scale: posterior means
#'     (`Beta_X_mean`, `Pi_X_mean`, `mu_mean`, ...), `n_keep`, the kept draws
#'     of `Beta_X`, `Beta_XZ`, `Beta_Z`, `gamma`, `mu` and the log-likelihood,
#'     and `prior_scale` (the sampler's draws of the other parameters are in
#'     `parameter_draws` instead);}
#'   \item{`parameter_draws`}{for a fit that keeps its rows, the kept draws,
#'     in the data's units and the chains one after another, of every
#'     parameter of the likelihood that `draws` does not hold: a list of
#'     `Pi_X` and `Pi_Z` (draws x instruments matrices, unless
#'     `keep_first_stage` put them in `draws`), `Alpha_X`, `Alpha_Z`,
#'     `Alpha_Y` (draws x coefficients matrices laid out as in
#'     [coef()][coef.veltro], the intercept first), `mu` (on the data as
#'     given without a constant covariate, else `NULL`) and `sigma_X_sq`,
#'     `sigma_Z_sq`, `sigma_Y_sq`; read by [log_lik()][log_lik.veltro] and
#'     [posterior_predict()][posterior_predict.veltro]. `NULL` for a fit
#'     without rows;}
#'   \item{`standardization`}{the centres and scales used;}
#'   \item{`path`}{for each chain, the way the sampler formed its sums:
#'     `"direct"` (over the rows at every iteration) or `"moments"` (from
#'     moments of the data formed once; the cost of an iteration then does not
#'     grow with n). The sampler chooses from the dimensions of the data; set
#'     `options(VELTRO.path = "direct")` or `"moments"` to force either. Both
#'     give the same chain up to rounding;}
#'   \item{`diagnostics`, `warnings`}{R-hat and effective sample sizes, the
#'     behaviour of `gamma`, the first-stage strength, and the warnings;}
#'   \item{`call`, `formula`, `settings`, `prior`, `dims`, `colnames`,
#'     `labels`, `n_dropped`}{the call and the set-up of the fit.}
#'   }
#'
#' @examples
#' set.seed(1)
#' n <- 500
#' d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), h1 = rnorm(n), h2 = rnorm(n),
#'                 age = runif(n, 20, 60))
#' x_fit <- 10 + d$g1 - 0.5 * d$g2
#' z_fit <- 5 + 0.8 * d$h1 + 0.4 * d$h2
#' d$x <- x_fit + rnorm(n)
#' d$z <- z_fit + rnorm(n)
#' d$y <- 0.5 * x_fit + 0.3 * x_fit * z_fit - 0.2 * z_fit + 0.01 * d$age + rnorm(n)
#' fit <- veltro(y ~ x * z + age | g1 + g2 | h1 + h2, data = d,
#'               n_iter = 1500, burn_in = 500, chains = 2)
#' fit
#' confint(fit)
#'
#' # The same fit from vectors and matrices
#' fit2 <- with(d, veltro(x, z, y, cbind(g1, g2), cbind(h1, h2), V = cbind(age),
#'                        n_iter = 1500, burn_in = 500, chains = 2))
#' @export
veltro <- function(X, ...) {
  UseMethod("veltro")
}

#' @rdname veltro
#' @export
veltro.default <- function(X, Z, Y, G, H, V = NULL, n_iter = 5000, burn_in = 1000, thin = 1,
                           prior = veltro_prior(), standardize = TRUE, ridge = 0,
                           gamma_init = NULL, init_sd = NULL, verbose = interactive(),
                           keep_first_stage = FALSE, chains = 4,
                           na_action = c("fail", "omit"), update = c("collapsed", "joint", "conditional"),
                           model = TRUE, ...) {
  cl <- match.call()
  cl[[1L]] <- quote(veltro)
  settings <- veltro_settings(n_iter = n_iter, burn_in = burn_in, thin = thin, prior = prior,
                              standardize = standardize, ridge = ridge, gamma_init = gamma_init,
                              init_sd = init_sd, verbose = verbose, keep_first_stage = keep_first_stage,
                              chains = chains, na_action = if (missing(na_action)) "fail" else na_action,
                              update = if (missing(update)) "collapsed" else update, model = model, ...)
  absent <- c(X = missing(X), Z = missing(Z), Y = missing(Y), G = missing(G), H = missing(H))
  if (any(absent)) stop_arg(sprintf("'%s' is required.", names(absent)[absent][1L]))
  fit_veltro(rows_source(X, Z, Y, G, H, V, settings$na_action), settings, list(call = cl))
}

# The settings of a fit, under veltro()'s names and with its defaults (the
# formals of veltro.default(), which a test holds to these); any other
# argument is an error naming it.
veltro_settings <- function(n_iter = 5000, burn_in = 1000, thin = 1, prior = veltro_prior(), standardize = TRUE,
                            ridge = 0, gamma_init = NULL, init_sd = NULL, verbose = interactive(),
                            keep_first_stage = FALSE, chains = 4, na_action = c("fail", "omit"),
                            update = c("collapsed", "joint", "conditional"), model = TRUE, ...) {
  extra <- list(...)
  if (length(extra) > 0L) {
    given <- names(extra) %||% rep("", length(extra))
    stop_arg(sprintf("Unknown argument%s to veltro(): %s.", if (length(given) > 1L) "s" else "",
                     paste0("'", ifelse(nzchar(given), given, "<unnamed>"), "'", collapse = ", ")))
  }
  list(n_iter = n_iter, burn_in = burn_in, thin = thin, prior = prior, standardize = standardize, ridge = ridge,
       gamma_init = gamma_init, init_sd = init_sd, verbose = verbose, keep_first_stage = keep_first_stage,
       chains = chains, na_action = if (missing(na_action)) "fail" else na_action,
       update = if (missing(update)) "collapsed" else update, model = model)
}

# What a fit is made from: the rows of a call (checked, incomplete rows
# dropped or refused; the formula interface names the variables in the
# data, 'vars', and gives the rows of the data as given, 'rows', and the
# labels of the causal coefficients), or a moments object.
rows_source <- function(X, Z, Y, G, H, V, na_action, rows = NULL, vars = NULL, labels = NULL,
                        missing_signal = FALSE) {
  call_rows <- rows_of_call(X, Z, Y, G, H, V, na_action, rows, vars, labels, missing_signal)
  c(call_rows, list(vars = vars, labels = labels, moments = NULL))
}
moments_source <- function(moments) {
  list(data = NULL, rows = NULL, n = moments$n, n_dropped = moments$n_dropped, vars = NULL,
       labels = moments$labels, moments = moments)
}

# The fit of every interface, from its source (rows_source() or
# moments_source()) and its settings (veltro_settings()), with the fields
# of new_veltro() that the interface alone knows ('fields': the call, the
# formula and its terms, ...), and the wall time between two progress lines
# when 'verbose'.
fit_veltro <- function(source, settings, fields = list(), progress_seconds = 5) {
  check_path_option()
  set <- checked_settings(settings)
  input <- sampler_input(source, set, keeps_frame = !is.null(fields$model))
  st <- input$st
  names <- input$names
  prior <- input$prior
  chains <- set$chains
  update <- set$update
  base <- c(input$native, list(n_iter = set$n_iter, burn_in = set$burn_in, thin = set$thin,
                               prior = prior[c("a_sigma", "b_sigma", "a_rho", "b_rho", "nu1", "g_pi_x",
                                               "g_alpha", "g_pi_z", "g_beta", "g_xz")],
                               gamma_init = 1L, init_sd = 0, verbose = set$verbose,
                               keep_first_stage = set$keep_first_stage))
  base$prior$ridge <- set$ridge
  input$native <- NULL
  starts <- lapply(seq_len(chains), chain_starts, K = chains, gamma_init = set$gamma_init,
                   init_sd = set$init_sd)
  args <- lapply(starts, function(s) utils::modifyList(base, s))
  rm(base)
  runs <- with_failure_draws(run_chains(args, set$verbose, list(path = input$path, update = update,
                                                              keep_parameters = input$keep_parameters),
                                       progress_seconds),
                             st, names)
  rm(args)
  attr(runs, "scale") <- if (set$standardize) "standardised" else "data"
  # The draws of the parameters the result lists hold only for the
  # likelihood go, in the data's units, to the fit's parameter_draws; the
  # result lists are then those of veltro_gibbs().
  parameter_draws <- if (input$keep_parameters) pooled_parameter_draws(runs, st)
  for (k in seq_along(runs)) runs[[k]]$parameter_draws <- NULL
  path <- vapply(runs, function(r) attr(r, "path") %||% NA_character_, "")

  labels <- source$labels %||% list(Beta_X = "Beta_X", Beta_XZ = "Beta_XZ", Beta_Z = "Beta_Z")
  draws <- draws_in_data_units(runs, st, names)
  means <- lapply(runs, unstandardize_means, st = st, names = names)
  gamma_probability <- if (update != "conditional") {
    matrix(unlist(lapply(runs, attr, "gamma_probability")), ncol = length(runs))
  }
  slab_sd <- causal_prior_sds(list(chains = runs, prior = prior, standardization = st,
                                   exposure_means = input$exposure_means))$slab
  diagnostics <- fit_diagnostics(draws, input$first_stage,
                                 relative_prior_scale(runs[[1L]]$prior_scale, st), labels,
                                 gamma_probability, slab_sd, update)
  warnings <- trust_warnings(diagnostics)
  diagnostics$assumptions <- input$assumptions
  warnings <- c(warnings, assumption_warnings(input$assumptions, labels))

  core <- list(
    draws = draws, means = means, chains = runs, parameter_draws = parameter_draws,
    settings = list(n_iter = set$n_iter, burn_in = set$burn_in, thin = set$thin, ridge = set$ridge,
                    standardize = set$standardize, gamma_init = vapply(starts, `[[`, 1L, "gamma_init"),
                    init_sd = vapply(starts, `[[`, 0, "init_sd"),
                    keep_first_stage = set$keep_first_stage, chains = chains),
    prior = prior, standardization = st[c("centre", "scale", "intercept", "standardized")],
    data = if (set$model) input$data,
    dims = c(n = source$n, p_G = length(names$G), p_H = length(names$H), p_V = input$p_V),
    colnames = names, dropped_constant = input$dropped_constant, labels = labels,
    exposure_means = input$exposure_means, path = path, update = update, diagnostics = diagnostics,
    warnings = warnings, notes = trust_notes(diagnostics), n_dropped = source$n_dropped
  )
  fit <- do.call(new_veltro, utils::modifyList(core, fields, keep.null = TRUE), quote = TRUE)
  rm(core)
  for (w in warnings) warning(w, call. = FALSE)
  fit
}

# The settings of veltro_settings(), checked, each error naming its
# argument.
checked_settings <- function(settings) {
  s <- settings
  s$n_iter <- check_whole(s$n_iter, "n_iter", min = 1)
  s$burn_in <- check_whole(s$burn_in, "burn_in", min = 0)
  if (s$burn_in >= s$n_iter) {
    stop_arg(sprintf("'burn_in' must be smaller than 'n_iter' (%d); got %d.", s$n_iter, s$burn_in))
  }
  s$thin <- check_whole(s$thin, "thin", min = 1)
  if (s$thin > s$n_iter - s$burn_in) {
    stop_arg(sprintf(paste0("'thin' must be at most n_iter - burn_in (%d), so that at least one draw ",
                            "is kept; got %d."), s$n_iter - s$burn_in, s$thin))
  }
  if (!inherits(s$prior, "veltro_prior")) {
    stop_arg(sprintf("'prior' must come from veltro_prior(); got %s.", show_value(s$prior)))
  }
  s$standardize <- check_flag(s$standardize, "standardize")
  s$ridge <- check_nonnegative(s$ridge, "ridge")
  gamma_init <- s$gamma_init
  if (!is.null(gamma_init)) {
    if (!((is_single_number(gamma_init) || (is.logical(gamma_init) && length(gamma_init) == 1L &&
                                            !is.na(gamma_init))) && gamma_init %in% c(0, 1))) {
      stop_arg(sprintf("'gamma_init' must be 0, 1 or NULL; got %s.", show_value(gamma_init)))
    }
    s["gamma_init"] <- list(as.integer(gamma_init))
  }
  if (!is.null(s$init_sd)) {
    s$init_sd <- check_nonnegative(s$init_sd, "init_sd")
    if (s$init_sd > 1e100) {
      stop_arg(sprintf(paste0("'init_sd' must be at most 1e100; got %s. Starting values of the causal pair of ",
                              "about 1e154 or more have squares that overflow double precision, so the first ",
                              "iteration cannot be drawn; a useful spread is of the order of 1 on the sampler's ",
                              "(standardised) scale."), format(s$init_sd)))
    }
  }
  s$verbose <- check_flag(s$verbose, "verbose")
  s$keep_first_stage <- check_flag(s$keep_first_stage, "keep_first_stage")
  s$chains <- check_whole(s$chains, "chains", min = 1, max = 1000)
  s$update <- check_choice(s$update, "update", c("collapsed", "joint", "conditional"))
  s$model <- check_flag(s$model, "model")
  s
}

# What the chains are given, from the source and the checked settings 'set':
# one preparation for both paths (R/prepare.R), where every check, statistic
# and the standardisation come from the first pass over the rows, which the
# moments hold or which is formed here from the rows of a call; then the sums
# provider of the path: the rows on the sampler's scale ('native': X, Z, Y,
# G, H, V) or the moments ('native': moments), formed from the first pass
# once. Also: the path, the standardisation 'st', the prior with its slab
# scale resolved, the names of the blocks, the first-stage statistics and the
# assumption checks, the covariates dropped as constant, the exposures' means,
# the rows as the sampler sees them ('data': V without its constant columns
# when standardised), and whether the chains keep every parameter's draws
# ('keeps_frame': the fit keeps a model frame).
sampler_input <- function(source, set, keeps_frame = FALSE) {
  data <- source$data
  given <- source$moments
  standardize <- set$standardize
  ridge <- set$ridge
  p_V <- if (is.null(data)) given$dims[["p_V"]] else block_ncol(data$V)
  path <- if (!is.null(given)) "moments" else
    fit_path(source$n, block_ncol(data$G), block_ncol(data$H), if (standardize) 1L + p_V else max(1L, p_V),
             set$chains)
  fp <- source$first_pass %||% given %||% rows_first_pass(data, source$labels)
  check_magnitudes(fp, data, source$rows, source$vars)
  check_prepared(fp, ridge, standardize)
  mom <- given
  if (is.null(mom) && path == "moments") {
    # The pass tells of itself only where it takes a while (of the order of a
    # second from a million rows), so that a fast fit prints its last line alone.
    mom <- moments_of_rows(data, fp, source$labels, resolve_threads(), set$verbose && source$n >= 1e6)
  }
  if (!is.null(mom) && is.null(mom$T)) {
    if (is.null(data)) {
      stop_arg(paste0("The columns of these moments cannot be whitened (collinear after centring), and the ",
                      "rows are not there for the direct path: drop the collinear columns."))
    }
    path <- "direct"  # columns that cannot be whitened: the rows are needed at every iteration
    mom <- NULL
  }
  keep_V <- seq_len(p_V)
  dropped_constant <- character(0)
  if (standardize) {
    varies_V <- fp$varies[first_pass_columns(fp$dims)$V]
    keep_V <- which(varies_V)
    dropped_constant <- fp$names$V[!varies_V]
    if (!is.null(data) && length(keep_V) < p_V) data$V <- block_columns(data$V, keep_V)
  }
  if (!is.null(mom)) {
    nat <- native_moments(mom, standardize)
    st <- nat$st
    native <- list(moments = nat$moments)
  } else {
    st <- standardize_rows(data, fp, standardize, keep_V)
    warn_large_ridge(ridge, st$native, source$vars)
    native <- st$native
    for (m in c("X", "Z", "Y")) dim(native[[m]]) <- c(source$n, 1L)
  }
  st$native <- NULL
  names <- if (is.null(data)) mom$names[c("G", "H")] else list(G = block_colnames(data$G), H = block_colnames(data$H))
  names$V <- st$V_names
  # The exposures' sample means, for the effects at the moderator's mean of
  # a fit on the data as given.
  ix <- first_pass_columns(fp$dims)
  list(
    path = path, native = native, st = st, names = names, p_V = p_V, dropped_constant = dropped_constant,
    first_stage = first_stage_first_pass(fp), assumptions = assumption_checks_moments(fp),
    prior = resolve_prior(set$prior, source$n,
                          function() exposure_slab_scale(slab_cross_products(fp, st), ridge)),
    exposure_means = c(X = unname(fp$mean[[ix$x]]), Z = unname(fp$mean[[ix$z]])), data = data,
    # A fit that keeps its rows (the matrices, or the formula's model frame)
    # keeps the draws of every parameter of the likelihood, for log_lik() and
    # posterior_predict(); one without rows could not use them.
    keep_parameters = !is.null(data) && (set$model || keeps_frame)
  )
}

# The fit object, stated once: what every interface gives (the draws, the
# chains and the set-up of the fit) and what only some give (NULL and left
# out otherwise): the formula and its terms ('formula', the outcome
# equation's 'terms', the model frame's 'terms_full', 'xlevels', 'model',
# the exposures' columns, the instrument terms, 'na.action') and, for a fit
# from moments, where they came from ('from_moments', 'moments_call').
new_veltro <- function(draws, means, chains, settings, prior, standardization, data, dims, colnames,
                       dropped_constant, labels, exposure_means, path, update, diagnostics, warnings, notes,
                       n_dropped, call = NULL, formula = NULL, terms = NULL, terms_full = NULL,
                       xlevels = NULL, model = NULL, exposure_columns = NULL, instruments = NULL,
                       na.action = NULL, from_moments = NULL, moments_call = NULL, parameter_draws = NULL) {
  fit <- list(draws = draws, means = means, chains = chains, call = call, formula = formula,
              settings = settings, prior = prior, standardization = standardization, data = data, dims = dims,
              colnames = colnames, dropped_constant = dropped_constant, labels = labels,
              plot_pars = c("Beta_X", "Beta_XZ", "Beta_Z", "gamma"), exposure_means = exposure_means,
              path = path, update = update, diagnostics = diagnostics, warnings = warnings, notes = notes,
              n_dropped = n_dropped)
  optional <- list(terms = terms, terms_full = terms_full, xlevels = xlevels, model = model,
                   exposure_columns = exposure_columns, instruments = instruments, na.action = na.action,
                   from_moments = from_moments, moments_call = moments_call, parameter_draws = parameter_draws)
  structure(c(fit, Filter(Negate(is.null), optional)), class = "veltro")
}

# The rows of a call, checked, as a list X, Z, Y (vectors), G, H, V
# (matrices, or a model frame's column lists; V may have no column), with
# incomplete rows dropped or refused; and, when every value is finite, their
# first pass (rows_first_pass()), which is how that is seen. With
# 'missing_signal' (the rows of a model frame that keeps every row) a
# missing value is not handled here: missing_values_condition() is signalled
# for the caller to form the frame of its na.action.
rows_of_call <- function(X, Z, Y, G, H, V, na_action, rows = NULL, vars = NULL, labels = NULL,
                         missing_signal = FALSE) {
  na_action <- resolve_na_action(na_action)

  # G, H and V are matrices, or the column lists of a model frame (taken as
  # they are).
  block <- function(M, name, allow_empty = FALSE) {
    if (is_column_list(M)) M else as_design(M, name, name, allow_empty = allow_empty)
  }
  data <- list(X = as_data_column(X, "X"), Z = as_data_column(Z, "Z"), Y = as_data_column(Y, "Y"),
               G = block(G, "G"), H = block(H, "H"))
  n <- length(data$X)
  data$V <- if (is.null(V)) matrix(0, n, 0L) else block(V, "V", allow_empty = TRUE)
  lengths <- vapply(data, function(x) if (is_column_list(x)) block_nrow(x) else NROW(x), integer(1))
  lengths[is.na(lengths)] <- n
  if (any(lengths != n)) {
    bad <- names(lengths)[lengths != n][1L]
    stop_arg(sprintf("All inputs must have the same number of rows: 'X' has %d, '%s' has %d.", n, bad,
                     lengths[[bad]]))
  }
  # Data without a missing or infinite value (the common case) are seen as
  # such by their first pass over the rows, which the preparation of the fit
  # reads; only other data are searched for the row to name.
  rows <- rows %||% seq_len(n)
  first_pass <- if (n >= 2L) {
    tryCatch(rows_first_pass(data, labels), error = function(e) {
      if (!grepl("missing or infinite value", conditionMessage(e), fixed = TRUE)) stop(e)
      NULL
    })
  }
  finite <- function(v) !anyNA(v) && (is.integer(v) || is.finite(sum(v)))
  clean <- !is.null(first_pass) ||
    all(vapply(data, function(x) if (is_column_list(x)) all(vapply(x, finite, NA)) else finite(x), NA))
  if (!clean && missing_signal && any(vapply(data, function(x) anyNA(unclass(x), recursive = TRUE), NA))) {
    # The rows of a model frame that keeps every row: the caller forms the
    # frame of its na.action instead.
    stop(missing_values_condition())
  }
  if (!clean) check_finite_rows(data, rows, vars)

  incomplete <- if (clean) FALSE else Reduce(`|`, lapply(data, missing_rows))
  n_dropped <- 0L
  if (any(incomplete)) {
    if (na_action == "fail") {
      first <- which(incomplete)[1L]
      stop_arg(sprintf("%s has a missing value in row %d; use na_action = \"omit\" to drop incomplete rows.",
                       describe_missing(data, first), first))
    }
    n_dropped <- sum(incomplete)
    data <- lapply(data, function(x) {
      if (is.matrix(x) || is_column_list(x)) block_rows(x, !incomplete) else x[!incomplete]
    })
    rows <- rows[!incomplete]
    n <- length(data$X)
    message(sprintf("Dropped %d incomplete row%s of %d.", n_dropped, if (n_dropped == 1L) "" else "s",
                    n + n_dropped))
  }
  if (n < 2L) stop_arg(sprintf("At least 2 complete rows are needed; got %d.", n))
  list(data = data, n = n, n_dropped = n_dropped, rows = rows, first_pass = first_pass)
}

# The kept draws of every chain in data units, iteration x chain x variable.
draws_in_data_units <- function(runs, st, names) {
  per_chain <- lapply(runs, unstandardize_draws, st = st, names = names)
  vars <- colnames(per_chain[[1L]])
  n_keep <- nrow(per_chain[[1L]])
  out <- array(NA_real_, c(n_keep, length(runs), length(vars)),
               dimnames = list(iteration = NULL, chain = NULL, variable = vars))
  for (k in seq_along(per_chain)) out[, k, ] <- per_chain[[k]]
  out
}

# The causal prior scales relative to the variation of what they measure: on
# the standardised scale d_X / n is the share of the variance of X that its
# first-stage fit explains (d_Z likewise, and d_XZ for the product).
relative_prior_scale <- function(d, st) {
  n <- st$n
  sx <- st$ss[["x"]]
  sz <- st$ss[["z"]]
  c(d_X = d[["d_X"]] / sx, d_XZ = d[["d_XZ"]] / (sx * sz / n), d_Z = d[["d_Z"]] / sz)
}
