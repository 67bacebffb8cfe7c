# A PostgreSQL server of the tests' own: a cluster made by initdb in a
# temporary directory, listening on a Unix socket in that directory only (no
# TCP port), started with pg_ctl and stopped, its files removed, when 'env'
# ends. Skips, saying why, where RPostgres or the server's binaries (Debian's
# postgresql package puts them in /usr/lib/postgresql/<version>/bin) are
# absent. initdb refuses to run as root: as root the server runs as the
# 'postgres' user that the Debian package creates.
local_postgres <- function(env = parent.frame()) {
  # Loading RPostgres and lubridate, which it loads when connecting, may warn
  # that the machine's time zone cannot be read.
  for (pkg in c("RPostgres", "lubridate")) suppressWarnings(requireNamespace(pkg, quietly = TRUE))
  skip_if_not_installed("RPostgres")
  bin <- Sys.glob("/usr/lib/postgresql/*/bin")
  bin <- bin[file.exists(file.path(bin, "initdb")) & file.exists(file.path(bin, "pg_ctl"))]
  if (length(bin) == 0L && nzchar(Sys.which("initdb")) && nzchar(Sys.which("pg_ctl"))) {
    bin <- dirname(Sys.which("initdb"))
  }
  if (length(bin) == 0L) skip("PostgreSQL's initdb and pg_ctl are not on this machine")
  bin <- utils::tail(sort(bin), 1L)
  root <- identical(system2("id", "-u", stdout = TRUE), "0")
  # The server's commands run without the libraries preloaded into R (the
  # sanitizers' run preloads one).
  as_user <- function(cmd, args) {
    if (!root) return(system2(cmd, args, stdout = TRUE, stderr = TRUE, env = "LD_PRELOAD="))
    system2("runuser", c("-u", "postgres", "--", cmd, args), stdout = TRUE, stderr = TRUE, env = "LD_PRELOAD=")
  }
  if (root && !identical(suppressWarnings(system2("id", c("-u", "postgres"), stdout = FALSE, stderr = FALSE)), 0L)) {
    skip("running as root without a 'postgres' user for the PostgreSQL server")
  }
  # R's own temporary directory is private to this user: the server's
  # directory is made beside it, and given to the server's user.
  dir <- tempfile("veltro-pg-", tmpdir = if (root) "/tmp" else tempdir())
  dir.create(dir, mode = "0700")
  if (root) system2("chown", c("postgres", dir))
  data <- file.path(dir, "data")
  log <- file.path(dir, "log")
  out <- as_user(file.path(bin, "initdb"), c("-D", shQuote(data), "-U", "veltro", "--auth=trust", "-E", "UTF8",
                                             "--no-sync"))
  if (!is.null(attr(out, "status"))) {
    unlink(dir, recursive = TRUE)
    skip(paste("initdb failed:", utils::tail(out, 1L)))
  }
  opts <- sprintf("-k %s -c listen_addresses='' -c fsync=off -p 5432", dir)
  out <- as_user(file.path(bin, "pg_ctl"), c("-D", shQuote(data), "-l", shQuote(log), "-w", "-t", "30",
                                             "-o", shQuote(opts), "start"))
  stop_server <- function() {
    as_user(file.path(bin, "pg_ctl"), c("-D", shQuote(data), "-m", "immediate", "-w", "stop"))
    unlink(dir, recursive = TRUE)
  }
  if (!is.null(attr(out, "status"))) {
    msg <- paste(utils::tail(c(out, if (file.exists(log)) readLines(log)), 2L), collapse = " ")
    stop_server()
    skip(paste("the PostgreSQL server did not start:", msg))
  }
  withr::defer(stop_server(), envir = env)
  con <- DBI::dbConnect(RPostgres::Postgres(), host = dir, port = 5432, dbname = "postgres", user = "veltro")
  withr::defer(DBI::dbDisconnect(con), envir = env, priority = "first")
  con
}
