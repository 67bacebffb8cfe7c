# Moments from a database against reading its rows: veltro_moments(f, con,
# table) by each method, timed against dbGetQuery() of the model's columns
# followed by the data-frame pass over them (the cost of moving the rows into
# R and forming the moments there), as ratios measured in the same run; and
# the SQL sums of this build against those of the build in
# VELTRO_BASELINE_LIB (the previous version), in the same run.
#   VELTRO_BASELINE_LIB=/path/to/library/of/previous/VELTRO Rscript bench/databases.R
# BENCH_QUICK=1 runs at a tenth of the rows.
source("bench/common.R")
needs(c("DBI", "RSQLite", "callr"))
baseline <- Sys.getenv("VELTRO_BASELINE_LIB", "")
quick <- nzchar(Sys.getenv("BENCH_QUICK", ""))
scale <- if (quick) 0.1 else 1

# Rows with p instruments of each exposure and p_V covariates, as a data frame.
frame_of <- function(n, p_G, p_H, p_V, seed = 1) {
  set.seed(seed)
  G <- matrix(rnorm(n * p_G), n, dimnames = list(NULL, paste0("g", seq_len(p_G))))
  H <- matrix(rnorm(n * p_H), n, dimnames = list(NULL, paste0("h", seq_len(p_H))))
  V <- matrix(rnorm(n * p_V), n, dimnames = list(NULL, paste0("v", seq_len(p_V))))
  x_fit <- drop(G %*% rep(c(0.3, -0.2, 0.15), length.out = p_G)) + 0.2 * V[, 1]
  z_fit <- drop(H %*% rep(c(0.25, 0.2, -0.15), length.out = p_H)) - 0.1 * V[, 1]
  x <- x_fit + rnorm(n)
  z <- z_fit + rnorm(n)
  y <- 0.5 * x_fit + 0.25 * x_fit * z_fit - 0.3 * z_fit + 0.3 * V[, 1] + rnorm(n)
  data.frame(x = x, z = z, y = y, G, H, V)
}
formula_of <- function(p_G, p_H, p_V) {
  stats::as.formula(paste("y ~ x * z +", paste0("v", seq_len(p_V), collapse = " + "), "|",
                          paste0("g", seq_len(p_G), collapse = " + "), "|", paste0("h", seq_len(p_H), collapse = " + ")))
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]
best_of <- function(k, f) min(vapply(seq_len(k), function(i) f(), 0))

# A PostgreSQL server of our own, as the tests start one (skipped when its
# binaries or RPostgres are absent).
postgres <- local({
  skip <- function(message) stop(structure(class = c("skip", "condition"), list(message = message, call = NULL)))
  skip_if_not_installed <- function(pkg) if (!requireNamespace(pkg, quietly = TRUE)) skip(paste(pkg, "is not installed"))
  sys.source("tests/testthat/helper-postgres.R", envir = environment())
  function(env) tryCatch(local_postgres(env), skip = function(s) {
    message("PostgreSQL skipped: ", conditionMessage(s))
    NULL
  })
})

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)

# One engine and one design: the reference (the columns read with
# dbGetQuery(), then the data-frame pass), the rows method read once into
# memory and read twice in chunks, and the SQL sums where 'sql' is TRUE.
time_engine <- function(engine, con, n, p_G, p_H, p_V, reps, sql = FALSE) {
  d <- frame_of(n, p_G, p_H, p_V)
  f <- formula_of(p_G, p_H, p_V)
  DBI::dbWriteTable(con, "obs", d, overwrite = TRUE)
  rm(d)
  invisible(gc())
  cols <- paste(DBI::dbQuoteIdentifier(con, all.vars(f)), collapse = ", ")
  ref <- best_of(reps, function() elapsed({
    df <- DBI::dbGetQuery(con, paste("SELECT", cols, "FROM obs"))
    veltro_moments(f, df)
  }))
  design <- sprintf("%d + %d instruments, %d covariates", p_G, p_H, p_V)
  one <- function(method, label, options = list()) {
    t <- best_of(reps, function() elapsed(withr::with_options(options, veltro_moments(f, con, "obs", method = method))))
    add(engine = engine, design = design, n = n, method = label, seconds = t, reference_s = ref, ratio = t / ref)
  }
  one("rows", "rows, read once (default)")
  one("rows", "rows, read twice in chunks", list(VELTRO.fetch_bytes = 0))
  if (sql) one("sql", "SQL sums")
}

withr::local_options(list(VELTRO.threads = NULL))
sqlite <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
time_engine("SQLite", sqlite, 1e6 * scale, 3, 3, 2, reps = 3)
time_engine("SQLite", sqlite, 3e5 * scale, 30, 25, 7, reps = 1)

local({
  con <- postgres(environment())
  if (!is.null(con)) {
    time_engine("PostgreSQL", con, 1e6 * scale, 3, 3, 2, reps = 3)
    # The SQL sums on the server, against reading its rows, at a tenth of the rows.
    time_engine("PostgreSQL", con, 1e5 * scale, 3, 3, 2, reps = 1, sql = TRUE)
  }
})

# The SQL sums of the wide model (30 + 25 instruments, 7 covariates: about
# 385,000 sums in 385 queries) on a small table, so that their cost per row
# and per sum can be set beside reading the rows.
time_engine("SQLite", sqlite, 2000, 30, 25, 7, reps = 1, sql = TRUE)

# The SQL sums at 1e5 rows: this build (the working coordinates stored once
# in a temporary table) against the previous one (written inline in every sum).
n_sql <- 1e5 * scale
DBI::dbWriteTable(sqlite, "obs", frame_of(n_sql, 3, 3, 2), overwrite = TRUE)
f <- formula_of(3, 3, 2)
this <- elapsed(veltro_moments(f, sqlite, "obs", method = "sql"))
ref_frame <- veltro_moments(f, DBI::dbGetQuery(sqlite, "SELECT * FROM obs"))
if (nzchar(baseline)) {
  path <- DBI::dbGetInfo(sqlite)$dbname
  previous <- callr::r(function(path, f) {
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    t <- system.time(m <- VELTRO::veltro_moments(f, con, "obs"))[["elapsed"]]
    list(t = t, T4 = m$T4)
  }, list(path = path, f = f), libpath = c(baseline, .libPaths()))
  add(engine = "SQLite", design = "3 + 3 instruments, 2 covariates", n = n_sql, method = "SQL sums, previous build",
      seconds = previous$t, reference_s = this, ratio = previous$t / this)
  stopifnot(isTRUE(all.equal(previous$T4, ref_frame$T4, tolerance = 1e-9)))
}
stopifnot(isTRUE(all.equal(veltro_moments(f, sqlite, "obs", method = "sql")$T4, ref_frame$T4, tolerance = 1e-9)))
add(engine = "SQLite", design = "3 + 3 instruments, 2 covariates", n = n_sql, method = "SQL sums, this build",
    seconds = this, reference_s = this, ratio = 1)
DBI::dbDisconnect(sqlite)

tab <- do.call(rbind, rows)
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")
write_result(tab, "databases", c(
  "veltro_moments(f, con, \"obs\", method =) against the reference: dbGetQuery() of the model's columns, then",
  "veltro_moments(f, <that data frame>); ratio = seconds / reference_s (best of 3 at 3 + 3 instruments, of 1",
  "at 30 + 25 and for the SQL sums of a whole table). For the SQL sums of the previous build, reference_s is this build's SQL sums on the same table,",
  "so that ratio is the speed-up. Default threads; SQLite on a file in the temporary directory; PostgreSQL a",
  "server of the run's own on a Unix socket.",
  sprintf("Load average at the end of the run: %s.", load)))
