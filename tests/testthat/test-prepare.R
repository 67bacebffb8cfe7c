# One preparation for every fit: the checks of the data, the first-stage
# strength, the standardisation and the causal prior scale read the first
# pass of the rows, so that a data set gets the same verdict and the same
# message on the direct path, on the moments path and from its moments, at
# any n, and nothing the preparation can see fails inside the chain.

prepare_frame <- function(n, seed = 11) {
  withr::with_seed(seed, {
    d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), h1 = rnorm(n), h2 = rnorm(n), w = rnorm(n), noise = rnorm(n))
    d$x <- d$g1 - 0.5 * d$g2 + rnorm(n)
    d$z <- d$h1 + 0.4 * d$h2 + rnorm(n)
    d$y <- 0.5 * d$x + 0.2 * d$x * d$z + 0.1 * d$w + rnorm(n)
  })
  d
}
prepare_formula <- y ~ x * z + w | g1 + g2 | h1 + h2

# The outcome of one way to a fit: "fit" and the path, or the error's
# message; and what the call printed on stderr (Armadillo's warnings).
route_outcome <- function(route, d) {
  args <- list(n_iter = 20, burn_in = 5, chains = 1, verbose = FALSE)
  stderr <- utils::capture.output(type = "message", out <- tryCatch({
    fit <- suppressWarnings(suppressMessages(
      if (route == "from moments") {
        do.call(veltro, c(list(veltro_moments(prepare_formula, d)), args))
      } else {
        with_path(route, do.call(veltro, c(list(prepare_formula, data = d), args)))
      }))
    list(verdict = "fit", path = unique(fit$path), n = fit$dims[["n"]])
  }, error = function(e) list(verdict = "error", message = conditionMessage(e))))
  out$stderr <- stderr
  out
}

test_that("every data case gets the same verdict and message on every path, at any n", {
  collinear <- function(block, col) {
    sprintf("Column '%s' of '%s' is collinear with the intercept and the other instruments and covariates", col,
            block)
  }
  set_rows <- function(col, rows, values) function(d) {
    d[[col]][rows] <- values
    d
  }
  # 'msg' is in every route's message; 'moments_msg', when given, in the one
  # from veltro_moments(), which refuses a value that is not finite itself.
  cases <- list(
    list(name = "well posed", f = identity, verdict = "fit"),
    list(name = "near-collinear at 1e-4", f = function(d) transform(d, g2 = g1 + 1e-4 * noise), verdict = "fit"),
    list(name = "near-collinear at 1e-5", f = function(d) transform(d, g2 = g1 + 1e-5 * noise), verdict = "fit"),
    list(name = "near-collinear at 1e-7", f = function(d) transform(d, g2 = g1 + 1e-7 * noise),
         msg = collinear("G", "g2")),
    list(name = "near-collinear at 1e-8", f = function(d) transform(d, h2 = h1 + 1e-8 * noise),
         msg = collinear("H", "h2")),
    list(name = "near-collinear at 1e-9", f = function(d) transform(d, g2 = g1 + 1e-9 * noise),
         msg = collinear("G", "g2")),
    list(name = "near-collinear at 1e-10", f = function(d) transform(d, g2 = g1 + 1e-10 * noise),
         msg = collinear("G", "g2")),
    list(name = "collinear", f = function(d) transform(d, g2 = 2 * g1 - 1), msg = collinear("G", "g2")),
    list(name = "instrument near a covariate", f = function(d) transform(d, h2 = w + 1e-9 * noise),
         msg = collinear("H", "h2")),
    list(name = "constant instrument", f = function(d) transform(d, g2 = 3), msg = collinear("G", "g2")),
    list(name = "constant exposure", f = function(d) transform(d, z = 2),
         msg = "'Z' is constant (every value is 2): the model needs a varying exposure."),
    list(name = "constant outcome", f = function(d) transform(d, y = -1),
         msg = "'Y' is constant (every value is -1): the model needs a varying outcome."),
    list(name = "all-zero covariate", f = function(d) transform(d, w = 0), msg = "Column 'w' of 'V' is all zero"),
    list(name = "huge scale", f = function(d) transform(d, g1 = g1 * 1e140, y = y * 1e100), verdict = "fit"),
    list(name = "tiny scale", f = function(d) transform(d, w = w * 1e-140, h1 = h1 * 1e-100), verdict = "fit"),
    list(name = "too large", f = set_rows("h1", 7L, 3e155),
         msg = "Variable 'h1' of 'data' has values too large for the sampler's arithmetic: 3e+155 in row 7."),
    list(name = "too little", f = function(d) transform(d, w = replace(w, 5L, 40) * 1e-172),
         msg = "Variable 'w' of 'data' varies too little for the sampler's arithmetic: its values differ from their mean",
         also = "(row 5)"),
    list(name = "missing values", f = set_rows("g2", c(3L, 9L), NA), verdict = "fit", dropped = 2),
    list(name = "infinite values", f = set_rows("h2", c(5L, 12L), c(Inf, -Inf)),
         msg = "Variable 'h2' of 'data' has a non-finite value (Inf) in row 5.",
         moments_msg = "'data': column 'h2' has an infinite value (Inf) in row 5;"),
    list(name = "infinite exposure", f = set_rows("x", c(21L, 30L), -Inf),
         msg = "Variable 'x' of 'data' has a non-finite value (-Inf) in row 21.",
         moments_msg = "'data': column 'x' has an infinite value (-Inf) in row 21;")
  )
  for (n in c(300L, 3000L)) {
    for (case in cases) {
      d <- case$f(prepare_frame(n))
      for (route in c("direct", "moments", "from moments")) {
        label <- sprintf("%s, n = %d, %s", case$name, n, route)
        out <- route_outcome(route, d)
        expect_identical(out$stderr, character(0), label = label)
        if (identical(case$verdict, "fit")) {
          expect_identical(out$verdict, "fit", label = paste(label, out$message))
          expect_identical(out$path, if (route == "direct") "direct" else "moments", label = label)
          expect_identical(as.double(out$n), n - (case$dropped %||% 0), label = label)
        } else {
          expect_identical(out$verdict, "error", label = label)
          msg <- if (route == "from moments") case$moments_msg %||% case$msg else case$msg
          expect_true(startsWith(out$message, msg), label = paste(label, out$message))
          if (!is.null(case$also)) expect_true(grepl(case$also, out$message, fixed = TRUE), label = label)
        }
      }
    }
  }
})

test_that("the first-stage strength and the prior scale are those of least squares on both paths", {
  d <- prepare_frame(400)
  d$g2 <- d$g1 + 1e-4 * d$noise   # near-collinear, still accepted
  fits <- lapply(c("direct", "moments", "from moments"), function(route) {
    withr::with_seed(3, suppressWarnings(
      if (route == "from moments") {
        veltro(veltro_moments(prepare_formula, d), n_iter = 20, burn_in = 5, chains = 1, verbose = FALSE)
      } else {
        with_path(route, veltro(prepare_formula, data = d, n_iter = 20, burn_in = 5, chains = 1, verbose = FALSE))
      }))
  })
  fx <- anova(lm(x ~ w, d), lm(x ~ w + g1 + g2, d))
  fz <- anova(lm(z ~ w, d), lm(z ~ w + h1 + h2, d))
  r2 <- function(full, base) 1 - deviance(full) / deviance(base)
  expected <- rbind(X = c(F = fx$F[2], df1 = 2, df2 = 396, partial_R2 = r2(lm(x ~ w + g1 + g2, d), lm(x ~ w, d))),
                    Z = c(F = fz$F[2], df1 = 2, df2 = 396, partial_R2 = r2(lm(z ~ w + h1 + h2, d), lm(z ~ w, d))))
  # d_X: the squared length of the least-squares fit of the standardised x
  # on the standardised instruments and covariates.
  s <- function(v) (v - mean(v)) / sd(v)
  d_X <- sum(fitted(lm(s(x) ~ s(g1) + s(g2) + s(w), d))^2)
  for (k in seq_along(fits)) {
    fit <- fits[[k]]
    expect_equal(fit$diagnostics$first_stage, expected, tolerance = 1e-6, label = paste("route", k))
    expect_equal(fit$prior$g_xz, d_X, tolerance = 1e-6, label = paste("route", k))
    expect_equal(fit$standardization$centre$G, c(g1 = mean(d$g1), g2 = mean(d$g2)), tolerance = 1e-12)
    expect_equal(fit$standardization$scale$V, c(w = sd(d$w)), tolerance = 1e-12)
  }
  expect_identical(fits[[2]]$diagnostics$first_stage, fits[[3]]$diagnostics$first_stage)
})

test_that("the collinearity rule names the first column whose share left after the ones before it is below 1e-12", {
  withr::local_seed(5)
  a <- rnorm(200)
  b <- rnorm(200)
  e <- rnorm(200)
  C <- function(cols) VELTRO:::unit_diagonal(cov(cols))
  kept <- function(cols) VELTRO:::share_cholesky(C(cols))$kept
  expect_identical(kept(cbind(a, b, a + 1e-5 * e)), c(TRUE, TRUE, TRUE))
  expect_identical(kept(cbind(a, b, a + 1e-7 * e, b)), c(TRUE, TRUE, FALSE, FALSE))
  expect_identical(kept(cbind(a, a - 2 * b, b)), c(TRUE, TRUE, FALSE))
  expect_identical(kept(cbind(0 * a, a)), c(FALSE, TRUE))
  # The kept columns' factor is the Cholesky factor of their covariance.
  ch <- VELTRO:::share_cholesky(C(cbind(a, a + 1e-9 * e, b)))
  expect_equal(ch$L[c(1, 3), c(1, 3)], unname(t(chol(C(cbind(a, b))))), tolerance = 1e-12)
  # Without an intercept the columns are taken as they are: a shifted copy is
  # no combination of the column, and a second constant column is.
  fp <- VELTRO:::rows_first_pass(list(X = e, Z = b, Y = a, G = cbind(g1 = a, g2 = a + 5), H = cbind(h = b),
                                      V = cbind(k1 = rep(2, 200), k2 = rep(3, 200))))
  expect_null(VELTRO:::first_collinear(fp, 3:4, intercept = FALSE))
  expect_identical(VELTRO:::first_collinear(fp, 3:4, intercept = TRUE), 4L)
  expect_identical(VELTRO:::first_collinear(fp, c(1:3), intercept = FALSE), 2L)
})
