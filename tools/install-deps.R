# Installs every package that VELTRO needs to build, check and test and that
# this machine lacks, from the package repositories R is configured with
# (getOption("repos"), set in Rprofile.site or ~/.Rprofile). Installs into
# the first library on .libPaths() when it is writable, else into the user's
# library (R_LIBS_USER), which it creates. Safe to rerun. Extra packages can
# be named in VELTRO_EXTRA_PACKAGES (separated by spaces or commas).
# The last line printed is the library used: tools/check.sh, tools/sanitize.sh
# and tools/demo.R read it.
#   Rscript tools/install-deps.R
fail <- function(...) {
  message("tools/install-deps.R: ", ...)
  quit(save = "no", status = 1L)
}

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

lib <- library_to_use()
fields <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo", "Suggests"))
declared <- unlist(strsplit(fields[!is.na(fields)], ","))
declared <- trimws(sub("\\(.*", "", declared))
extra <- strsplit(Sys.getenv("VELTRO_EXTRA_PACKAGES"), "[ ,]+")[[1L]]
base <- rownames(utils::installed.packages(priority = "base"))
wanted <- setdiff(unique(c(declared, extra)), c("", "R", base))
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0L) {
  repos <- configured_repos()
  message("Installing into ", lib, " from ", paste(repos, collapse = ", "), ": ",
          paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = repos,
                          Ncpus = max(1L, parallel::detectCores() - 1L))
  # Checked in a fresh R process: in this one an older version of a
  # dependency may already be loaded, which a just-installed package refuses.
  loads <- function(pkg) {
    identical(suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                       c("-e", shQuote(sprintf("quit(status = !requireNamespace('%s', quietly = TRUE))", pkg))),
                                       stdout = FALSE, stderr = FALSE)), 0L)
  }
  still <- missing[!vapply(missing, loads, logical(1))]
  if (length(still) > 0L) fail("could not install: ", paste(still, collapse = ", "), ".")
}
cat(lib, "\n", sep = "")
