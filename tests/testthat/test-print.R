# What print() shows, once: the warnings of a fit as a one-line pointer (in
# full only in summary()), counts as integers, long formulas wrapped, and the
# moments compact. Each case is a fixture and the lines it must print.

pointer_of <- function(k) {
  if (k == 0L) return(character(0))
  sprintf("%d warning%s at fit time: see fit$warnings or summary(fit)", k, if (k == 1L) "" else "s")
}

test_that("warnings are counted by print() in one line and repeated in full by summary() alone, in every PIP band", {
  d <- readme_data(n = 300, seed = 81)
  base <- withr::with_seed(82, quiet_fit(y ~ x * z | g1 + g2 + g3 | h1 + h2 + h3,
                                         data = data.frame(y = d$Y, x = d$X, z = d$Z, d$G, d$H),
                                         n_iter = 300, burn_in = 100, chains = 2))
  n_keep <- dim(base$draws)[1L]
  texts <- c("First warning of the fixture: chains that have not mixed, in a sentence long enough to wrap.",
             "Second warning of the fixture.", "Third warning of the fixture.")
  cases <- expand.grid(warnings = c(0L, 1L, 3L), share = c(1, 0.5, 0.03))
  for (i in seq_len(nrow(cases))) {
    k <- cases$warnings[i]
    fit <- base
    fit$warnings <- texts[seq_len(k)]
    fit$draws[, , "gamma"] <- as.numeric(seq_len(n_keep) <= round(cases$share[i] * n_keep))
    label <- sprintf("%d warnings, share %s in the slab", k, cases$share[i])
    printed <- capture.output(print(fit))
    expect_identical(printed[startsWith(printed, "") & grepl("at fit time", printed, fixed = TRUE)],
                     pointer_of(k), label = label)
    expect_false(any(grepl("fixture", printed, fixed = TRUE)), label = label)
    expect_false(any(printed == "Warnings:"), label = label)
    expect_lte(max(nchar(printed)), 80L)
    # The band decides what print() leads with; the pointer comes after the
    # first-stage lines either way.
    leads <- cases$share[i] == 0.5
    expect_identical(any(startsWith(printed, "If x affects y (posterior probability 0.5)")), leads, label = label)
    if (k > 0L) {
      expect_gt(which(printed == pointer_of(k)), max(grep("First-stage partial F", printed, fixed = TRUE)))
    }
    summarised <- capture.output(print(summary(fit)))
    expect_false(any(grepl("at fit time", summarised, fixed = TRUE)), label = label)
    expect_identical(sum(summarised == "Warnings:"), as.integer(k > 0L), label = label)
    joined <- gsub("\\s+", " ", paste(summarised, collapse = " "))
    for (w in fit$warnings) expect_true(grepl(w, joined, fixed = TRUE), label = paste(label, w))
  }
})

test_that("formulas of any length print as wrapped lines with single blanks", {
  d <- sim_frame(n = 200, seed = 83)
  for (j in 3:20) {
    d[[paste0("g", j)]] <- withr::with_seed(j, rnorm(200))
    d[[paste0("h", j)]] <- withr::with_seed(100 + j, rnorm(200))
  }
  long <- paste("y ~ x * z + age |", paste0("g", 1:20, collapse = " +   "), "|",
                paste0("h", 1:20, collapse = "  + "))
  cases <- list(
    short = list(formula = "y ~ x * z | g1 | h1", lines = "Formula: y ~ x * z | g1 | h1"),
    blanks = list(formula = "y ~ x   *  z +  age  | g1 +    g2 | h1", lines = "Formula: y ~ x * z + age | g1 + g2 | h1"),
    long = list(formula = long, lines = NULL)
  )
  for (name in names(cases)) {
    fit <- withr::with_seed(84, quiet_fit(cases[[name]]$formula, data = d, n_iter = 40, burn_in = 10, chains = 1))
    m <- veltro_moments(stats::as.formula(cases[[name]]$formula), d)
    for (printed in list(fit = capture.output(print(fit)), summary = capture.output(print(summary(fit))),
                         moments = capture.output(print(m)))) {
      first <- which(startsWith(printed, "Formula: "))
      expect_length(first, 1L)
      shown <- printed[first]
      while (first + length(shown) <= length(printed) && startsWith(printed[first + length(shown)], "    ")) {
        shown <- c(shown, printed[first + length(shown)])
      }
      expect_true(all(nchar(shown) <= 78L), label = name)
      expect_false(any(grepl("[^ ]  +", shown)), label = name)
      text <- paste(trimws(shown), collapse = " ")
      if (!is.null(cases[[name]]$lines)) expect_identical(shown, cases[[name]]$lines, label = name)
      if (name == "long") {
        expect_gt(length(shown), 2L)
        expect_identical(text, paste("Formula:", gsub(" +", " ", long)))
      }
    }
  }
})

test_that("counts print as integers, and the moments compactly with their columns on request", {
  n <- 300000
  d <- withr::with_seed(85, {
    d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), h1 = rnorm(n), age = rnorm(n))
    d$x <- d$g1 + 0.5 * d$g2 + rnorm(n)
    d$z <- d$h1 + rnorm(n)
    d$y <- 0.5 * d$x + 0.2 * d$x * d$z + rnorm(n)
    d
  })
  m <- veltro_moments(y ~ x * z + age | g1 + g2 | h1, d)
  fit <- withr::with_seed(86, quiet_fit(m, n_iter = 40, burn_in = 10, chains = 1))
  cases <- list(
    list(n = 300000L, moments = "Moments of 300,000 rows (from a data frame)", fit = "n = 300000, "),
    list(n = 1234567L, moments = "Moments of 1,234,567 rows (from a data frame)", fit = "n = 1234567, "),
    list(n = 1e6L, moments = "Moments of 1,000,000 rows (from a data frame)", fit = "n = 1000000, ")
  )
  for (case in cases) {
    mm <- m
    mm$n <- as.numeric(case$n)
    ff <- fit
    ff$dims[["n"]] <- as.numeric(case$n)
    expect_identical(nobs(ff), case$n)
    expect_identical(glance(ff)$nobs, case$n)
    expect_identical(capture.output(print(mm))[1L], case$moments)
    expect_true(any(startsWith(capture.output(print(ff)), case$fit)))
    expect_identical(sum(startsWith(capture.output(print(summary(ff))), sprintf("VELTRO fit: %s", case$fit))), 1L)
  }
  compact <- capture.output(print(m))
  expect_identical(compact, c(
    "Moments of 300,000 rows (from a data frame)",
    "Formula: y ~ x * z + age | g1 + g2 | h1",
    "Exposures x and z, outcome y; 2 instruments of x, 1 of z, 1 covariate",
    sprintf("Blocks: means and covariance of 7 columns, basis %s, second moments %s,",
            paste(dim(m$T), collapse = " x "), paste(dim(m$M2), collapse = " x ")),
    sprintf("  fourth %s, third with the outcome %s: %s numbers in a whitened basis",
            paste(dim(m$T4), collapse = " x "), paste(dim(m$M3y), collapse = " x "),
            format(length(m$T) + length(m$M2) + length(m$T4) + length(m$M3y), big.mark = ",")),
    "Means and sd of the columns: print(x, columns = TRUE)"))
  full <- capture.output(print(m, columns = TRUE))
  expect_identical(full[1:5], compact[1:5])
  expect_false(any(grepl("columns = TRUE", full, fixed = TRUE)))
  sds <- sapply(d[c("age", "g1", "g2", "h1", "x", "z", "y")], stats::sd)
  expect_true(any(grepl(format(signif(sds[["x"]], 4)), full, fixed = TRUE)))
  expect_true(any(startsWith(full, "mean ")) && any(startsWith(full, "sd ")))
})
