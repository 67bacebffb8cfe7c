# Messages about the data that name the argument, the column and the row of
# the data as given, and say the cause; the warning of a large ridge.

test_that("through the formula the data's own names and rows are reported", {
  d <- sim_frame(n = 50)
  d$age[3] <- NA               # dropped by na.action: the rows after it keep their numbers
  inf <- d
  inf$g2[5] <- Inf
  inf_x <- d
  inf_x$x[8] <- -Inf
  big <- d
  big$h1[12] <- -3e155
  tiny <- d
  tiny$age <- tiny$age * 1e-170
  lgl <- d
  lgl$x <- lgl$x > 12
  chr <- d
  chr$z <- as.character(round(chr$z))
  f <- y ~ x * z + age | g1 + g2 | h1 + h2
  cases <- list(
    list(inf, f, "Variable 'g2' of 'data' has a non-finite value (Inf) in row 5."),
    list(inf_x, f, "Variable 'x' of 'data' has a non-finite value (-Inf) in row 8."),
    list(big, f, paste("Variable 'h1' of 'data' has values too large for the sampler's arithmetic: -3e+155 in row 12.",
                       "Their squares overflow double precision")),
    list(tiny, f, "Variable 'age' of 'data' varies too little for the sampler's arithmetic"),
    list(lgl, f, "The exposure 'x' must be a single numeric variable; it is a logical variable (TRUE/FALSE)."),
    list(chr, f, "The exposure 'z' must be a single numeric variable; it is a character variable."),
    list(d, y ~ x * site | g1 | h1, "The exposure 'site' must be a single numeric variable; it is a factor (with 3 levels).")
  )
  for (case in cases) {
    expect_error(veltro(case[[2]], data = case[[1]], n_iter = 20, burn_in = 5, chains = 1, verbose = FALSE),
                 case[[3]], fixed = TRUE)
  }
})

test_that("with rows omitted for missing values the matrix call reports rows as given", {
  d <- sim_data()
  d$Z[2] <- NA
  d$V[40, 2] <- 1e200
  expect_error(suppressMessages(veltro(d$X, d$Z, d$Y, d$G, d$H, d$V, na_action = "omit", n_iter = 20, burn_in = 5,
                                       chains = 1, verbose = FALSE)),
               "Column 'V2' of 'V' has values too large for the sampler's arithmetic: 1e+200 in row 40.", fixed = TRUE)
})

test_that("a ridge large against the cross-products warns, naming the smallest; a small one does not", {
  d <- sim_data()
  run <- function(ridge, standardize = TRUE) {
    warnings <- character(0)
    withCallingHandlers(
      veltro(d$X, d$Z, d$Y, d$G, d$H, d$V, ridge = ridge, standardize = standardize, n_iter = 20, burn_in = 5,
             chains = 1, verbose = FALSE),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    grep("'ridge'", warnings, value = TRUE, fixed = TRUE)
  }
  # On the standardised scale every column of G, H and V has squared length
  # n - 1 = 59, and the intercept's is n = 60.
  expect_match(run(1e10), paste0("^'ridge' = 1e\\+10 is large against the cross-products it is added to ",
                                 "\\(the smallest, of column 'G[1-3]' of 'G', is 59 on the sampler's scale\\): ",
                                 "it shrinks every coefficient towards 0"))
  expect_length(run(5), 1L)
  expect_length(run(5, standardize = FALSE), 1L)
  expect_length(run(1e-6), 0L)
  expect_length(run(0), 0L)
})
