# effect_at(): the effect of one exposure at values of the other, from the
# draws; print()'s line of the effects at the means; the plot.

effect_fits <- function() {
  d <- sim_frame(n = 150, seed = 31)
  list(formula = withr::with_seed(31, quiet_fit(y ~ x * z + age | g1 + g2 | h1 + h2, data = d, n_iter = 120,
                                                burn_in = 30, chains = 2)),
       matrix = withr::with_seed(31, quiet_fit(d$x, d$z, d$y, cbind(d$g1, d$g2), cbind(d$h1, d$h2),
                                               n_iter = 120, burn_in = 30, chains = 2)))
}

test_that("effect_at() is Beta_X + Beta_XZ z (or Beta_Z + Beta_XZ x), draw by draw, for both fits", {
  fits <- effect_fits()
  cases <- list(
    list(fit = "formula", of = "x", at = list(z = c(2, 3.5)), main = "Beta_X", moderator = "z"),
    list(fit = "formula", of = "z", at = list(x = c(10, 13)), main = "Beta_Z", moderator = "x"),
    list(fit = "matrix", of = "x", at = list(z = c(2, 3.5)), main = "Beta_X", moderator = "z"),
    list(fit = "matrix", of = "Z", at = c(10, 13), main = "Beta_Z", moderator = "x")
  )
  for (case in cases) {
    fit <- fits[[case$fit]]
    values <- unlist(case$at, use.names = FALSE)
    e <- effect_at(fit, at = case$at, of = case$of, prob = 0.9)
    d <- matrix(fit$draws[, , c(case$main, "Beta_XZ")], ncol = 2)
    expected <- sapply(values, function(v) d[, 1] + d[, 2] * v)
    label <- paste(case$fit, case$of)
    expect_s3_class(e, "veltro_effect")
    expect_identical(names(e), c(case$moderator, "mean", "sd", "q5", "q50", "q95", "draws"), label = label)
    expect_identical(e[[case$moderator]], values, label = label)
    expect_equal(e$mean, colMeans(expected), tolerance = 1e-12, label = label)
    expect_equal(e$sd, apply(expected, 2, sd), tolerance = 1e-12, label = label)
    expect_equal(e$q95, apply(expected, 2, quantile, 0.95, names = FALSE), tolerance = 1e-12, label = label)
    expect_equal(unname(posterior::draws_of(e$draws)), unname(expected), tolerance = 1e-12, label = label)
    expect_identical(posterior::nchains(e$draws), 2L, label = label)
  }
  grid <- effect_at(fits$formula, of = "x")
  expect_identical(nrow(grid), 50L)
  expect_equal(range(grid$z), range(fit_rows(fits$formula)$Z))
})

test_that("effect_at() names the argument at fault", {
  fit <- effect_fits()$formula
  cases <- list(
    list(quote(effect_at(fit, of = "age")), "'of' must name an exposure of the fit, \"x\" or \"z\"; got \"age\"."),
    list(quote(effect_at(fit, at = list(x = 1), of = "x")), "'at' must be a list with one element named by the moderator, \"z\""),
    list(quote(effect_at(fit, at = list(w = 1))), "'names(at)' must name an exposure of the fit"),
    list(quote(effect_at(fit, at = c(1, NA))), "The values of the moderator in 'at' must be finite numbers"),
    list(quote(effect_at(fit, prob = 2)), "'prob' must be a single number strictly between 0 and 1"),
    list(quote(effect_at(list(), at = 1)), "'fit' must be a fit from veltro()")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("print() shows the effect of each exposure at the other's mean, and the plot draws the band", {
  fit <- effect_fits()$formula
  out <- capture.output(print(fit))
  mz <- mean(fit_rows(fit)$Z)
  e <- effect_at(fit, at = mz, of = "x")
  line <- out[grepl("^Effect of x at z = ", out)]
  expect_length(line, 1L)
  expect_match(line, sprintf("%s (its mean): %s [%s, %s]", format(signif(mz, 3)), format(signif(e$mean, 3)),
                             format(signif(e$q2.5, 3)), format(signif(e$q97.5, 3))), fixed = TRUE)
  expect_true(any(grepl("^ +of z at x = ", out)))

  printed <- capture.output(res <- withVisible(print(e)))
  expect_false(res$visible)
  expect_match(printed[1], "Effect of x at values of z, with its 95% interval", fixed = TRUE)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grid <- effect_at(fit, of = "z")
  res <- withVisible(plot(grid))
  expect_false(res$visible)
  expect_identical(res$value, grid)
  usr <- graphics::par("usr")
  expect_lte(usr[3], min(grid$q2.5))
  expect_gte(usr[4], max(grid$q97.5))
  expect_silent(plot(effect_at(fit, at = list(x = 12), of = "z")))
})

test_that("with an uncertain inclusion, print() and effect_at() lead with the effect given inclusion", {
  base <- effect_fits()$formula
  n_keep <- dim(base$draws)[1L]
  # The same fit with gamma's draws set to inclusion probabilities in and out
  # of the band where the averaged posterior mixes the spike and the slab.
  with_gamma <- function(share) {
    fit <- base
    fit$draws[, , "gamma"] <- as.numeric(seq_len(n_keep) <= round(share * n_keep))
    fit
  }
  mz <- mean(fit_rows(base)$Z)
  cases <- list(list(share = 1, leads = FALSE), list(share = 0.5, leads = TRUE),
                list(share = 0.03, leads = FALSE))
  for (case in cases) {
    fit <- with_gamma(case$share)
    out <- capture.output(print(fit))
    label <- paste("share in the slab", case$share)
    expect_identical(any(startsWith(out, "If x affects y (posterior probability 0.5), the effect of")), case$leads,
                     label = label)
    expect_identical(any(startsWith(out, "Averaged over inclusion, the effect of")), case$leads, label = label)
    expect_identical(any(startsWith(out, "Effect of x at z = ")), !case$leads, label = label)
  }
  fit <- with_gamma(0.5)
  slab <- fit$draws[, , "gamma"] == 1
  e <- suppressWarnings(effect_at(fit, at = list(z = c(mz, 4)), given_inclusion = TRUE))
  by_hand <- outer(fit$draws[, , "Beta_X"][slab], c(1, 1)) + outer(fit$draws[, , "Beta_XZ"][slab], c(mz, 4))
  expect_equal(e$mean, colMeans(by_hand))
  expect_equal(e$q97.5, apply(by_hand, 2, quantile, 0.975, names = FALSE))
  out <- capture.output(print(fit))
  at <- grep("^If x affects y", out)
  expect_match(out[at + 1L], sprintf("x at z = %s (its mean): %s [%s, %s]", format(signif(mz, 3)),
                                     format(signif(e$mean[1], 3)), format(signif(e$q2.5[1], 3)),
                                     format(signif(e$q97.5[1], 3))), fixed = TRUE)
  # 90 draws in the slab are few: print() says so once, effect_at() warns,
  # and both say how to get more.
  expect_length(grep("rest on only 90 draws with gamma = 1", out, fixed = TRUE), 1L)
  expect_warning(effect_at(fit, at = mz, given_inclusion = TRUE), "rest on only 90 draws")
  expect_error(effect_at(with_gamma(0), at = mz, given_inclusion = TRUE),
               "The fit has 0 draws with gamma = 1", fixed = TRUE)
  expect_output(print(suppressWarnings(effect_at(fit, at = mz, given_inclusion = TRUE))),
                "given inclusion (inclusion probability 0.5)", fixed = TRUE)

  # The plot of the averaged effect draws both bands and names them; the plot
  # given inclusion states the probability in its title.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  averaged <- effect_at(fit, at = list(z = c(1, 3, 5)))
  expect_s3_class(attr(averaged, "slab_band", exact = TRUE), "data.frame")
  expect_null(attr(effect_at(with_gamma(1), at = list(z = 3)), "slab_band", exact = TRUE))
  seen <- new.env()
  suppressMessages(trace(graphics::legend, bquote(assign("legend", legend, envir = .(seen))), print = FALSE,
                         where = asNamespace("VELTRO")))
  on.exit(suppressMessages(untrace(graphics::legend, where = asNamespace("VELTRO"))), add = TRUE)
  plot(averaged)
  expect_identical(seen$legend, c("if x affects the outcome", "averaged over inclusion"))
})
