# Moments from the databases at hand equal those of the data frame, by
# either method: SQLite always, a PostgreSQL server started for the test
# where its binaries are installed, DuckDB where installed.

engine_frame <- function() {
  d <- hostile_frame(600, seed = 84)
  d$x[1:7] <- NA
  d$h2[50] <- NA
  d
}
engine_formula <- y ~ x * z + age + k | g1 + g2 + g3 | h1 + h2

# Both methods on 'con' (which holds no table 'obs' yet) against the data
# frame; 'schema' qualifies the table's name, 'sampler' is the engine's
# random number in [0, 1).
check_engine <- function(con, schema, sampler) {
  d <- engine_frame()
  DBI::dbWriteTable(con, "obs", d)
  frame <- veltro_moments(engine_formula, d)
  streamed <- list(VELTRO.fetch_bytes = 0, VELTRO.fetch_rows = 128)
  cases <- list(
    list(method = "rows", table = "obs", options = list()),
    list(method = "rows", table = paste0(schema, ".obs"), options = streamed),
    list(method = "sql", table = DBI::Id(schema = schema, table = "obs"), options = list())
  )
  for (cs in cases) {
    m <- withr::with_options(cs$options, veltro_moments(engine_formula, con, cs$table, method = cs$method))
    label <- paste(cs$method, format(cs$table), length(cs$options))
    expect_identical(c(m$n, m$n_dropped), c(592, 8), label = label)
    expect_identical(m$names, frame$names, label = label)
    for (k in c("mean", "S", "T", "M2", "T4", "M3y")) {
      expect_equal(m[[k]], frame[[k]], tolerance = 1e-7, label = paste(label, k))
    }
  }
  DBI::dbExecute(con, sprintf("CREATE VIEW sampled AS SELECT * FROM obs WHERE %s < 0.5", sampler))
  expect_error(veltro_moments(engine_formula, con, "sampled", method = "sql"),
               "The second pass over table sampled read ", fixed = TRUE)
}

test_that("moments from SQLite equal the data frame's, by either method", {
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  check_engine(con, "main", "(random() / 18446744073709551616.0 + 0.5)")
})

test_that("moments from a PostgreSQL server equal the data frame's, by either method", {
  con <- local_postgres()
  check_engine(con, "public", "random()")
})

test_that("moments from DuckDB equal the data frame's, by either method", {
  skip_if_not_installed("duckdb")
  con <- DBI::dbConnect(duckdb::duckdb())
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  check_engine(con, "main", "random()")
})
