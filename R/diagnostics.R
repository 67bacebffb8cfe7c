# Checks of the data before the sampler runs, the strength of the
# instruments, and the warnings of a fit whose answer is not to be trusted.

# Columns that are constant (every value equal to the first).
constant_columns <- function(M) {
  if (ncol(M) == 0L) return(logical(0))
  apply(M, 2L, function(v) all(v == v[1L]))
}

# Refuses data the model cannot use: a constant exposure or outcome, and,
# without a ridge, instrument or covariate columns that are collinear with the
# others (and with the intercept, when the sampler adds one). Names the
# variable or the column.
check_data <- function(data, ridge, intercept) {
  for (v in c("X", "Z", "Y")) {
    x <- data[[v]]
    if (all(x == x[1L])) {
      stop_arg(sprintf("'%s' is constant (every value is %s): the model needs a varying %s.", v,
                       format(x[1L]), if (v == "Y") "outcome" else "exposure"))
    }
  }
  if (ridge > 0) return(invisible())
  for (name in c("G", "H")) {
    M <- cbind(if (intercept) cbind(`(Intercept)` = rep(1, length(data$X))), data$V, data[[name]])
    dependent <- collinear_column(M)
    if (!is.null(dependent)) {
      block <- if (dependent %in% colnames(data$V)) "'V'" else sprintf("'%s'", name)
      stop_arg(sprintf(paste0("Column '%s' of %s is collinear with %sthe other instruments and ",
                              "covariates; drop it, or set 'ridge' > 0."),
                       dependent, block, if (intercept) "the intercept and " else ""))
    }
  }
}

# The name of the first column of M that is (numerically) a linear
# combination of the columns before it, or NULL when M has full column rank.
collinear_column <- function(M) {
  scaled <- sweep(M, 2L, pmax(sqrt(colSums(M^2)), .Machine$double.xmin), "/", check.margin = FALSE)
  qr <- qr(scaled, tol = 1e-10, LAPACK = FALSE)
  if (qr$rank == ncol(M)) return(NULL)
  colnames(M)[qr$pivot[qr$rank + 1L]]
}

# First-stage strength: the partial F statistic of the instruments of each
# exposure, given the covariates and an intercept, and the share of the
# exposure's variance the instruments explain beyond the covariates.
first_stage_strength <- function(data) {
  one <- function(y, inst) {
    n <- length(y)
    base <- cbind(1, data$V)
    full <- cbind(base, inst)
    rss <- function(M) {
      q <- qr(M)
      list(rss = sum(qr.resid(q, y)^2), rank = q$rank)
    }
    r0 <- rss(base)
    r1 <- rss(full)
    df1 <- r1$rank - r0$rank
    df2 <- n - r1$rank
    F <- if (df1 > 0 && df2 > 0 && r1$rss > 0) ((r0$rss - r1$rss) / df1) / (r1$rss / df2) else NA_real_
    c(F = F, df1 = df1, df2 = df2, partial_R2 = if (r0$rss > 0) 1 - r1$rss / r0$rss else NA_real_)
  }
  rbind(X = one(data$X, data$G), Z = one(data$Z, data$H))
}

# Everything that says whether the answer of a fit can be trusted. 'draws' is
# the iteration x chain x variable array of the fit in data units.
fit_diagnostics <- function(draws, first_stage, prior_scale, labels) {
  causal <- c("Beta_X", "Beta_XZ", "Beta_Z")
  n_chains <- dim(draws)[2L]
  n_keep <- dim(draws)[1L]
  conv <- t(vapply(causal, function(v) {
    d <- matrix(draws[, , v], ncol = n_chains)
    if (n_keep < 4L) return(c(rhat = NA, ess_bulk = NA, ess_tail = NA))
    c(rhat = if (n_chains > 1L) posterior::rhat(d) else NA_real_,
      ess_bulk = posterior::ess_bulk(d), ess_tail = posterior::ess_tail(d))
  }, numeric(3)))
  gamma <- matrix(draws[, , "gamma"], ncol = n_chains)
  switches <- if (n_keep > 1L) colSums(abs(diff(gamma))) else rep(0, n_chains)
  pip <- if (n_keep > 0L) colMeans(gamma) else rep(NA_real_, n_chains)
  list(convergence = conv, gamma_switches = switches, gamma_by_chain = pip,
       first_stage = first_stage, prior_scale = prior_scale, labels = labels, n_keep = n_keep)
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
  sticky <- which(sw > 0 & sw < 5)
  pip <- diag$gamma_by_chain
  if (length(sticky) > 0L) {
    out <- c(out, sprintf(paste0("The inclusion indicator gamma changed state only %s time%s in chain%s %s: ",
                                 "its inclusion probability is not reliable (a spike factor 'nu1' that is ",
                                 "very small makes gamma sticky); run longer or increase nu1."),
                          paste(sw[sticky], collapse = ", "), if (all(sw[sticky] == 1)) "" else "s",
                          if (length(sticky) > 1L) "s" else "", paste(sticky, collapse = ", ")))
  }
  if (length(pip) > 1L && (max(pip) - min(pip)) > 0.1) {
    out <- c(out, sprintf(paste0("The chains disagree about the inclusion indicator gamma (inclusion ",
                                 "probabilities %s by chain): gamma is stuck near its starting state (a ",
                                 "spike factor 'nu1' that is very small does this); run longer or increase nu1."),
                          paste(formatC(pip, digits = 2, format = "f"), collapse = ", ")))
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
  small <- names(diag$prior_scale)[diag$prior_scale < 1e-3]
  if (length(small) > 0L) {
    out <- c(out, sprintf(paste0("The causal prior scale%s %s %s near zero: the instruments explain almost ",
                                 "none of the exposure, so its causal coefficients are barely identified."),
                          if (length(small) > 1L) "s" else "", paste(small, collapse = ", "),
                          if (length(small) > 1L) "are" else "is"))
  }
  out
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
