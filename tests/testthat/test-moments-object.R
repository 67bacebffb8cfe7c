# Moments objects: formed once, in parallel, from a data frame, chunks or a
# database; combined over disjoint rows; a chain from them equal to the
# 24-argument routine's moments chain; fits that keep no second copy.

# The native result of the 24-argument routine on the moments path, and of
# the routine that runs from the moments formed of the same six matrices.
chain_pair <- function(d, seed, update = "conditional", ...) {
  args <- gibbs_args(d, ...)
  set.seed(seed)
  rows <- quiet_stderr(call_chain(args, path = "moments", update = update))
  rng_rows <- rng_state()
  m <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 2L, FALSE)
  obj <- c(list(n = m$n, p_G = ncol(d$G), p_H = ncol(d$H), p_V = ncol(d$V)), m[c("T", "M2", "T4", "M3y")])
  set.seed(seed)
  from <- if (update == "conditional") {
    quiet_stderr(do.call(VELTRO:::veltro_gibbs_moments, c(list(obj), unname(args[-(1:6)]))))
  } else {
    quiet_stderr(call_moments_chains(obj, args, NULL, 1L, update = update)[[1L]])
  }
  list(rows = rows, from = from, rng_rows = rng_rows, rng_from = rng_state())
}

chunks_of <- function(df, size) {
  i <- 0L
  function(reset = FALSE) {
    if (reset) {
      i <<- 0L
      return(invisible(NULL))
    }
    if (i >= nrow(df)) return(NULL)
    rows <- seq.int(i + 1L, min(nrow(df), i + size))
    i <<- i + size
    df[rows, , drop = FALSE]
  }
}

moment_parts <- c("n", "mean", "S", "T", "M2", "T4", "M3y")

test_that("a chain from the moments object equals the 24-argument routine's moments chain", {
  well <- sim_data(n = 400, p_G = 3, p_H = 2, p_V = 2, seed = 61)
  shifted <- sim_data(n = 300, p_G = 2, p_H = 3, p_V = 3, seed = 62)
  shifted$G <- shifted$G + 1e2
  shifted$V[, 2:3] <- shifted$V[, 2:3] + 1e3
  shifted$Y <- shifted$Y + 5e2
  cases <- list(
    list(d = well, tol = 1e-9, args = list(n_iter = 200L, init_sd = 0.3)),
    list(d = well, tol = 1e-9, update = "joint", args = list(n_iter = 200L, keep_first_stage = TRUE, thin = 3L)),
    list(d = well, tol = 1e-9, args = list(n_iter = 150L, ridge = 0.1, gamma_init = 0L, nu1 = 0.2)),
    list(d = shifted, tol = 1e-6, update = "joint", args = list(n_iter = 200L, init_sd = 0.1))
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    out <- do.call(chain_pair, c(list(cs$d, 70 + i, cs$update %||% "conditional"), cs$args))
    label <- paste("case", i)
    expect_identical(attr(out$from, "path"), "moments")
    expect_equal(out$from, out$rows, tolerance = cs$tol, label = label)
    expect_identical(out$from$gamma_draws, out$rows$gamma_draws, label = label)
    expect_identical(out$rng_from, out$rng_rows, label = label)
  }
  # The checks of the run and the prior come with the 24-argument routine's messages.
  d <- sim_data()
  m <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 1L, FALSE)
  obj <- c(list(n = m$n, p_G = 3L, p_H = 2L, p_V = 2L), m[c("T", "M2", "T4", "M3y")])
  args <- unname(gibbs_args(d, thin = 0L)[-(1:6)])
  expect_error(do.call(VELTRO:::veltro_gibbs_moments, c(list(obj), args)), "'thin' must be an integer >= 1.",
               fixed = TRUE)
  obj$T4 <- obj$T4[-1L, ]
  expect_error(do.call(VELTRO:::veltro_gibbs_moments, c(list(obj), unname(gibbs_args(d)[-(1:6)]))),
               "do not fit its dimensions", fixed = TRUE)
})

test_that("the threaded pass gives the same bits with one thread and several", {
  d <- sim_data(n = 50000, p_G = 10, p_H = 10, p_V = 2, seed = 63)  # three blocks of rows
  one <- VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 1L, FALSE)
  for (threads in c(2L, 3L, 7L)) {
    expect_identical(VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, threads, FALSE),
                     one, label = paste(threads, "threads"))
  }
  expect_output(VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, 2L, TRUE),
                "Forming moments of 50,000 rows on 2 threads")
})

test_that("with thirty instruments each T4 is split by columns over the threads, the same bits for any number", {
  d <- sim_data(n = 3000, p_G = 30, p_H = 30, p_V = 2, seed = 85)
  pass <- function(threads) {
    VELTRO:::veltro_moments_rows(drop(d$X), drop(d$Z), drop(d$Y), d$G, d$H, d$V, threads, FALSE)
  }
  one <- pass(1L)
  for (threads in c(2L, 7L, 15L)) expect_identical(pass(threads), one, label = paste(threads, "threads"))
  # The tensors are those of the working rows, summed here in R.
  W <- t(solve(one$T, t(cbind(1, d$V, d$G, d$H, d$X, d$Z, d$Y))))
  pos <- VELTRO:::moment_positions(30L, 30L, 2L)
  pairs <- function(U) {
    ij <- which(upper.tri(diag(ncol(U)), diag = TRUE), arr.ind = TRUE)
    ij <- ij[order(ij[, 1L], ij[, 2L]), , drop = FALSE]
    U[, ij[, 1L], drop = FALSE] * U[, ij[, 2L], drop = FALSE]
  }
  expect_equal(one$T4, crossprod(pairs(W[, pos$a]), pairs(W[, pos$b])), tolerance = 1e-12)
  expect_equal(one$M2, crossprod(W), tolerance = 1e-12)
  expect_equal(one$M3y, crossprod(W[, pos$a] * W[, pos$y], W[, pos$b]), tolerance = 1e-12)
})

test_that("moments of disjoint rows combine to those of the whole, from every source", {
  skip_if_not_installed("RSQLite")
  d <- sim_frame(n = 900, seed = 64)
  d$site <- factor(d$site, levels = c("a", "b", "c"))
  f <- y ~ x * z + age + site | g1 + g2 | h1 + h2
  whole <- veltro_moments(f, d)
  halves <- veltro_moments(f, d[1:400, ]) + veltro_moments(f, d[401:900, ])
  thirds <- c(veltro_moments(f, d[1:300, ]), veltro_moments(f, d[301:600, ]), veltro_moments(f, d[601:900, ]))
  chunked <- veltro_moments(f, chunks_of(d, 250))
  for (k in moment_parts) {
    expect_equal(halves[[k]], whole[[k]], tolerance = 1e-12, label = paste("halves", k))
    expect_equal(thirds[[k]], whole[[k]], tolerance = 1e-12, label = paste("thirds", k))
    expect_equal(chunked[[k]], whole[[k]], tolerance = 1e-12, label = paste("chunks", k))
  }
  fit <- function(m) withr::with_seed(65, quiet_fit(m, n_iter = 200, burn_in = 50, chains = 2))
  expect_equal(fit(halves)$draws, fit(whole)$draws, tolerance = 1e-9)
  expect_error(whole + veltro_moments(y ~ x * z | g1 | h1, d), "the variables differ", fixed = TRUE)
  # Text columns take their levels from each chunk: a chunk without one of them is refused.
  text <- transform(d, site = as.character(site))
  first <- which(text$site != "c")[1:300]
  text <- rbind(text[first, ], text[-first, ])
  expect_error(veltro_moments(f, chunks_of(text, 300)),
               "Chunk 2 of 'data' gives other columns than chunk 1")
})

test_that("moments from SQLite equal those of the data frame, on hostile data too", {
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  plain <- sim_frame(n = 600, seed = 66)
  plain$site <- NULL
  hostile <- hostile_frame(3000, seed = 67)
  cases <- list(
    list(data = plain, f = y ~ x * z + age + I(age^2 / 100) | g1 + g2 + g1:g2 | h1 + h2, tol = 1e-10),
    list(data = hostile, f = y ~ x * z + age + k | g1 + g2 + g3 | h1 + h2, tol = 1e-7)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    DBI::dbWriteTable(con, "obs", cs$data, overwrite = TRUE)
    frame <- veltro_moments(cs$f, cs$data)
    sql <- veltro_moments(cs$f, con, table = "obs")
    expect_identical(sql$names, frame$names)
    for (k in moment_parts) expect_equal(sql[[k]], frame[[k]], tolerance = cs$tol, label = paste("case", i, k))
    fits <- lapply(list(sql, frame), function(m) withr::with_seed(68, quiet_fit(m, n_iter = 100, chains = 1,
                                                                               burn_in = 20)))
    expect_equal(fits[[1L]]$draws, fits[[2L]]$draws, tolerance = 100 * cs$tol, label = paste("case", i))
  }
  # On hostile data the fit from the moments is the direct path's fit.
  direct <- withr::with_seed(68, withr::with_options(list(VELTRO.path = "direct"),
    quiet_fit(cases[[2]]$f, data = hostile, n_iter = 100, chains = 1, burn_in = 20)))
  from <- withr::with_seed(68, quiet_fit(veltro_moments(cases[[2]]$f, con, table = "obs"), n_iter = 100,
                                         chains = 1, burn_in = 20))
  expect_equal(from$draws, direct$draws, tolerance = 1e-6)
  expect_equal(from$diagnostics$first_stage, direct$diagnostics$first_stage, tolerance = 1e-6)

  DBI::dbWriteTable(con, "obs", transform(plain, tag = "a"), overwrite = TRUE)
  expect_error(veltro_moments(y ~ x * z | g1 | h1 + tag, con, table = "obs"), "Column 'tag' of the table is not numeric")
  # The SQL sums take arithmetic only; the rows read into R take any formula.
  expect_error(veltro_moments(y ~ x * z | log(g1) | h1, con, table = "obs", method = "sql"),
               "'log(g1)' cannot be computed in the database", fixed = TRUE)
  logs <- transform(plain, g1 = abs(g1))
  DBI::dbWriteTable(con, "logs", logs)
  expect_equal(veltro_moments(y ~ x * z | log(g1) | h1, con, table = "logs")$T4,
               veltro_moments(y ~ x * z | log(g1) | h1, logs)$T4, tolerance = 1e-12)
  expect_error(veltro_moments(y ~ x * z | g1 | h1, con), "'table' must name a table", fixed = TRUE)
})

test_that("veltro() on the moments path equals the direct path, with its checks from the moments", {
  d <- sim_frame(n = 700, seed = 69)
  f <- y ~ x * z + age + site | g1 + g2 | h1 + h2
  run <- function(path, ..., data = d) {
    withr::with_options(list(VELTRO.path = path), withr::with_seed(70, quiet_fit(f, data = data, n_iter = 200,
                                                                                burn_in = 50, chains = 2, ...)))
  }
  for (std in c(TRUE, FALSE)) {
    a <- run("direct", standardize = std)
    b <- run("moments", standardize = std)
    expect_identical(c(a$path, b$path), c("direct", "direct", "moments", "moments"))
    expect_equal(b$draws, a$draws, tolerance = 1e-9, label = paste("standardize", std))
    expect_equal(b$means, a$means, tolerance = 1e-9, label = paste("standardize", std))
    # On the data as given (means far from 0) chains that have not mixed let
    # rounding grow over 200 iterations; R-hat and ESS then move in the third
    # digit. R-hat and ESS are rank-based: two draws that differ by rounding
    # only can swap ranks and move them in the fourth digit even when the
    # draws agree to 1e-9.
    conv <- "convergence"
    expect_equal(b$diagnostics[names(b$diagnostics) != conv], a$diagnostics[names(a$diagnostics) != conv],
                 tolerance = if (std) 1e-9 else 1e-2, label = paste("standardize", std))
    expect_equal(b$diagnostics[[conv]], a$diagnostics[[conv]], tolerance = if (std) 1e-3 else 1e-2,
                 label = paste("convergence, standardize", std))
    expect_equal(b$standardization, a$standardization, tolerance = 1e-12)
    expect_equal(fitted(b), fitted(a), tolerance = 1e-9)
  }
  collinear <- transform(d, g2 = 2 * g1 - 1)
  constant <- transform(d, x = 3)
  for (bad in list(collinear, constant)) {
    msg <- tryCatch(run("direct", data = bad), error = conditionMessage)
    expect_error(run("moments", data = bad), msg, fixed = TRUE)
  }
  # With a ridge, columns that cannot be whitened leave the moments path for the direct one.
  expect_identical(run("moments", data = collinear, ridge = 0.01)$path, c("direct", "direct"))
  expect_error(withr::with_options(list(VELTRO.path = "fast"), veltro(f, data = d, verbose = FALSE)),
               "Option 'VELTRO.path' must be", fixed = TRUE)
})

test_that("the switch counts one set-up per fit", {
  path <- function(..., threads = 1L) {
    withr::with_options(list(VELTRO.path = NULL, VELTRO.threads = threads), VELTRO:::fit_path(...))
  }
  expect_identical(path(200, 3, 3, 3, 4), "direct")
  expect_identical(path(1e5, 3, 3, 3, 4), "moments")
  # Over a grid of dimensions, with memory to spare: one set-up for the fit
  # makes the moments path pay sooner with more chains (on one thread, where
  # the chains run one after the other), and with more threads for the same
  # chains; for some dimensions only then.
  pay <- function(n, p, chains, threads, memory = 1e15) {
    VELTRO:::moments_pay_off_fit(n, p, p, 2, chains, threads = threads, memory = memory)
  }
  grid <- expand.grid(n = round(10^seq(2, 7, by = 0.25)), p = c(1, 3, 10, 40, 100))
  one <- mapply(pay, grid$n, grid$p, 1, 1)
  four <- mapply(pay, grid$n, grid$p, 4, 1)
  expect_true(all(four[one]))
  expect_true(any(four & !one))
  few <- mapply(pay, grid$n, grid$p, 4, 2)
  many <- mapply(pay, grid$n, grid$p, 4, 15)
  expect_true(all(many[few]))
  expect_true(any(many & !few))
  # In n, one crossover: direct below, moments from it, for every p and setting.
  for (p in unique(grid$p)) {
    at <- grid$p == p
    for (v in list(one[at], four[at], few[at], many[at])) expect_false(any(diff(v) < 0), label = paste("p =", p))
  }
  # Many instruments: the fourth moments cost more than they save whatever n.
  expect_false(any(mapply(pay, 10^(3:8), 200, 4, 15)))
  # The copies of T4 (one per chain and two more) must fit in a quarter of
  # the memory: the path is refused below a memory and chosen above it.
  T4 <- 8 * (103 * 104 / 2)^2
  memories <- T4 * 4 * 6 * c(0.5, 0.99, 1, 2)
  expect_identical(vapply(memories, function(m) pay(5e5, 100, 4, 15, memory = m), TRUE),
                   c(FALSE, FALSE, TRUE, TRUE))
})

test_that("a fit keeps one copy of its rows, none with model = FALSE or from moments", {
  d <- sim_frame(n = 300, seed = 71)
  f <- y ~ x * z + age | g1 + g2 | h1 + h2
  byf <- withr::with_seed(72, quiet_fit(f, data = d, n_iter = 60, burn_in = 20, chains = 1))
  bym <- withr::with_seed(72, quiet_fit(d$x, d$z, d$y, cbind(g1 = d$g1, g2 = d$g2), cbind(h1 = d$h1, h2 = d$h2),
                                        V = cbind(age = d$age), n_iter = 60, burn_in = 20, chains = 1))
  expect_null(byf$data)
  expect_s3_class(byf$model, "data.frame")
  expect_null(bym$model)
  expect_type(bym$data, "list")
  expect_equal(fitted(byf), fitted(bym))
  expect_equal(residuals(byf, type = "Z"), residuals(bym, type = "Z"))
  bare <- withr::with_seed(72, quiet_fit(f, data = d, n_iter = 60, burn_in = 20, chains = 1, model = FALSE))
  expect_null(bare$data)
  expect_null(bare$model)
  expect_equal(coef(bare), coef(byf))
  expect_error(fitted(bare), "The rows of this fit were not kept (model = FALSE), so fitted()", fixed = TRUE)
  expect_equal(predict(bare, newdata = d[1:5, ]), predict(byf, newdata = d[1:5, ]))

  m <- veltro_moments(f, d)
  fm <- withr::with_seed(72, quiet_fit(m, n_iter = 60, burn_in = 20, chains = 1))
  for (method in list(fitted, residuals, predict)) {
    expect_error(method(fm), "This fit was made from moments (of a data frame): its rows are not there",
                 fixed = TRUE)
  }
  expect_equal(predict(fm, newdata = d[1:5, ]), predict(byf, newdata = d[1:5, ]), tolerance = 1e-6)
  # Neither the object nor a fit from it grows with n.
  d_big <- sim_frame(n = 3000, seed = 73)
  big <- veltro_moments(f, d_big)
  expect_identical(object.size(big), object.size(m))
  # The call that formed the moments names its data, and never holds them.
  expect_identical(big$call$data, quote(d_big))
  expect_null(do.call(veltro_moments, list(f, d_big))$call)
  expect_output(print(m), "Moments of 300 rows (from a data frame)", fixed = TRUE)
  back <- unserialize(serialize(m, NULL))
  expect_identical(back[setdiff(names(m), "formula")], m[setdiff(names(m), "formula")])
})
