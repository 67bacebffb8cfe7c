# Checks of the data before the sampler runs, the strength of the
# instruments, and the warnings of a fit whose answer is not to be trusted.

# Everything that says whether the answer of a fit can be trusted. 'draws' is
# the iteration x chain x variable array of the fit in data units;
# 'gamma_probability', when the joint or collapsed update ran, the iteration
# x chain matrix of the probabilities from which each kept gamma was drawn;
# 'slab_sd' the slab's prior sds of Beta_X and Beta_XZ in data units
# (causal_prior_sds()), against which their posterior sds given inclusion
# tell how much the data say; 'update' the update of gamma that ran.
fit_diagnostics <- function(draws, first_stage, prior_scale, labels, gamma_probability = NULL,
                            slab_sd = NULL, update = "collapsed") {
  causal <- c("Beta_X", "Beta_XZ", "Beta_Z")
  n_chains <- dim(draws)[2L]
  n_keep <- dim(draws)[1L]
  conv <- t(vapply(causal, function(v) {
    d <- matrix(draws[, , v], ncol = n_chains)
    if (n_keep < 4L) return(c(rhat = NA, ess_bulk = NA, ess_tail = NA))
    convergence_stats(d)
  }, numeric(3)))
  gamma <- matrix(draws[, , "gamma"], ncol = n_chains)
  switches <- if (n_keep > 1L) colSums(abs(diff(gamma))) else rep(0, n_chains)
  pip <- if (n_keep > 0L) colMeans(gamma) else rep(NA_real_, n_chains)
  # The changes of state that the probabilities of the draws lead one to
  # expect: gamma_t was drawn as 1 with probability p_t, so it differs from
  # gamma_{t-1} with probability p_t when gamma_{t-1} = 0 and 1 - p_t when it
  # is 1. Summed over the chain's kept draws.
  expected <- if (is.null(gamma_probability) || n_keep < 2L) rep(NA_real_, n_chains) else {
    p <- matrix(gamma_probability, ncol = n_chains)
    prev <- gamma[-n_keep, , drop = FALSE]
    colSums(ifelse(prev == 1, 1 - p[-1L, , drop = FALSE], p[-1L, , drop = FALSE]))
  }
  # How much the data say about each coefficient of the pair: its posterior
  # sd given inclusion against its slab prior sd (a ratio near 1 means the
  # interval restates the prior), from at least 100 draws in the slab.
  identification <- c(Beta_X = NA_real_, Beta_XZ = NA_real_)
  slab <- gamma == 1
  if (!is.null(slab_sd) && sum(slab) >= 100L) {
    for (v in names(identification)) {
      identification[[v]] <- stats::sd(matrix(draws[, , v], ncol = n_chains)[slab]) / slab_sd[[v]]
    }
  }
  by_chain <- function(v, f) {
    vapply(seq_len(n_chains), function(k) f(draws[, k, v]), 0)
  }
  chain_means <- vapply(c(causal, "loglik"), function(v) by_chain(v, mean), numeric(n_chains))
  chain_sds <- vapply(c(causal, "loglik"), function(v) by_chain(v, stats::sd), numeric(n_chains))
  list(convergence = conv, gamma_switches = switches, gamma_by_chain = pip,
       gamma_expected_switches = expected, identification = identification, update = update,
       chain_means = matrix(chain_means, n_chains), chain_sds = matrix(chain_sds, n_chains),
       chain_vars = c(causal, "loglik"),
       first_stage = first_stage, prior_scale = prior_scale, labels = labels, n_keep = n_keep)
}

# Chains in other parts of the posterior: for each causal coefficient, the
# chains' means sorted and split wherever two neighbours lie more than 3
# within-chain sd apart (well-mixed chains differ by about sd / sqrt(ESS));
# and chains whose mean log-likelihood lies more than max(10, 3 sd) below the
# best chain's. Either can go unseen by R-hat when the chains of each group
# agree among themselves.
distant_chains <- function(diag) {
  m <- diag$chain_means
  s <- diag$chain_sds
  if (is.null(m) || nrow(m) < 2L || diag$n_keep < 4L) return(list())
  colnames(m) <- colnames(s) <- diag$chain_vars
  out <- list()
  for (v in c("Beta_X", "Beta_XZ", "Beta_Z")) {
    sd_within <- stats::median(s[, v])
    if (!is.finite(sd_within) || sd_within <= 0) next
    o <- order(m[, v])
    gaps <- diff(m[o, v]) / sd_within
    if (!any(gaps > 3)) next
    group <- cumsum(c(1, gaps > 3))
    groups <- split(o, group)
    out[[v]] <- list(groups = groups, gap = max(gaps))
  }
  ll <- m[, "loglik"]
  drop <- max(ll) - ll
  low <- which(drop > max(10, 3 * stats::median(s[, "loglik"])))
  if (length(low) > 0L) out$loglik <- list(chains = low, gap = drop[low])
  out
}

# The warnings of a fit, as sentences; character(0) when there is none.
trust_warnings <- function(diag) {
  out <- character(0)
  if (diag$n_keep < 4L) {
    return("Fewer than 4 draws were kept per chain: no diagnostic can be computed; run longer.")
  }
  lab <- function(v) causal_label(v, diag$labels)
  conv <- diag$convergence
  high <- rownames(conv)[!is.na(conv[, "rhat"]) & conv[, "rhat"] > 1.01]
  if (length(high) > 0L) {
    out <- c(out, sprintf(paste0("R-hat above 1.01 for %s (%s): the chains have not mixed; run longer ",
                                 "(more iterations or burn-in) before using the results."),
                          paste(vapply(high, lab, ""), collapse = ", "),
                          paste(formatC(conv[high, "rhat"], digits = 3, format = "f"), collapse = ", ")))
  }
  low <- rownames(conv)[!is.na(conv[, "ess_bulk"]) &
                          (conv[, "ess_bulk"] < 400 | conv[, "ess_tail"] < 400)]
  if (length(low) > 0L) {
    ess <- pmin(conv[low, "ess_bulk"], conv[low, "ess_tail"])
    out <- c(out, sprintf(paste0("Bulk or tail effective sample size below 400 for %s (%s): posterior ",
                                 "means and intervals may be unreliable; run longer."),
                          paste(vapply(low, lab, ""), collapse = ", "),
                          paste(round(ess), collapse = ", ")))
  }
  sw <- diag$gamma_switches
  expected <- diag$gamma_expected_switches %||% rep(NA_real_, length(sw))
  pip <- diag$gamma_by_chain
  update <- diag$update %||% "collapsed"
  remedy <- switch(update,
                   conditional = "run longer, or use the default update = \"collapsed\"",
                   joint = "run longer, or use the default update = \"collapsed\"",
                   "run longer")
  # A chain is sticky when it changed state far less often than the
  # probabilities of its own draws expected (fewer changes than a Poisson
  # count of that mean gives once in a thousand). Without the probabilities
  # (the conditional update) a chain that changed state fewer than 5 times
  # while it spent more than 2% of its draws in each state is.
  sticky <- if (any(!is.na(expected))) {
    which(!is.na(expected) & stats::ppois(sw, expected) < 0.001)
  } else {
    which(sw < 5 & pip > 0.02 & pip < 0.98)
  }
  if (length(sticky) > 0L) {
    out <- c(out, sprintf(paste0("The inclusion indicator gamma changed state %s time%s in chain%s %s%s: it is ",
                                 "sticky, and the inclusion probability is not reliable; %s."),
                          paste(sw[sticky], collapse = ", "), if (all(sw[sticky] == 1)) "" else "s",
                          if (length(sticky) > 1L) "s" else "", paste(sticky, collapse = ", "),
                          if (all(is.na(expected[sticky]))) {
                            if (update == "conditional") {
                              " (with update = \"conditional\" a narrow spike keeps gamma where it is)"
                            } else ""
                          } else {
                            sprintf(", where the probabilities of its draws expected %s",
                                    paste(round(expected[sticky]), collapse = ", "))
                          },
                          remedy))
  }
  if (length(pip) > 1L && (max(pip) - min(pip)) > 0.1) {
    out <- c(out, sprintf(paste0("The chains disagree about the inclusion indicator gamma (inclusion ",
                                 "probabilities %s by chain): gamma moves too rarely for the chains to agree%s; ",
                                 "%s."),
                          paste(formatC(pip, digits = 2, format = "f"), collapse = ", "),
                          if (update == "conditional") {
                            " (with update = \"conditional\" a narrow spike keeps gamma where it is)"
                          } else "",
                          remedy))
  }
  far <- distant_chains(diag)
  for (v in intersect(names(far), c("Beta_X", "Beta_XZ", "Beta_Z"))) {
    groups <- vapply(far[[v]]$groups, function(g) paste(sort(g), collapse = ", "), "")
    out <- c(out, sprintf(paste0("The chains' means of %s fall into %d groups up to %s posterior sd apart ",
                                 "(chains %s): the chains explore different modes of the posterior%s; do not ",
                                 "use the pooled draws, and refit with more chains to see which mode holds ",
                                 "the mass."),
                          lab(v), length(groups), formatC(far[[v]]$gap, digits = 2, format = "f"),
                          paste(groups, collapse = " | "),
                          if (!is.na(conv[v, "rhat"]) && conv[v, "rhat"] <= 1.01) " (R-hat does not show it)" else ""))
  }
  if (!is.null(far$loglik)) {
    out <- c(out, sprintf(paste0("The log-likelihood of chain%s %s lies %s below the best chain's: %s in a ",
                                 "distant local mode of the posterior; refit, or discard %s."),
                          if (length(far$loglik$chains) > 1L) "s" else "", paste(far$loglik$chains, collapse = ", "),
                          paste(format_signif(far$loglik$gap), collapse = ", "),
                          if (length(far$loglik$chains) > 1L) "they are" else "it is",
                          if (length(far$loglik$chains) > 1L) "those chains" else "that chain"))
  }
  fs <- diag$first_stage
  weak <- rownames(fs)[!is.na(fs[, "F"]) & fs[, "F"] < 10]
  if (length(weak) > 0L) {
    out <- c(out, sprintf(paste0("Weak instruments: the first-stage partial F of %s is below 10 (%s); ",
                                 "the causal estimates may be biased and their intervals too narrow."),
                          paste(sprintf("%s", vapply(weak, function(e) exposure_label(e, diag$labels), "")),
                                collapse = " and "),
                          paste(formatC(fs[weak, "F"], digits = 3, format = "g"), collapse = ", ")))
  }
  # A coefficient of the pair whose posterior given inclusion is more than
  # half as wide as its slab prior is not identified by the data: its
  # interval mostly restates the prior.
  ident <- diag$identification
  weakly <- names(ident)[!is.na(ident) & ident > 0.5]
  if (length(weakly) > 0L) {
    out <- c(out, sprintf(paste0("The data barely identify %s: given inclusion, %s posterior sd %s more than half ",
                                 "%s slab prior sd (%s), so %s interval mostly restates the prior."),
                          paste(vapply(weakly, lab, ""), collapse = " and "),
                          if (length(weakly) > 1L) "their" else "its",
                          if (length(weakly) > 1L) "are" else "is",
                          if (length(weakly) > 1L) "their" else "its",
                          paste(sprintf("%.2f of it", ident[weakly]), collapse = ", "),
                          if (length(weakly) > 1L) "each" else "its"))
  }
  # A prior scale that vanishes: an exposure (or product) that its
  # instruments do not explain at all.
  small <- names(diag$prior_scale)[diag$prior_scale < 1e-8]
  if (length(small) > 0L) {
    out <- c(out, sprintf(paste0("The causal prior scale%s %s %s near zero: the instruments explain almost ",
                                 "none of the exposure, so its causal coefficients are barely identified."),
                          if (length(small) > 1L) "s" else "", paste(small, collapse = ", "),
                          if (length(small) > 1L) "are" else "is"))
  }
  out
}

# Notes of a fit: what it cannot check, as sentences.
trust_notes <- function(diag) {
  n_chains <- length(diag$gamma_switches)
  if (n_chains >= 4L) return(character(0))
  sprintf(paste0("With %d chain%s a distant mode of the posterior may go unseen: R-hat and the comparison ",
                 "of the chains need at least 4 chains to show one reliably."),
          n_chains, if (n_chains == 1L) "" else "s")
}

# "Beta_X (educ)" for a fit whose exposures have names, else "Beta_X".
causal_label <- function(v, labels) {
  term <- labels[[v]]
  if (is.null(term) || identical(term, v)) v else sprintf("%s (%s)", v, term)
}

exposure_label <- function(e, labels) {
  name <- labels[[paste0("Beta_", e)]]
  if (is.null(name) || identical(name, paste0("Beta_", e))) e else sprintf("%s (%s)", e, name)
}
