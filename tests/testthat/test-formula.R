# The formula interface: the same fit as the matrix call, the exposures'
# names on the output, R's conventions for data, subset and na.action.

test_that("the formula and the matrix call give the same fit", {
  d <- sim_frame()
  holes <- d
  holes$x[3] <- NA
  holes$h2[10] <- NA
  complete <- d[-c(3, 10), ]
  mm <- function(dd) stats::model.matrix(~ age + site, dd)[, -1, drop = FALSE]
  cases <- list(
    "covariate and factor" = list(quote(y ~ x * z + age + site | g1 + g2 | h1 + h2), d,
                                  list(d$x, d$z, d$y, cbind(g1 = d$g1, g2 = d$g2), cbind(h1 = d$h1, h2 = d$h2), mm(d))),
    "no covariates" = list(quote(y ~ x + z + x:z | g1 | h1 + h2), d,
                           list(d$x, d$z, d$y, cbind(g1 = d$g1), cbind(h1 = d$h1, h2 = d$h2), NULL)),
    "rows dropped for NA" = list(quote(y ~ x * z + age + site | g1 + g2 | h1 + h2), holes,
                                 list(complete$x, complete$z, complete$y, cbind(g1 = complete$g1, g2 = complete$g2),
                                      cbind(h1 = complete$h1, h2 = complete$h2), mm(complete)))
  )
  for (name in names(cases)) {
    f <- eval(cases[[name]][[1]])
    a <- withr::with_seed(50, quiet_fit(f, data = cases[[name]][[2]], n_iter = 60, burn_in = 20, chains = 2))
    m <- cases[[name]][[3]]
    b <- withr::with_seed(50, quiet_fit(m[[1]], m[[2]], m[[3]], m[[4]], m[[5]], m[[6]], n_iter = 60, burn_in = 20,
                                        chains = 2))
    expect_identical(a$chains, b$chains, label = name)
    expect_identical(a$draws, b$draws, label = name)
    expect_identical(coef(a), coef(b), label = name)
  }
  fit <- withr::with_seed(50, quiet_fit(y ~ x * z + age + site | g1 + g2 | h1 + h2, data = holes, n_iter = 60,
                                        burn_in = 20, chains = 2))
  expect_identical(nobs(fit), nrow(d) - 2L)
  expect_identical(fit$n_dropped, 2L)
  expect_identical(fit$labels, list(Beta_X = "x", Beta_XZ = "x:z", Beta_Z = "z"))
  expect_identical(formula(fit), y ~ x * z + age + site | g1 + g2 | h1 + h2)
  expect_identical(nrow(model.frame(fit)), nrow(d) - 2L)
  expect_true(all(c("Alpha_Y[siteb]", "Alpha_Y[sitec]", "Pi_X[g2]", "Pi_Z[h1]") %in% names(coef(fit))))
  expect_error(veltro(y ~ x * z | g1 | h1, data = holes, na.action = na.fail, verbose = FALSE),
               "missing values in object")
  sub <- withr::with_seed(51, suppressWarnings(veltro(y ~ x * z | g1 | h1, data = d, subset = age > 40,
                                                      n_iter = 30, burn_in = 10, chains = 1, verbose = FALSE)))
  expect_identical(nobs(sub), sum(d$age > 40))
  out <- capture.output(print(sub))
  expect_true(any(grepl("(Beta_X = x, Beta_XZ = x:z, Beta_Z = z)", out, fixed = TRUE)))
})

test_that("formulas the model cannot take are refused, saying why", {
  d <- sim_frame(n = 50)
  cases <- list(
    list(quote(veltro(y ~ x * z | g1 | h1, data = d, weights = age)), "veltro() does not take 'weights'"),
    list(quote(veltro(y ~ x + z | g1 | h1, data = d)), "must name the two exposures through their product term"),
    list(quote(veltro(y ~ x * z | g1, data = d)), "three parts on the right"),
    list(quote(veltro(y ~ x * site | g1 | h1, data = d)), "The exposure 'site' must be a single numeric variable")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
