# The moments from a database, by both methods (the rows read into R, and
# the same SQL aggregates on every DBI engine installed here: RSQLite,
# duckdb), against the moments of the same rows as a data frame: the largest difference of each block relative to
# the block's largest entry, on plain data and on hostile columns (means of
# 1e4 with sd 1, scales from 1e-4 to 1e4, a constant covariate, a
# near-collinear pair of instruments).
#   Rscript bench/engines.R
source("bench/common.R")
needs(c("DBI"))
engines <- list(
  RSQLite = function() DBI::dbConnect(RSQLite::SQLite(), ":memory:"),
  duckdb = function() DBI::dbConnect(duckdb::duckdb())
)
installed <- names(engines)[vapply(names(engines), requireNamespace, logical(1), quietly = TRUE)]
if (length(installed) == 0L) stop("bench/engines.R needs RSQLite or duckdb.", call. = FALSE)

frames <- local({
  set.seed(71)
  n <- 20000
  plain <- data.frame(g1 = rnorm(n), g2 = rnorm(n), g3 = rnorm(n), h1 = rnorm(n), h2 = rnorm(n),
                      age = rnorm(n, 50, 10))
  plain$x <- plain$g1 + 0.5 * plain$g2 + rnorm(n)
  plain$z <- plain$h1 - plain$h2 + rnorm(n)
  plain$y <- 0.5 * plain$x + 0.2 * plain$x * plain$z - 0.3 * plain$z + 0.01 * plain$age + rnorm(n)
  hostile <- data.frame(g1 = 1e4 + rnorm(n), g3 = 1e4 * rnorm(n), h1 = 1e-4 * rnorm(n), h2 = 5e3 + rnorm(n),
                        age = 1e4 + rnorm(n), k = 7)
  hostile$g2 <- hostile$g1 + 1e-2 * rnorm(n)
  hostile$x <- 0.5 * (hostile$g1 - 1e4) + 0.4 * (hostile$g2 - 1e4) + 1e-4 * hostile$g3 + 1e3 + rnorm(n)
  hostile$z <- 2e3 * hostile$h1 - 0.3 * (hostile$h2 - 5e3) + 2e3 + rnorm(n)
  hostile$y <- 0.5 * hostile$x + 1e-3 * hostile$x * hostile$z - 0.3 * hostile$z + 0.2 * (hostile$age - 1e4) +
    rnorm(n)
  list(plain = list(data = plain, f = y ~ x * z + age + I(age^2 / 100) | g1 + g2 + g1:g2 | h1 + h2),
       hostile = list(data = hostile, f = y ~ x * z + age + k | g1 + g2 + g3 | h1 + h2))
})

parts <- c("mean", "S", "T", "M2", "T4", "M3y")
rows <- list()
for (engine in installed) for (case in names(frames)) {
  cs <- frames[[case]]
  con <- suppressMessages(engines[[engine]]())
  DBI::dbWriteTable(con, "obs", cs$data)
  frame <- veltro_moments(cs$f, cs$data)
  for (method in c("rows", "sql")) {
    sql <- veltro_moments(cs$f, con, table = "obs", method = method)
    rel <- vapply(parts, function(k) max(abs(sql[[k]] - frame[[k]])) / max(abs(frame[[k]])), numeric(1))
    rows[[length(rows) + 1L]] <- data.frame(engine = engine, version = as.character(utils::packageVersion(engine)),
                                            method = method, data = case, n = nrow(cs$data),
                                            same_n = sql$n == frame$n, t(rel))
  }
  if (engine == "duckdb") DBI::dbDisconnect(con, shutdown = TRUE) else DBI::dbDisconnect(con)
}
tab <- do.call(rbind, rows)
tab[parts] <- lapply(tab[parts], function(v) formatC(v, format = "e", digits = 1))
write_result(tab, "engines", c("Largest difference of each block of the moments from the database against those",
                               "of the data frame, relative to the block's largest entry (20,000 rows)."))
