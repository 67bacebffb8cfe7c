# The formula call takes plain numeric terms straight from the model frame;
# the blocks must be those model.matrix() gives, for every kind of term.

test_that("the blocks of a formula are the columns model.matrix() gives", {
  d <- sim_frame(n = 120, seed = 81)
  d$count <- as.integer(round(10 * d$age))
  d$flag <- d$age > 40
  f_of <- function(s) Formula::as.Formula(stats::as.formula(s))
  formulas <- c(
    "y ~ x * z + age | g1 + g2 | h1 + h2",
    "y ~ z * x | g2 + g1 | h2 + h1 + g1",
    "y ~ x * z + I(age^2 / 100) + log(age) + count | g1 + I(2 * g2) | h1 + h2",
    "y ~ x * z + site + age | g1 + g2 | h1",
    "y ~ x * z + flag | g1 | h1",
    "y ~ x * z + age | g1 + g2 + g1:g2 | h1 + h2",
    "y ~ x * z + poly(age, 2) | g1 | h1 + h2",
    "log(y + 10) ~ x * z | g1 | h1 - 1"
  )
  plain <- function(M) unname(M)
  for (s in formulas) {
    f <- f_of(s)
    roles <- VELTRO:::formula_roles(f)
    mf <- stats::model.frame(f, data = d)
    parts <- VELTRO:::formula_parts(f, mf, roles)
    mm <- stats::model.matrix(f, data = mf, rhs = 1L)
    lab <- attr(roles$outcome_terms, "term.labels")
    asg <- attr(mm, "assign")
    cov <- which(asg %in% setdiff(seq_along(lab), match(c(roles$exposures, roles$product), lab)))
    inst <- function(k) {
      M <- stats::model.matrix(f, data = mf, rhs = k)
      M[, colnames(M) != "(Intercept)", drop = FALSE]
    }
    expect_identical(parts$X, unname(mm[, roles$exposures[1L]]), label = s)
    expect_identical(parts$Z, unname(mm[, roles$exposures[2L]]), label = s)
    expect_identical(parts$Y, unname(stats::model.response(mf)), label = s)
    expect_identical(plain(parts$G), plain(inst(2L)), label = s)
    expect_identical(colnames(parts$G), colnames(inst(2L)), label = s)
    expect_identical(plain(parts$H), plain(inst(3L)), label = s)
    expect_identical(colnames(parts$H), colnames(inst(3L)), label = s)
    if (length(cov) == 0L) {
      expect_null(parts$V, label = s)
    } else {
      expect_identical(plain(parts$V), plain(mm[, cov, drop = FALSE]), label = s)
      expect_identical(colnames(parts$V), colnames(mm)[cov], label = s)
    }
    expect_identical(parts$exposure_columns, roles$exposures, label = s)
    # As the call takes them: the frame's own columns where every term is
    # one numeric variable, the same values and names.
    cols <- VELTRO:::formula_parts(f, mf, roles, columns = TRUE)
    for (b in c("G", "H", "V")) {
      if (is.null(parts[[b]])) next
      expect_identical(VELTRO:::block_matrix(cols[[b]]), parts[[b]], label = paste(s, b))
    }
  }
})

test_that("the native passes read column lists as they read matrices, and refuse other blocks", {
  d <- sim_data(n = 3000, p_G = 3, p_H = 2, p_V = 2, seed = 84)
  as_list <- function(M) VELTRO:::column_list(lapply(seq_len(ncol(M)), function(j) M[, j]), colnames(M))
  pass <- function(G, H, V) VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), G, H, V, 2L, FALSE)
  ref <- pass(d$G, d$H, d$V)
  expect_false(is.null(ref$T4))
  expect_identical(pass(as_list(d$G), as_list(d$H), as_list(d$V)), ref)
  expect_identical(pass(as_list(d$G), d$H, as_list(d$V)), ref)
  no_v <- pass(d$G, d$H, matrix(0, 3000, 0L))
  expect_identical(pass(as_list(d$G), as_list(d$H), VELTRO:::column_list(list(), character(0))), no_v)
  first <- VELTRO:::veltro_moments_first_pass(drop(d$X), drop(d$Z), drop(d$Y), as_list(d$G), d$H, d$V, 1L)
  expect_identical(first$S, ref$S)
  # Integer columns are read as they are: the same bits as their doubles,
  # and their NA is a missing value.
  counts <- d$G
  counts[, 2] <- round(2 * counts[, 2])
  as_int <- as_list(counts)
  as_int[[2L]] <- as.integer(as_int[[2L]])
  expect_identical(pass(as_int, d$H, d$V), pass(counts, d$H, d$V))
  as_int[[2L]][17L] <- NA_integer_
  expect_error(pass(as_int, d$H, d$V), "missing or infinite value", fixed = TRUE)
  bad <- as_list(d$G)
  bad[[2L]] <- bad[[2L]] > 0
  expect_error(pass(bad, d$H, d$V), "Column 2 of 'G' is not a numeric vector.", fixed = TRUE)
  short <- as_list(d$H)
  short[[2L]] <- short[[2L]][-1L]
  expect_error(pass(d$G, short, d$V), "All inputs must have the same number of rows.", fixed = TRUE)
  expect_error(pass(d$G, d$H, "V"), "'V' must be a double matrix or a list of numeric columns.", fixed = TRUE)
  # A formula fit with integer-coded instruments, on both paths, equals the
  # matrix call on the same numbers.
  df <- data.frame(x = drop(d$X), z = drop(d$Z), y = drop(d$Y), g1 = as.integer(round(2 * d$G[, 1])),
                   g2 = d$G[, 2], g3 = d$G[, 3], h1 = d$H[, 1], h2 = d$H[, 2], v1 = d$V[, 1], v2 = d$V[, 2])
  G <- cbind(g1 = as.double(df$g1), g2 = df$g2, g3 = df$g3)
  for (path in c("direct", "moments")) {
    withr::local_options(list(VELTRO.path = path))
    set.seed(5)
    by_formula <- suppressWarnings(veltro(y ~ x * z + v1 + v2 | g1 + g2 + g3 | h1 + h2, data = df, n_iter = 60,
                                          burn_in = 20, chains = 2, verbose = FALSE))
    set.seed(5)
    by_matrix <- suppressWarnings(veltro(df$x, df$z, df$y, G, cbind(h1 = df$h1, h2 = df$h2),
                                         cbind(v1 = df$v1, v2 = df$v2), n_iter = 60, burn_in = 20, chains = 2,
                                         verbose = FALSE))
    expect_identical(by_formula$path, rep(path, 2L))
    expect_identical(unname(by_formula$draws), unname(by_matrix$draws), label = path)
  }
})

test_that("the model frame keeps the data's columns unless a row is dropped", {
  d <- sim_frame(n = 80, seed = 82)
  f <- y ~ x * z + age | g1 + g2 | h1 + h2
  fit_frame <- function(data, ...) {
    fit <- veltro(f, data = data, n_iter = 30, burn_in = 10, chains = 1, verbose = FALSE, ...)
    fit$model
  }
  full <- suppressWarnings(fit_frame(d))
  reference <- stats::model.frame(Formula::as.Formula(f), data = d, drop.unused.levels = TRUE)
  expect_identical(as.list(full), as.list(reference))
  expect_identical(nrow(full), 80L)
  expect_null(attr(full, "na.action"))
  holes <- d
  holes$age[c(4, 9)] <- NA
  holes$site[1] <- NA  # not a variable of the model: its row stays
  omitted <- suppressWarnings(fit_frame(holes))
  expect_identical(nrow(omitted), 78L)
  expect_identical(unname(c(attr(omitted, "na.action"))), c(4L, 9L))
  excluded <- suppressWarnings(fit_frame(holes, na.action = na.exclude))
  expect_s3_class(attr(excluded, "na.action"), "exclude")
  expect_error(fit_frame(holes, na.action = na.fail), "missing values in object", fixed = TRUE)
  withr::local_options(list(na.action = "na.fail"))
  expect_error(fit_frame(holes), "missing values in object", fixed = TRUE)
  expect_identical(nrow(suppressWarnings(fit_frame(d))), 80L)
})

test_that("the data of a formula call are evaluated once", {
  d <- sim_frame(n = 60, seed = 83)
  d$age[5] <- NA  # a frame formed twice: with the data's own columns, then without the incomplete row
  reads <- 0L
  read <- function() {
    reads <<- reads + 1L
    d
  }
  fit <- suppressWarnings(veltro(y ~ x * z + age | g1 + g2 | h1 + h2, data = read(), n_iter = 30, burn_in = 10,
                                 chains = 1, verbose = FALSE))
  expect_identical(reads, 1L)
  expect_identical(fit$n_dropped, 1L)
})

test_that("a missing value found by the first pass of the full frame gives the frame of the na.action", {
  d <- sim_frame(n = 90, seed = 85)
  d$site <- factor(d$site)
  f <- y ~ x * z + site + age | g1 + g2 | h1 + h2
  fit_of <- function(data, ...) {
    suppressWarnings(veltro(f, data = data, n_iter = 30, burn_in = 10, chains = 1, verbose = FALSE, ...))
  }
  cases <- list(
    list(what = "a missing instrument", set = function(d) { d$g2[7] <- NA; d }, dropped = 7L),
    list(what = "a missing integer instrument",
         set = function(d) { d$g1 <- as.integer(round(10 * d$g1)); d$g1[c(2, 30)] <- NA; d }, dropped = c(2L, 30L)),
    list(what = "a missing factor level", set = function(d) { d$site[c(3, 50)] <- NA; d }, dropped = c(3L, 50L)),
    list(what = "missing and infinite in one row", set = function(d) { d$age[11] <- NA; d$h1[11] <- Inf; d },
         dropped = 11L),
    list(what = "missing in one row, infinite in another", set = function(d) { d$x[4] <- NA; d$h1[60] <- -Inf; d },
         error = "Variable 'h1' of 'data' has a non-finite value (-Inf) in row 60.")
  )
  for (cs in cases) {
    data <- cs$set(d)
    if (!is.null(cs$error)) {
      expect_error(fit_of(data), cs$error, fixed = TRUE, label = cs$what)
      next
    }
    fit <- fit_of(data)
    expect_identical(fit$n_dropped, length(cs$dropped), label = cs$what)
    expect_identical(unname(c(attr(fit$model, "na.action"))), cs$dropped, label = cs$what)
    expect_identical(fit$dims[["n"]], 90L - length(cs$dropped), label = cs$what)
    expect_error(fit_of(data, na.action = na.fail), "missing values in object", fixed = TRUE, label = cs$what)
  }
})
