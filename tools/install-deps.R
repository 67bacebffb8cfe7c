# Installs every package that VELTRO needs to build, check and test and that
# this machine lacks, from the package repositories R is configured with
# (getOption("repos"), set in Rprofile.site or ~/.Rprofile), with roxygen2 at
# the version named in DESCRIPTION (Config/roxygen2/version: tools/check.sh
# regenerates NAMESPACE and man/ with it). Installs into the first library on
# .libPaths() when it is writable, else into the user's library
# (R_LIBS_USER), which it creates. Safe to rerun. Extra packages can be named
# in VELTRO_EXTRA_PACKAGES (separated by spaces or commas).
#
# An installed package is not always usable as it is: it may be older than
# DESCRIPTION asks, or than the repository's packages that are installed
# next to it require (an old package in the system library beside a new
# dependency in the site library), or it may break against the newer
# packages it is used with although its version requirements hold (an old
# dplyr calling a function that a newer vctrs made defunct). So it also
#   1. upgrades every installed package of the dependency closure that is
#      older than a version that DESCRIPTION or an installed package of the
#      closure (one just installed included) requires;
#   2. then loads and exercises every package VELTRO uses, each in a fresh R
#      process; when one fails, upgrades the packages of its closure that are
#      older than the repository's version, and tries again.
# VELTRO_DEPS_DRY_RUN=1 reports what would be installed and changes nothing.
# The last line printed is the library used: tools/check.sh, tools/sanitize.sh
# and tools/demo.R read it.
#   Rscript tools/install-deps.R
fail <- function(...) {
  message("tools/install-deps.R: ", ...)
  quit(save = "no", status = 1L)
}
dry_run <- nzchar(Sys.getenv("VELTRO_DEPS_DRY_RUN"))

library_to_use <- function() {
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) == 0L) return(lib)
  user <- strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep, fixed = TRUE)[[1L]]
  user <- path.expand(user[nzchar(user)])
  if (length(user) == 0L) {
    fail("the library ", lib, " is not writable and R_LIBS_USER is not set; set R_LIBS_USER to a ",
         "directory of your own and rerun.")
  }
  dir.create(user[1L], recursive = TRUE, showWarnings = FALSE)
  if (file.access(user[1L], 2L) != 0L) {
    fail("neither the library ", lib, " nor the user library ", user[1L], " (R_LIBS_USER) is writable.")
  }
  .libPaths(c(user[1L], .libPaths()))
  user[1L]
}

# The configured repositories, without the "@CRAN@" placeholder that stands
# for a CRAN mirror nobody has chosen.
configured_repos <- function() {
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (length(repos) == 0L) {
    fail("R has no package repository set (getOption(\"repos\") is ", deparse(getOption("repos")),
         "), so the missing packages cannot be installed. Set one, for example with ",
         "options(repos = c(CRAN = \"<a CRAN mirror>\")) in ~/.Rprofile or in R's Rprofile.site, ",
         "or install them yourself, then rerun.")
  }
  repos
}

# "pkg (>= 1.2)" entries of dependency fields as a data frame of package,
# operator and version (NA when none is given).
requirements <- function(fields) {
  entries <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
  entries <- entries[nzchar(entries)]
  pkg <- trimws(sub("\\(.*", "", entries))
  has <- grepl("\\(", entries)
  op <- ifelse(has, trimws(sub("^[^(]*\\(\\s*([<>=!]+).*", "\\1", entries)), NA_character_)
  ver <- ifelse(has, trimws(sub("^[^(]*\\([<>=!]+\\s*([^)]*)\\).*", "\\1", entries)), NA_character_)
  data.frame(package = pkg, op = op, version = ver, stringsAsFactors = FALSE)
}

installed_version <- function(pkg) {
  tryCatch(as.character(utils::packageVersion(pkg, lib.loc = .libPaths())), error = function(e) NA_character_)
}

# TRUE when the installed version meets 'op version' (or none is given).
meets <- function(installed, op, version) {
  if (is.na(installed)) return(FALSE)
  if (is.na(op) || is.na(version)) return(TRUE)
  cmp <- utils::compareVersion(installed, version)
  switch(op, ">=" = cmp >= 0, ">" = cmp > 0, "==" = cmp == 0, "<=" = cmp <= 0, "<" = cmp < 0, TRUE)
}

# The system packages of the database tests, from Debian's apt when this
# runs as root where apt is: the PostgreSQL server (the tests start one of
# their own in a temporary directory) and libpq's headers, which RPostgres
# is built against. Elsewhere the tests that need them are skipped.
system_packages <- function() {
  have_server <- length(Sys.glob("/usr/lib/postgresql/*/bin/initdb")) > 0L
  have_headers <- file.exists("/usr/include/postgresql/libpq-fe.h")
  if (have_server && have_headers) return(invisible())
  root <- identical(tryCatch(system2("id", "-u", stdout = TRUE), error = function(e) ""), "0")
  if (!root || !nzchar(Sys.which("apt-get"))) {
    message("tools/install-deps.R: PostgreSQL's server or libpq's headers are missing and cannot be installed ",
            "here (not root, or no apt): the PostgreSQL tests will be skipped.")
    return(invisible())
  }
  message(if (dry_run) "Would install" else "Installing", " Debian's postgresql and libpq-dev with apt-get")
  if (dry_run) return(invisible())
  env <- "DEBIAN_FRONTEND=noninteractive"
  status <- system2("apt-get", c("install", "-y", "-q", "postgresql", "libpq-dev"), env = env,
                    stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) {
    system2("apt-get", c("update", "-q"), env = env, stdout = FALSE, stderr = FALSE)
    status <- system2("apt-get", c("install", "-y", "-q", "postgresql", "libpq-dev"), env = env,
                      stdout = FALSE, stderr = FALSE)
  }
  if (!identical(status, 0L)) {
    message("tools/install-deps.R: apt-get could not install postgresql and libpq-dev: the PostgreSQL tests ",
            "will be skipped.")
  }
}
system_packages()

lib <- library_to_use()
fields <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo", "Suggests",
                                              "Config/roxygen2/version"))
wanted_req <- requirements(fields[, c("Depends", "Imports", "LinkingTo", "Suggests")])
roxygen <- fields[, "Config/roxygen2/version"]
wanted_req <- rbind(wanted_req, data.frame(package = "roxygen2", op = if (is.na(roxygen)) NA else ">=",
                                           version = roxygen, stringsAsFactors = FALSE))
extra <- strsplit(Sys.getenv("VELTRO_EXTRA_PACKAGES"), "[ ,]+")[[1L]]
extra <- extra[nzchar(extra)]
if (length(extra) > 0L) {
  wanted_req <- rbind(wanted_req, data.frame(package = extra, op = NA, version = NA, stringsAsFactors = FALSE))
}
base <- rownames(utils::installed.packages(priority = "base"))
wanted_req <- wanted_req[!wanted_req$package %in% c("", "R", base), ]
wanted <- unique(wanted_req$package)

# Packages that are missing or older than 'req' (a requirements frame).
unmet <- function(req) {
  ok <- vapply(seq_len(nrow(req)), function(i) meets(installed_version(req$package[i]), req$op[i], req$version[i]),
               logical(1))
  unique(req$package[!ok])
}

# The repositories' package metadata, read once, when something is to be
# installed or compared with the repository.
repos <- NULL
db <- NULL
repository <- function() {
  if (is.null(db)) {
    repos <<- configured_repos()
    got <- tryCatch(suppressWarnings(utils::available.packages(repos = repos)), error = function(e) NULL)
    if (is.null(got) || nrow(got) == 0L) fail("could not read the package repositories ", paste(repos, collapse = ", "), ".")
    db <<- got
  }
  db
}

install <- function(pkgs, why) {
  pkgs <- unique(pkgs)
  if (length(pkgs) == 0L) return(invisible())
  message(if (dry_run) "Would install " else "Installing ", "into ", lib, " (", why, "): ",
          paste(pkgs, collapse = ", "))
  if (dry_run) return(invisible())
  repository()
  utils::install.packages(pkgs, lib = lib, repos = repos, Ncpus = max(1L, parallel::detectCores() - 1L))
}

# 0. The system libraries that packages to be installed build against and
# that a fresh Debian machine lacks (curl, which texreg reaches through httr,
# needs libcurl's headers), from Debian's apt when this runs as root.
system_libraries <- c(curl = "libcurl4-openssl-dev")
system_needs <- function(pkgs) {
  missing_pkgs <- pkgs[is.na(vapply(pkgs, installed_version, ""))]
  if (length(missing_pkgs) == 0L) return(character(0))
  closure <- unique(c(missing_pkgs, unlist(tools::package_dependencies(missing_pkgs, db = repository(),
                                                                       which = c("Depends", "Imports", "LinkingTo"),
                                                                       recursive = TRUE))))
  closure <- closure[closure %in% names(system_libraries) & is.na(vapply(closure, installed_version, ""))]
  debs <- unname(system_libraries[closure])
  installed_deb <- function(d) identical(suppressWarnings(system2("dpkg-query", c("-W", "-f='${Status}'", d),
                                                                  stdout = TRUE, stderr = FALSE)),
                                          "install ok installed")
  debs[!vapply(debs, installed_deb, NA)]
}
if (nzchar(Sys.which("apt-get")) && identical(unname(Sys.info()[["effective_user"]]), "root")) {
  debs <- system_needs(unmet(wanted_req))
  if (length(debs) > 0L) {
    message(if (dry_run) "Would install " else "Installing ", "from apt: ", paste(debs, collapse = ", "))
    if (!dry_run) {
      status <- system2("apt-get", c("install", "-y", "-q", debs))
      if (!identical(status, 0L)) {
        system2("apt-get", c("update", "-q"))
        system2("apt-get", c("install", "-y", "-q", debs))
      }
    }
  }
}

# 1. What DESCRIPTION asks for; then, in the packages as installed now (the
# new ones included), every installed package of the closure that is older
# than a version that one of them requires, until none is.
install(unmet(wanted_req), "missing, or older than DESCRIPTION asks")
strong <- c("Depends", "Imports", "LinkingTo")
for (round in 1:3) {
  inst <- utils::installed.packages(lib.loc = .libPaths(), fields = strong)
  inst <- inst[!duplicated(inst[, "Package"]), , drop = FALSE]   # the copy that loads
  rownames(inst) <- inst[, "Package"]
  closure <- unique(c(wanted, unlist(tools::package_dependencies(wanted, db = inst, which = strong,
                                                                 recursive = TRUE))))
  closure <- setdiff(closure[closure %in% rownames(inst)], base)
  closure_req <- requirements(inst[closure, strong, drop = FALSE])
  closure_req <- closure_req[!closure_req$package %in% c("R", base) & !is.na(closure_req$op), ]
  outdated <- unmet(closure_req)
  if (length(outdated) == 0L || dry_run) {
    install(outdated, "older than the installed packages that use them require")
    break
  }
  install(outdated, "older than the installed packages that use them require")
}

# 2. Every package in use, loaded and exercised in a fresh R process (in this
# one an older version of a dependency may already be loaded).
exercises <- c(
  bayesplot = paste("p <- bayesplot::mcmc_areas(array(rnorm(40), c(10, 2, 2), dimnames = list(NULL, NULL, c('a', 'b'))));",
                    "invisible(ggplot2::ggplot_build(p))"),
  knitr = paste("f <- tempfile(fileext = '.Rmd'); writeLines(c('# t', '```{r}', '1 + 1', '```'), f);",
                "md <- knitr::knit(f, tempfile(fileext = '.md'), quiet = TRUE)"),
  markdown = "invisible(markdown::mark_html(text = '# t\\n\\n*a* b'))",
  posterior = "invisible(posterior::summarise_draws(posterior::as_draws_array(array(rnorm(40), c(10, 2, 2)))))",
  coda = "invisible(coda::effectiveSize(coda::mcmc(rnorm(100))))",
  future = "stopifnot(future::value(future::future(1 + 1)) == 2)",
  callr = "stopifnot(callr::r(function() 1 + 1) == 2)",
  roxygen2 = "invisible(roxygen2::roxy_tag('param', 'x'))",
  dbplyr = paste("con <- DBI::dbConnect(RSQLite::SQLite(), ':memory:'); DBI::dbWriteTable(con, 't', data.frame(a = 1:3));",
                 "q <- dplyr::mutate(dplyr::filter(dplyr::tbl(con, 't'), a > 1), b = a * 2);",
                 "stopifnot(nrow(dplyr::collect(q)) == 2L, nzchar(dbplyr::sql_render(q)))")
)
works <- function(pkg) {
  code <- if (pkg %in% names(exercises)) exercises[[pkg]] else
    sprintf("stopifnot(requireNamespace('%s', quietly = TRUE))", pkg)
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                     stdout = FALSE, stderr = FALSE))
  identical(status, 0L)
}
older_than_repository <- function(pkgs, dbm) {
  pkgs <- pkgs[pkgs %in% rownames(dbm)]
  pkgs[vapply(pkgs, function(p) {
    v <- installed_version(p)
    !is.na(v) && utils::compareVersion(v, dbm[p, "Version"]) < 0
  }, logical(1))]
}
broken <- wanted[!vapply(wanted, works, logical(1))]
if (length(broken) > 0L) {
  message("Not usable as installed: ", paste(broken, collapse = ", "))
  dbm <- repository()
  deps <- unique(c(broken, unlist(tools::package_dependencies(broken, db = dbm, which = strong, recursive = TRUE))))
  install(c(broken[is.na(vapply(broken, installed_version, ""))], older_than_repository(deps, dbm)),
          "not usable as installed, or older than the repository's version in the closure of one that is not")
  if (!dry_run) {
    still <- broken[!vapply(broken, works, logical(1))]
    if (length(still) > 0L) fail("could not make these packages work: ", paste(still, collapse = ", "), ".")
  }
}
cat(lib, "\n", sep = "")
