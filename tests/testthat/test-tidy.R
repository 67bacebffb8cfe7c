# Regression tables: tidy() names the causal coefficients as lm() and 2SLS
# fits name the terms of the same formula, so that the rows of a table of
# several fits line up; glance() gives counts as integers; texreg's tables
# take a fit through its extract() generic.

# The coefficient names of lm() on the first part of a formula, without the
# intercept and the covariates. ivreg::ivreg() names the coefficients of its
# regressors the same way (from the model matrix of the first part).
lm_terms <- function(formula, data, covariates) {
  first <- stats::formula(Formula::as.Formula(formula), lhs = 1L, rhs = 1L)
  setdiff(names(coef(stats::lm(first, data = data))), c("(Intercept)", covariates))
}

test_that("tidy() names the causal coefficients as lm() and ivreg name the terms, on card, mroz and matrices", {
  skip_if_not_installed("wooldridge")
  card <- get(utils::data("card", package = "wooldridge", envir = environment()))
  mroz <- get(utils::data("mroz", package = "wooldridge", envir = environment()))
  card <- card[seq(1, nrow(card), by = 5), ]
  cases <- list(
    card = list(f = lwage ~ educ * exper + black + south | nearc4 + nearc2 | age, data = card,
                covariates = c("black", "south"), expected = c("educ", "educ:exper", "exper")),
    "card, exposures swapped" = list(f = lwage ~ exper * educ + black | age | nearc4 + nearc2, data = card,
                                     covariates = "black", expected = c("exper", "exper:educ", "educ")),
    "mroz, exper exogenous" = list(f = lwage ~ educ * exper + age | fatheduc + motheduc | exper, data = mroz,
                                   covariates = "age", expected = c("educ", "educ:exper", "exper")),
    "mroz, log exposure" = list(f = lwage ~ log(educ + 1) * exper | fatheduc + motheduc | age, data = mroz,
                                covariates = character(0),
                                expected = c("log(educ + 1)", "log(educ + 1):exper", "exper"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- withr::with_seed(3, quiet_fit(case$f, data = case$data, n_iter = 40, burn_in = 10, chains = 1))
    td <- tidy(fit)
    expect_identical(td$term, case$expected, label = name)
    expect_setequal(td$term, lm_terms(case$f, case$data, case$covariates))
    expect_identical(td$parameter, c("Beta_X", "Beta_XZ", "Beta_Z"), label = name)
    expect_equal(td$estimate, unname(coef(fit, "causal")), tolerance = 1e-12, label = name)
  }
  # The matrix call: the exposures are X and Z, as in lm(Y ~ X * Z).
  d <- card[!is.na(card$lwage), ]
  X <- d$educ; Z <- d$exper; Y <- d$lwage
  fit <- withr::with_seed(4, quiet_fit(X, Z, Y, cbind(nearc4 = d$nearc4, nearc2 = d$nearc2), cbind(age = d$age),
                                       n_iter = 40, burn_in = 10, chains = 1))
  expect_identical(tidy(fit)$term, c("X", "X:Z", "Z"))
  expect_setequal(tidy(fit)$term, setdiff(names(coef(lm(Y ~ X * Z))), "(Intercept)"))
})

test_that("glance() gives the counts as integers and the statistics rounded", {
  d <- sim_frame(n = 150, seed = 30)
  d$x[4] <- NA
  fit <- withr::with_seed(30, quiet_fit(y ~ x * z | g1 + g2 | h1, data = d, n_iter = 50, burn_in = 10, chains = 2))
  gl <- glance(fit)
  for (col in c("nobs", "chains", "draws", "n_dropped")) expect_type(gl[[col]], "integer")
  expect_identical(unlist(gl[c("nobs", "chains", "draws", "n_dropped")]),
                   c(nobs = 149L, chains = 2L, draws = 80L, n_dropped = 1L))
  for (col in c("pip", "partial_F_x", "partial_F_z")) {
    digits <- if (col == "pip") 3 else 2
    expect_identical(gl[[col]], round(gl[[col]], digits), label = col)
  }
  expect_false(any(grepl("[0-9]\\.[0-9]{4,}", format(gl))))
})

test_that("texreg's tables take a fit, its rows beside those of lm() under the same names", {
  skip_if_not_installed("texreg")
  d <- sim_frame(n = 150, seed = 31)
  fit <- withr::with_seed(31, quiet_fit(y ~ x * z + age | g1 + g2 | h1 + h2, data = d, n_iter = 60, burn_in = 20,
                                        chains = 2))
  ols <- lm(y ~ x * z + age, data = d)
  tr <- texreg::extract(fit)
  expect_s4_class(tr, "texreg")
  expect_identical(tr@coef.names, c("x", "x:z", "z"))
  expect_equal(tr@coef, tidy(fit)$estimate)
  expect_equal(tr@se, tidy(fit)$std.error)
  expect_identical(tr@gof.names, c("Num. obs.", "PIP (gamma = 1)", "Partial F (x)", "Partial F (z)", "Kept draws"))
  expect_identical(tr@gof[c(1, 5)], c(150, 80))
  ci <- texreg::extract(fit, include.ci = TRUE, level = 0.9)
  expect_equal(ci@ci.low, tidy(fit, conf.level = 0.9)$conf.low)
  expect_length(ci@se, 0L)
  m <- texreg::matrixreg(list(VELTRO = fit, OLS = ols))
  row <- function(term) m[m[, 1] == term, , drop = FALSE]
  for (term in c("x", "x:z", "z")) {
    expect_identical(nrow(row(term)), 1L, label = term)
    expect_true(all(nzchar(trimws(row(term)[, 2:3]))), label = term)
  }
  expect_false(any(c("Beta_X", "Beta_XZ", "Beta_Z") %in% m[, 1]))
  expect_error(extract_veltro(ols), "'model' must be a fit from veltro()", fixed = TRUE)
})
