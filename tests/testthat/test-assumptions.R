# The checks of the model's assumptions: the instruments of one exposure
# predicting the other, and collinear first-stage residuals.

assumption_frame <- function(n = 400, seed = 51, cross = 0, shared = 0) {
  withr::with_seed(seed, {
    d <- data.frame(g1 = rnorm(n), g2 = rnorm(n), h1 = rnorm(n), h2 = rnorm(n), w = rnorm(n))
    w_err <- rnorm(n)
    d$x <- 1 + d$g1 - 0.5 * d$g2 + cross * d$h1 + 0.3 * d$w + shared * w_err + rnorm(n)
    d$z <- 2 + 0.8 * d$h1 + 0.4 * d$h2 + shared * w_err + rnorm(n)
    d$y <- 0.5 * d$x + 0.3 * d$x * d$z - 0.2 * d$z + 0.2 * d$w + rnorm(n)
  })
  d
}

test_that("the partial F and the residual correlation are those of least squares", {
  cases <- list(list(cross = 0, shared = 0), list(cross = 0.6, shared = 0), list(cross = 0, shared = 4))
  for (case in cases) {
    d <- assumption_frame(cross = case$cross, shared = case$shared)
    data <- list(X = d$x, Z = d$z, G = cbind(g1 = d$g1, g2 = d$g2), H = cbind(h1 = d$h1, h2 = d$h2),
                 V = cbind(w = d$w))
    a <- assumption_checks(data)
    fx <- anova(lm(x ~ w + g1 + g2, d), lm(x ~ w + g1 + g2 + h1 + h2, d))
    fz <- anova(lm(z ~ w + h1 + h2, d), lm(z ~ w + h1 + h2 + g1 + g2, d))
    label <- paste(case, collapse = "/")
    expect_equal(a$cross["X", "F"], fx$F[2], tolerance = 1e-8, label = label)
    expect_equal(a$cross["X", "p_value"], fx$`Pr(>F)`[2], tolerance = 1e-6, label = label)
    expect_equal(unname(a$cross["X", c("df1", "df2")]), c(fx$Df[2], fx$Res.Df[2]), label = label)
    expect_equal(a$cross["Z", "F"], fz$F[2], tolerance = 1e-8, label = label)
    r <- cor(resid(lm(x ~ w + g1 + g2, d)), resid(lm(z ~ w + h1 + h2, d)))
    expect_equal(a$residual_correlation, r, tolerance = 1e-8, label = label)
  }
  # A shared instrument adds nothing to the first stage that already has it.
  d <- assumption_frame(cross = 0.6)
  shared <- assumption_checks(list(X = d$x, Z = d$z, G = cbind(g1 = d$g1, h1 = d$h1), H = cbind(h1 = d$h1),
                                   V = matrix(0, nrow(d), 0)))
  expect_true(is.na(shared$cross["X", "F"]))
  expect_identical(unname(shared$cross["X", "df1"]), 0)
})

test_that("the fit warns where the assumptions fail, and not where they hold", {
  fit_of <- function(f, d) {
    w <- character(0)
    withCallingHandlers(
      withr::with_seed(52, veltro(f, data = d, n_iter = 40, burn_in = 10, chains = 1, verbose = FALSE)),
      warning = function(cond) {
        w <<- c(w, conditionMessage(cond))
        invokeRestart("muffleWarning")
      })
    w
  }
  f <- y ~ x * z + w | g1 + g2 | h1 + h2
  cross <- fit_of(f, assumption_frame(cross = 0.6))
  expect_true(any(grepl("The instruments of z also predict x beyond its own instruments", cross, fixed = TRUE)))
  expect_true(any(grepl("taken up by Beta_Z, which is then biased", cross, fixed = TRUE)))
  expect_false(any(grepl("first-stage residuals", cross, fixed = TRUE)))
  fixed <- fit_of(y ~ x * z + w | g1 + g2 + h1 | h1 + h2, assumption_frame(cross = 0.6))
  expect_false(any(grepl("The instruments of|first-stage residuals", fixed)))
  clean <- fit_of(f, assumption_frame())
  expect_false(any(grepl("The instruments of|first-stage residuals", clean)))
  collinear <- fit_of(f, assumption_frame(shared = 4))
  expect_true(any(grepl("The first-stage residuals of x and z correlate at 0.9", collinear, fixed = TRUE)))
  expect_false(any(grepl("The instruments of", collinear, fixed = TRUE)))
})
