# Moments from a lazy table of dbplyr: the table's query, verbs included, is
# the subquery of the SQL aggregates.

lazy_parts <- c("n", "mean", "S", "T", "M2", "T4", "M3y")

lazy_db <- function(data, env = parent.frame()) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  withr::defer(DBI::dbDisconnect(con), envir = env)
  DBI::dbWriteTable(con, "obs", data)
  con
}

test_that("moments of a lazy table equal those of the collected rows, after filter() and mutate() too", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  skip_if_not_installed("dplyr")
  d <- sim_frame(n = 800, seed = 91)
  d$site <- NULL
  con <- lazy_db(d)
  tb <- dplyr::tbl(con, "obs")
  kept <- d$age > 35 & d$g1 < 1
  sub <- d[kept, ]
  sub$age10 <- (sub$age - 40) / 10
  cases <- list(
    list(lazy = tb, frame = d, f = y ~ x * z + age + I(age^2 / 100) | g1 + g2 | h1 + h2),
    list(lazy = dplyr::mutate(dplyr::filter(tb, age > 35, g1 < 1), age10 = (age - 40) / 10), frame = sub,
         f = y ~ x * z + age10 | g1 + g2 | h1 + h2)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    lazy <- veltro_moments(cs$f, cs$lazy)
    frame <- veltro_moments(cs$f, cs$frame)
    expect_identical(lazy$names, frame$names)
    for (k in lazy_parts) expect_equal(lazy[[k]], frame[[k]], tolerance = 1e-10, label = paste("case", i, k))
  }
  expect_identical(lazy$n, as.double(sum(kept)))
  expect_match(lazy$source, "lazy table")
  expect_error(veltro_moments(cases[[1]]$f, tb, table = "obs"), "'table' is for a DBI connection", fixed = TRUE)
})

test_that("veltro() on a lazy table fits from the moments the database forms", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  skip_if_not_installed("dplyr")
  d <- sim_frame(n = 600, seed = 92)
  d$site <- NULL
  con <- lazy_db(d)
  lazy <- dplyr::filter(dplyr::tbl(con, "obs"), age < 55)
  f <- y ~ x * z + age | g1 + g2 | h1 + h2
  fit <- withr::with_seed(93, quiet_fit(f, data = lazy, n_iter = 200, burn_in = 50, chains = 2))
  ref <- withr::with_seed(93, quiet_fit(veltro_moments(f, d[d$age < 55, ]), n_iter = 200, burn_in = 50, chains = 2))
  expect_equal(fit$draws, ref$draws, tolerance = 1e-8)
  expect_identical(fit$dims[["n"]], as.double(sum(d$age < 55)))
  expect_identical(fit$formula, f)
  expect_error(fitted(fit), "made from moments (of a lazy table", fixed = TRUE)
  expect_error(veltro(f, data = lazy, subset = age > 30), "do not apply to a lazy table", fixed = TRUE)
})

test_that("a lazy table's text column or absent column is refused, naming it", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  skip_if_not_installed("dplyr")
  d <- sim_frame(n = 200, seed = 94)
  d$site <- as.character(d$site)
  con <- lazy_db(d)
  tb <- dplyr::tbl(con, "obs")
  cases <- list(
    list(data = tb, f = y ~ x * z + site | g1 | h1, msg = "Column 'site' of the table is not numeric"),
    list(data = dplyr::mutate(tb, band = as.character(age > 40)), f = y ~ x * z + age | g1 + band | h1,
         msg = "Column 'band' of the table is not numeric"),
    list(data = dplyr::select(tb, -age), f = y ~ x * z + age | g1 | h1,
         msg = "Column 'age' of 'formula' is not a column of the table"),
    list(data = tb, f = y ~ x * z | exp(g1) | h1, msg = "'exp(g1)' cannot be computed in the database")
  )
  for (cs in cases) {
    method <- if (grepl("cannot be computed", cs$msg, fixed = TRUE)) "sql" else "rows"
    expect_error(veltro_moments(cs$f, cs$data, method = method), cs$msg, fixed = TRUE)
  }
  for (method in c("rows", "sql")) {
    expect_error(veltro_moments(y ~ x * z + site | g1 | h1, tb, method = method),
                 "Column 'site' of the table is not numeric", fixed = TRUE, label = method)
  }
  expect_error(veltro(y ~ x * z + site | g1 | h1, data = tb, verbose = FALSE),
               "Column 'site' of the table is not numeric", fixed = TRUE)
})
