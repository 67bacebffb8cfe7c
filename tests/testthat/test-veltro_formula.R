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

test_that("a table of formulas: the model each one fits, or the term it is refused for", {
  d <- sim_frame(n = 80, seed = 5)
  fit_of <- function(f) withr::with_seed(5, quiet_fit(f, data = d, n_iter = 20, burn_in = 5, chains = 1))
  valid <- list(
    list(f = y ~ x * z + age + site | g1 + g2 | h1 + h2, X = d$x, Z = d$z, G = c("g1", "g2"), H = c("h1", "h2"),
         V = c("age", "siteb", "sitec")),
    list(f = y ~ z * x | h1 | g1, X = d$z, Z = d$x, G = "h1", H = "g1", V = character(0)),
    list(f = y ~ x + z + x:z + age | g1 | h1, X = d$x, Z = d$z, G = "g1", H = "h1", V = "age"),
    list(f = y ~ log(x) * z | g1 | h1, X = log(d$x), Z = d$z, G = "g1", H = "h1", V = character(0)),
    list(f = y ~ x * z + age | g1 + h1 | h1, X = d$x, Z = d$z, G = c("g1", "h1"), H = "h1", V = "age")
  )
  for (case in valid) {
    label <- deparse(case$f)
    fit <- fit_of(case$f)
    expect_identical(fit_rows(fit)$X, case$X, label = label)
    expect_identical(fit_rows(fit)$Z, case$Z, label = label)
    expect_identical(colnames(fit_rows(fit)$G), case$G, label = label)
    expect_identical(colnames(fit_rows(fit)$H), case$H, label = label)
    expect_identical(colnames(fit_rows(fit)$V) %||% character(0), case$V, label = label)
  }
  refused <- list(
    list(y ~ x * z + x * age | g1 | h1, "more than one product of two variables (x:z, x:age)"),
    list(y ~ x * z * age | g1 | h1, "more than one product of two variables (x:z, x:age, z:age)"),
    list(y ~ age * x + x * z | g1 | h1, "more than one product of two variables (age:x, x:z)"),
    list(y ~ x * z + x:z:age | g1 | h1, "The covariate term 'x:z:age' in the first part of 'formula' contains the exposure 'x'"),
    list(y ~ x * z + I(z^2) | g1 | h1, "The covariate term 'I(z^2)' in the first part of 'formula' contains the exposure 'z'"),
    list(y ~ x * z + log(y) | g1 | h1, "The covariate term 'log(y)' in the first part of 'formula' contains the outcome 'y'"),
    list(y ~ x + x:z | g1 | h1, "The exposure 'z' of the product 'x:z' must also enter the first part"),
    list(y ~ x * z | . | h1, "'.' in the instruments of x (second part) of 'formula' is not accepted"),
    list(y ~ x * z | g1 | . - x, "'.' in the instruments of z (third part) of 'formula' is not accepted"),
    list(y ~ x * z + . | g1 | h1, "'.' in the first part (exposures and covariates) of 'formula'"),
    list(y ~ x * z | x + g2 | h1, "The term 'x' among the instruments of x (second part) of 'formula' contains the exposure 'x'"),
    list(y ~ x * z | g1 | h1 + I(z > 3), "The term 'I(z > 3)' among the instruments of z (third part) of 'formula' contains the exposure 'z'"),
    list(y ~ x * z | g1 + z | h1, "The term 'z' among the instruments of x (second part) of 'formula' contains the exposure 'z'"),
    list(y ~ x * z | g1 | h1 + y, "The term 'y' among the instruments of z (third part) of 'formula' contains the outcome 'y'"),
    list(y ~ x * z | g1 | z + h1, "The term 'z' among the instruments of z (third part) of 'formula' contains the exposure 'z'"),
    list(y ~ x * z | g1 | x, "The term 'x' among the instruments of z (third part) of 'formula' contains the exposure 'x'"),
    list(y ~ x * z | z | h1, "The term 'z' among the instruments of x (second part) of 'formula' contains the exposure 'z'"),
    list(y ~ x * z | g1 | log(z), "The term 'log(z)' among the instruments of z (third part) of 'formula' contains the exposure 'z'")
  )
  for (case in refused) {
    expect_error(veltro(case[[1]], data = d, verbose = FALSE), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("a formula given as a string fits the same model, and the call records veltro()", {
  d <- sim_frame(n = 80, seed = 6)
  a <- withr::with_seed(6, quiet_fit(y ~ x * z + age | g1 | h1, data = d, n_iter = 30, burn_in = 10, chains = 1))
  b <- withr::with_seed(6, quiet_fit("y ~ x * z + age | g1 | h1", data = d, n_iter = 30, burn_in = 10, chains = 1))
  expect_identical(a$draws, b$draws)
  expect_identical(a$labels, b$labels)
  expect_identical(a$call[[1]], quote(veltro))
  expect_identical(b$call[[1]], quote(veltro))
  m <- quiet_fit(d$x, d$z, d$y, d$g1, d$h1, n_iter = 30, burn_in = 10, chains = 1)
  expect_identical(m$call[[1]], quote(veltro))
  expect_error(veltro("y ~ x * (z", data = d), "is not a formula", fixed = TRUE)
})

test_that("print() names the exposures with their instruments and counts the rows dropped", {
  d <- sim_frame(n = 120, seed = 7)
  d$age[c(4, 9, 30)] <- NA
  fit <- withr::with_seed(7, quiet_fit(y ~ x * z + age | g1 + g2 | h1 + I(h2^2), data = d, n_iter = 60,
                                       burn_in = 20, chains = 2))
  out <- capture.output(print(fit))
  expect_true(any(grepl("x = x, instrumented by g1 + g2; z = z, instrumented by h1 + I(h2^2)", out, fixed = TRUE)))
  expect_true(any(grepl("3 rows with missing values dropped (of 120)", out, fixed = TRUE)))
  expect_lte(max(nchar(out)), 80L)
  full <- withr::with_seed(7, quiet_fit(y ~ x * z | g1 | h1, data = sim_frame(n = 60), n_iter = 30, burn_in = 10,
                                        chains = 1))
  expect_false(any(grepl("dropped", capture.output(print(full)))))
  dm <- sim_data()
  m <- quiet_fit(dm$X, dm$Z, dm$Y, dm$G, dm$H, n_iter = 30, burn_in = 10, chains = 1)
  expect_true(any(grepl("x = X, instrumented by G (G1 + G2 + G3); z = Z, instrumented by H (H1 + H2)",
                        capture.output(print(m)), fixed = TRUE)))
})

test_that("an exposure alone in its own instrument part is exogenous: the matrix call with it as its own instrument", {
  d <- sim_frame(n = 120, seed = 8)
  mm <- function(dd) stats::model.matrix(~ age + site, dd)[, -1, drop = FALSE]
  cases <- list(
    "z exogenous" = list(y ~ x * z + age + site | g1 + g2 | z,
                         list(d$x, d$z, d$y, cbind(g1 = d$g1, g2 = d$g2), cbind(z = d$z), mm(d))),
    "x exogenous" = list(y ~ x * z | x | h1 + h2,
                         list(d$x, d$z, d$y, cbind(x = d$x), cbind(h1 = d$h1, h2 = d$h2), NULL)),
    "both exogenous" = list(y ~ log(x) * z + age | log(x) | z,
                            list(log(d$x), d$z, d$y, cbind(`log(x)` = log(d$x)), cbind(z = d$z), cbind(age = d$age)))
  )
  for (name in names(cases)) {
    m <- cases[[name]][[2]]
    a <- withr::with_seed(52, quiet_fit(cases[[name]][[1]], data = d, n_iter = 60, burn_in = 20, chains = 2))
    b <- withr::with_seed(52, quiet_fit(m[[1]], m[[2]], m[[3]], m[[4]], m[[5]], m[[6]], n_iter = 60, burn_in = 20,
                                        chains = 2))
    expect_identical(a$draws, b$draws, label = name)
    expect_identical(coef(a), coef(b), label = name)
  }
  # z's first stage on itself: its fitted values are z, shrunk by about n / (n + 1).
  fit <- withr::with_seed(53, quiet_fit(y ~ x * z | g1 + g2 | z, data = d, n_iter = 200, burn_in = 50, chains = 1))
  expect_equal(fitted(fit, type = "Z"), d$z, tolerance = 0.02)
  expect_identical(fit$instruments, list(x = c("g1", "g2"), z = "z"))
  # Whether z predicts x beyond G is checked; G beyond z for z, and the
  # correlation with z's residual of 0, are not defined.
  checks <- fit$diagnostics$assumptions
  expect_true(is.finite(checks$cross["X", "F"]))
  expect_true(is.na(checks$cross["Z", "F"]) && is.na(checks$cross["Z", "p_value"]))
  expect_identical(checks$residual_correlation, NA_real_)
  # print() calls it exogenous, in the set-up and where the partial F would be.
  out <- capture.output(print(fit))
  expect_true(any(grepl("z = z, exogenous (its own instrument)", out, fixed = TRUE)))
  expect_true(any(grepl("^  Z \\(z\\): exogenous \\(its own instrument\\)$", out)))
  expect_true(any(grepl("^  X \\(x\\): [0-9.]+ on 2 and", out)))
})
