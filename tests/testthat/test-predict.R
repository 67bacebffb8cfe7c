# predict(): plug-in values of the three equations and structural predictions
# with the exposures set, from the draws; what each refuses; model.matrix()
# and terms().

predict_fit <- function(...) {
  d <- sim_frame(n = 150, seed = 41)
  withr::with_seed(41, quiet_fit(y ~ x * z + age + site | g1 + g2 | h1 + h2, data = d, n_iter = 120,
                                 burn_in = 30, chains = 2, ...))
}

test_that("structural predictions differ by Beta_X + Beta_XZ z per unit of x, draw by draw", {
  fit <- predict_fit()
  nd <- data.frame(x = c(12, 13, 12, 12), z = c(3, 3, 4, 3), age = c(40, 40, 40, 60), site = c("a", "a", "a", "b"))
  draws <- predict(fit, nd, type = "structural", summary = FALSE)
  b <- matrix(fit$draws[, , c("Beta_X", "Beta_XZ", "Beta_Z")], ncol = 3)
  expect_identical(dim(draws), c(nrow(b), 4L))
  expect_equal(draws[, 2] - draws[, 1], b[, 1] + b[, 2] * 3, tolerance = 1e-10)
  expect_equal(draws[, 3] - draws[, 1], b[, 3] + b[, 2] * 12, tolerance = 1e-10)
  # Covariates enter at their posterior means, the same in every draw.
  m <- coef(fit)
  shift <- m[["Alpha_Y[age]"]] * 20 + m[["Alpha_Y[siteb]"]]
  expect_equal(draws[, 4] - draws[, 1], rep(shift, nrow(b)), tolerance = 1e-10)
  # The mean of the draws is the outcome's mean at the posterior means.
  plug <- m[["Alpha_Y[(Intercept)]"]] + m[["Beta_X"]] * nd$x + m[["Beta_XZ"]] * nd$x * nd$z + m[["Beta_Z"]] * nd$z +
    m[["Alpha_Y[age]"]] * nd$age + m[["Alpha_Y[siteb]"]] * (nd$site == "b")
  expect_equal(predict(fit, nd, type = "structural"), plug, tolerance = 1e-8)

  ci <- predict(fit, nd, type = "structural", interval = "credible", level = 0.8)
  expect_identical(colnames(ci), c("fit", "lwr", "upr"))
  expect_equal(ci[, "upr"], apply(draws, 2, quantile, 0.9, names = FALSE), tolerance = 1e-12)
  se <- predict(fit, nd, type = "structural", se.fit = TRUE)
  expect_equal(se$se.fit, apply(draws, 2, sd), tolerance = 1e-12)
  # The level is held at its posterior mean at the exposures' sample means, where the draws agree.
  centre <- data.frame(x = mean(fit_rows(fit)$X), z = mean(fit_rows(fit)$Z), age = 40, site = "a")
  at_centre <- predict(fit, centre, type = "structural", summary = FALSE)
  expect_lt(sd(at_centre[, 1]), 1e-10)
  expect_gt(sd(draws[, 1]), 1e-3)
  # The rows of the fit by default, with the observed exposures.
  own <- predict(fit, type = "structural")
  expect_length(own, nobs(fit))
  expect_equal(own[1:2], predict(fit, fit$model[1:2, ], type = "structural"), tolerance = 1e-10)
})

test_that("a matrix fit takes newdata with columns X, Z and those of V", {
  dm <- sim_data(n = 80, seed = 42)
  V <- dm$V[, 2, drop = FALSE]
  colnames(V) <- "w"
  fit <- withr::with_seed(42, quiet_fit(dm$X, dm$Z, dm$Y, dm$G, dm$H, V, n_iter = 80, burn_in = 20, chains = 2))
  draws <- predict(fit, data.frame(X = c(0, 1), Z = 2, w = 0), type = "structural", summary = FALSE)
  b <- matrix(fit$draws[, , c("Beta_X", "Beta_XZ")], ncol = 2)
  expect_equal(draws[, 2] - draws[, 1], b[, 1] + 2 * b[, 2], tolerance = 1e-10)
  expect_error(predict(fit, data.frame(X = 1, Z = 2), type = "structural"),
               "'newdata' has no column 'w': for a fit from vectors and matrices it needs the columns 'X', 'Z', 'w'.",
               fixed = TRUE)
})

test_that("predict() honours or refuses interval and se.fit, and names what newdata lacks", {
  fit <- predict_fit()
  nd <- data.frame(x = 12, z = 3, age = 40, site = factor("a", levels = c("a", "b", "c")), g1 = 0, g2 = 0, h1 = 0, h2 = 0)
  cases <- list(
    list(quote(predict(fit, nd, interval = "credible")), "'interval' applies to type = \"structural\" only"),
    list(quote(predict(fit, nd, type = "X", se.fit = TRUE)), "'se.fit' applies to type = \"structural\" only"),
    list(quote(predict(fit, nd, interval = "confidence", type = "structural")),
         "'interval' must be one of \"none\", \"credible\"; got \"confidence\"."),
    list(quote(predict(fit, nd, type = "response")), "'type' must be one of \"outcome\", \"structural\", \"X\", \"Z\""),
    list(quote(predict(fit, nd, type = "structural", summary = FALSE, interval = "credible")),
         "'summary' = FALSE returns the draws"),
    list(quote(predict(fit, nd, type = "structural", probs = 0.5)), "Unknown argument to predict(): 'probs'."),
    list(quote(predict(fit, nd[, c("x", "age", "site")], type = "structural")),
         "'newdata' has no column 'z': type = \"structural\" needs the exposures and covariates"),
    list(quote(predict(fit, nd[, c("g1", "g2", "h1", "age", "site")], type = "outcome")),
         "'newdata' has no column 'h2': type = \"outcome\" needs the instruments and covariates"),
    list(quote(predict(fit, as.list(nd), type = "structural")), "'newdata' must be a data frame")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_message(p <- predict(fit, nd), "'newdata' holds the exposures (x, z)", fixed = TRUE)
  expect_equal(p, predict(fit, nd, type = "outcome"))
})

test_that("model.matrix() and terms() are those of the outcome equation in the observed variables", {
  fit <- predict_fit()
  mm <- model.matrix(fit)
  expect_identical(colnames(mm), c("(Intercept)", "x", "z", "age", "siteb", "sitec", "x:z"))
  expect_equal(unname(mm[, "x:z"]), fit_rows(fit)$X * fit_rows(fit)$Z)
  expect_equal(unname(mm[, "age"]), fit_rows(fit)$V[, "age"])
  tt <- terms(fit)
  expect_s3_class(tt, "terms")
  expect_identical(attr(tt, "term.labels"), c("x", "z", "age", "site", "x:z"))
  dm <- sim_data(n = 60)
  m <- quiet_fit(dm$X, dm$Z, dm$Y, dm$G, dm$H, n_iter = 30, burn_in = 10, chains = 1)
  expect_identical(colnames(model.matrix(m))[1:4], c("(Intercept)", "X", "Z", "X:Z"))
  expect_equal(unname(model.matrix(m)[, "X:Z"]), drop(dm$X * dm$Z))
  expect_error(terms(m), "has no terms", fixed = TRUE)
})

test_that("a fit from moments of a formula has its terms and predicts structurally from new rows", {
  d <- sim_frame(n = 150, seed = 41)
  f <- y ~ x * z + age + site | g1 + g2 | h1 + h2
  rows <- withr::with_seed(41, quiet_fit(f, data = d, n_iter = 120, burn_in = 30, chains = 2))
  m <- veltro_moments(f, d)
  moments <- withr::with_seed(41, quiet_fit(m, n_iter = 120, burn_in = 30, chains = 2))
  expect_identical(format(terms(moments)), format(terms(rows)))
  expect_identical(attr(terms(moments), "term.labels"), c("x", "z", "age", "site", "x:z"))
  nd <- data.frame(x = c(12, 13), z = c(3, 4), age = c(40, 60), site = factor(c("a", "b"), levels = c("a", "b", "c")))
  # The two fits draw the same chain up to rounding: the same predictions.
  expect_equal(predict(moments, nd, type = "structural"), predict(rows, nd, type = "structural"), tolerance = 1e-6)
  expect_error(predict(moments, type = "structural"), "made from moments", fixed = TRUE)
})

test_that("update() of a fit from moments changes its arguments, and says what a new formula needs", {
  d <- sim_frame(n = 150, seed = 42)
  m <- veltro_moments(y ~ x * z + age | g1 + g2 | h1 + h2, d)
  fit <- withr::with_seed(42, suppressWarnings(veltro(m, n_iter = 80, burn_in = 20, chains = 2, verbose = FALSE)))
  longer <- withr::with_seed(42, suppressWarnings(update(fit, n_iter = 100, verbose = FALSE)))
  expect_identical(longer$settings$n_iter, 100L)
  expect_identical(formula(longer), formula(fit))
  # A new formula reads the same source again, by the call that formed the
  # moments: the same as the moments of the new formula fitted directly.
  fewer <- withr::with_seed(43, suppressWarnings(update(fit, . ~ . | . | . - h2, verbose = FALSE)))
  direct <- withr::with_seed(43, suppressWarnings(veltro(veltro_moments(y ~ x * z + age | g1 + g2 | h1, d),
                                                         n_iter = 80, burn_in = 20, chains = 2, verbose = FALSE)))
  expect_identical(fewer$colnames$H, "h1")
  expect_identical(fewer$draws, direct$draws)
  # Moments combined from parts have no single source to read again.
  both <- veltro_moments(y ~ x * z + age | g1 + g2 | h1 + h2, d[1:70, ]) +
    veltro_moments(y ~ x * z + age | g1 + g2 | h1 + h2, d[71:150, ])
  pooled <- withr::with_seed(42, suppressWarnings(veltro(both, n_iter = 80, burn_in = 20, chains = 2, verbose = FALSE)))
  expect_error(update(pooled, . ~ . | . | . - h2),
               "made from moments (of a data frame), which hold the sums of the columns of its own formula only: a new formula needs the rows again, and these moments do not say where to read them",
               fixed = TRUE)
})
