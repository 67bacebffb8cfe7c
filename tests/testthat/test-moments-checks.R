# Moments that cannot silently disagree: a second pass that reads other rows
# than the first, parts of different models or the same part twice, rows
# dropped for missing values, values that are not finite and malformed
# objects are refused, naming the chunk, query, column or row.

check_frame <- function(n = 400, seed = 81) {
  d <- sim_frame(n = n, seed = seed)
  d$site <- NULL
  d
}
check_formula <- y ~ x * z + age | g1 + g2 | h1 + h2

# A chunk function over the rows of d, 100 at a time, whose second reading
# (after the second reset) is changed by 'second(i, rows)': it returns the
# rows of chunk i then, or NULL to stop.
altered_chunks <- function(d, second) {
  reading <- 0L
  i <- 0L
  function(reset = FALSE) {
    if (reset) {
      reading <<- reading + 1L
      i <<- 0L
      return(invisible(NULL))
    }
    i <<- i + 1L
    rows <- if (i <= nrow(d) / 100) d[(i - 1L) * 100L + 1:100, ]
    if (reading >= 2L) second(i, rows) else rows
  }
}

test_that("a second reading of the chunks that differs from the first is refused, naming the chunk", {
  d <- check_frame()
  other <- check_frame(seed = 82)
  cases <- list(
    list(name = "stops one chunk early", second = function(i, rows) if (i < 4L) rows,
         msg = "'data' returned 4 chunks in the first pass and 3 in the second"),
    list(name = "returns one chunk more", second = function(i, rows) if (i <= 5L) rows %||% d[1:100, ],
         msg = "'data' returned 4 chunks in the first pass and more in the second"),
    list(name = "repeats a chunk", second = function(i, rows) if (i == 3L) d[101:200, ] else rows,
         msg = "Chunk 3 of 'data' holds other rows in the second pass than in the first"),
    list(name = "draws fresh rows", second = function(i, rows) if (!is.null(rows)) other[(i - 1L) * 100L + 1:100, ],
         msg = "Chunk 1 of 'data' holds other rows in the second pass than in the first"),
    list(name = "loses rows", second = function(i, rows) if (!is.null(rows)) rows[-(1:3), ],
         msg = "Chunk 1 of 'data' has 97 complete rows in the second pass and 100 in the first"),
    list(name = "a chunk fails", second = function(i, rows) if (i == 2L) stop("disk unplugged") else rows,
         msg = "Chunk 2 of 'data' could not be read: disk unplugged")
  )
  for (cs in cases) {
    expect_error(veltro_moments(check_formula, altered_chunks(d, cs$second)), cs$msg, fixed = TRUE,
                 label = cs$name)
  }
  # Read twice alike, the same function gives the data frame's moments.
  same <- veltro_moments(check_formula, altered_chunks(d, function(i, rows) rows))
  whole <- veltro_moments(check_formula, d)
  for (k in c("n", "mean", "S", "T", "M2", "T4", "M3y")) expect_equal(same[[k]], whole[[k]], tolerance = 1e-12)
})

test_that("rows dropped for missing values are counted for every source and shown by print()", {
  skip_if_not_installed("RSQLite")
  d <- check_frame()
  d$x[1:100] <- NA       # the whole first chunk of 100
  d$g2[c(150, 390)] <- NA
  kept <- d[stats::complete.cases(d), ]
  con <- local_sqlite(list(obs = d))
  whole <- veltro_moments(check_formula, kept)
  sources <- list(
    "data frame" = function() veltro_moments(check_formula, d),
    chunks = function() veltro_moments(check_formula, altered_chunks(d, function(i, rows) rows)),
    "database rows" = function() veltro_moments(check_formula, con, "obs"),
    "database rows, streamed" = function() withr::with_options(list(VELTRO.fetch_bytes = 0, VELTRO.fetch_rows = 64),
                                                               veltro_moments(check_formula, con, "obs")),
    "database sums" = function() veltro_moments(check_formula, con, "obs", method = "sql")
  )
  for (name in names(sources)) {
    m <- sources[[name]]()
    expect_identical(c(m$n, m$n_dropped), c(298, 102), label = name)
    for (k in c("mean", "S", "M2", "T4", "M3y")) expect_equal(m[[k]], whole[[k]], tolerance = 1e-10, label = name)
    expect_output(print(m), "102 rows with a missing value left out", fixed = TRUE)
  }
  expect_error(veltro_moments(check_formula, transform(d, x = NA_real_)),
               "'data' has no complete row for the model (400 rows, each with a missing value)", fixed = TRUE)
})

test_that("the two queries of the SQL sums and the two readings of streamed rows must see the same rows", {
  skip_if_not_installed("RSQLite")
  d <- check_frame()
  con <- local_sqlite(list(obs = d))
  DBI::dbExecute(con, "CREATE VIEW sampled AS SELECT * FROM obs WHERE random() % 2 = 0")
  streamed <- list(VELTRO.fetch_bytes = 0, VELTRO.fetch_rows = 1000)
  # SQLite's random() is not R's: the second reading of a chunk differs from
  # the first in its count of rows, or (rarely) only in which rows it holds.
  cases <- list(
    list(method = "sql", options = list(), msg = "^The second pass over table sampled read "),
    list(method = "rows", options = streamed,
         msg = "^Chunk 1 of table sampled (has |holds other rows in the second pass than in the first)")
  )
  for (cs in cases) {
    withr::with_seed(83, withr::with_options(cs$options,
      expect_error(veltro_moments(check_formula, con, "sampled", method = cs$method), cs$msg,
                   label = cs$method)))
  }
  # Read once into memory, the sampled view gives one consistent sample.
  m <- withr::with_seed(83, veltro_moments(check_formula, con, "sampled"))
  expect_lt(m$n, 400)
  expect_gt(m$n, 100)
})

test_that("values that are not finite or not numbers are refused, naming the column and the row", {
  skip_if_not_installed("RSQLite")
  d <- check_frame()
  con <- local_sqlite()
  inf <- transform(d, g2 = replace(g2, 17, Inf))
  DBI::dbWriteTable(con, "inf", inf)
  DBI::dbExecute(con, "CREATE TABLE text (x REAL, z REAL, y REAL, g1 REAL, h1 REAL)")
  DBI::dbExecute(con, "INSERT INTO text VALUES (1, 2, 3, 4, 5), (2, 'abc', 3, 4, 5), (3, 1, 1, 1, 1), (4, 4, 5, 2, 3)")
  cases <- list(
    list(data = inf, msg = "'data': column 'g2' has an infinite value (Inf) in row 17"),
    list(data = altered_chunks(inf, function(i, rows) rows),
         msg = "Chunk 1 of 'data': column 'g2' has an infinite value (Inf) in row 17"),
    list(data = con, table = "inf", msg = "Table inf: column 'g2' has an infinite value (Inf) in row 17"),
    list(data = con, table = "inf", method = "sql", msg = "Column 'g2' of table inf has an infinite value"),
    list(data = con, table = "text", f = y ~ x * z | g1 | h1,
         msg = "Column 'z' of table text has a value that is not a number"),
    list(data = con, table = "text", f = y ~ x * z | g1 | h1, method = "sql",
         msg = "Column 'z' of table text has a value that is not a number (\"abc\")"),
    list(data = transform(d, age = age * 1e200),
         msg = "Variable 'age' of 'data' has values too large for the sampler's arithmetic: ")
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    args <- list(cs$f %||% check_formula, cs$data)
    if (!is.null(cs$table)) args$table <- cs$table
    if (!is.null(cs$method)) args$method <- cs$method
    msg <- tryCatch(do.call(veltro_moments, args), error = conditionMessage)
    expect_match(msg, cs$msg, fixed = TRUE, label = paste("case", i))
    expect_no_match(msg, "SELECT|TRUE/FALSE|subscript", label = paste("case", i))
  }
})

test_that("tables are named by string, schema-qualified string or DBI::Id(), and unknown ones refused", {
  skip_if_not_installed("RSQLite")
  d <- check_frame(n = 200)
  con <- local_sqlite(list(obs = d))
  ref <- veltro_moments(check_formula, d)
  for (table in list("obs", "main.obs", DBI::Id(table = "obs"), DBI::Id(schema = "main", table = "obs"))) {
    for (method in c("rows", "sql")) {
      m <- veltro_moments(check_formula, con, table, method = method)
      expect_equal(m$M2, ref$M2, tolerance = 1e-10, label = paste(format(table), method))
    }
  }
  cases <- list(
    list(table = "nothere", msg = "'table' must name a table or view of the connection; there is no 'nothere'."),
    list(table = 3, msg = "'table' must name a table of the connection (a string or DBI::Id()); got 3."),
    list(table = "obs", method = "fast", msg = "'method' must be one of \"rows\", \"sql\"")
  )
  for (cs in cases) {
    expect_error(veltro_moments(check_formula, con, cs$table, method = cs$method %||% "rows"), cs$msg, fixed = TRUE)
  }
  expect_error(veltro_moments(check_formula, d, method = "sql"), "'method' is for a DBI connection", fixed = TRUE)
  expect_error(veltro(check_formula, data = con),
               "form the moments there with veltro_moments(formula, con, table = \"name\")", fixed = TRUE)
})

test_that("parts combine only for the same model from any source, and never with themselves", {
  skip_if_not_installed("RSQLite")
  d <- check_frame()
  d$sbp <- d$y
  con <- local_sqlite(list(site2 = d[201:300, ]))
  whole <- veltro_moments(check_formula, d)
  a <- veltro_moments(check_formula, d[1:200, ])
  b <- veltro_moments(check_formula, con, "site2")
  c3 <- veltro_moments(check_formula, altered_chunks(d[301:400, ], function(i, rows) rows))
  mixed <- c(a, b, c3)
  for (k in c("n", "mean", "S", "T", "M2", "T4", "M3y")) expect_equal(mixed[[k]], whole[[k]], tolerance = 1e-10)
  expect_identical(mixed$source, "combined sources")
  sbp <- veltro_moments(sbp ~ x * z + age | g1 + g2 | h1 + h2, d[201:300, ])
  cases <- list(
    list(expr = quote(a + sbp), msg = "the outcome is y in one part and sbp in the other"),
    list(expr = quote(a + veltro_moments(y ~ x * z | g1 + g2 | h1 + h2, d[201:300, ])),
         msg = "the covariates is age in one part and none in the other"),
    list(expr = quote(a + a), msg = "Both parts of '+' are the same moments"),
    list(expr = quote(c(a, b, a)), msg = "Parts 1 and 3 of c() are the same moments"),
    list(expr = quote(a + veltro_moments(check_formula, d[1:200, ])), msg = "Both parts of '+' are the same moments")
  )
  for (cs in cases) expect_error(eval(cs$expr), cs$msg, fixed = TRUE, label = deparse(cs$expr))
  expect_identical(b$names$y, "y")
  expect_identical(sbp$names$y, "sbp")
})

test_that("a malformed moments object is refused when fitted or combined, naming the element", {
  m <- veltro_moments(check_formula, check_frame())
  broken <- function(edit) {
    out <- m
    edit(out)
  }
  cases <- list(
    list(x = broken(function(o) { o$T4 <- o$T4[-1L, ]; o }),
         msg = "'T4' must be a 10 x 10 matrix for these dimensions; it is a double array of dimension 9 x 10"),
    list(x = broken(function(o) { o$M2[2, 3] <- NaN; o }), msg = "'M2' has a value that is not finite"),
    list(x = broken(function(o) { o$mean <- o$mean[-1L]; o }), msg = "'mean' must be 8 numbers"),
    list(x = broken(function(o) { o$names$G <- "g1"; o }), msg = "'names$G' must hold 2 names"),
    list(x = broken(function(o) { o$dims <- NULL; o }), msg = "element 'dims' is missing"),
    list(x = broken(function(o) { o$n <- -3; o }), msg = "'n' must be a whole number of rows >= 1"),
    list(x = broken(function(o) { o$T <- NULL; o }), msg = "it holds tensors without their basis 'T'")
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    expect_error(veltro(cs$x, n_iter = 20, burn_in = 5, verbose = FALSE),
                 paste("The moments given to veltro():", cs$msg), fixed = TRUE, label = paste("case", i))
    expect_error(m + cs$x, paste("The right part of '+':", cs$msg), fixed = TRUE, label = paste("case", i))
  }
})

test_that("verbose reports each chunk read and each query of the sums", {
  skip_if_not_installed("RSQLite")
  d <- check_frame(n = 300)
  con <- local_sqlite(list(obs = d))
  cases <- list(
    list(options = list(VELTRO.fetch_rows = 100), method = "rows",
         out = c("Reading 300 rows of table obs in chunks of 100", "chunk 3: 100 rows read")),
    list(options = list(VELTRO.fetch_rows = 100, VELTRO.fetch_bytes = 0), method = "rows",
         out = c("Pass 1, chunk 3: 100 rows", "Pass 2, chunk 3: 100 rows", "Moments of 300 rows formed from 3 chunks")),
    list(options = list(), method = "sql", out = c("Forming moments in the database from table obs", "sums in 1 query",
                                                  "Moments of 300 rows formed in the database"))
  )
  for (cs in cases) {
    out <- withr::with_options(cs$options, utils::capture.output(
      veltro_moments(check_formula, con, "obs", method = cs$method, verbose = TRUE)))
    for (line in cs$out) expect_match(paste(out, collapse = "\n"), line, fixed = TRUE, label = line)
  }
})
