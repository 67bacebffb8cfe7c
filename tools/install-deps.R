# Installs from CRAN every package that VELTRO needs to build, check and test
# and that this machine lacks. Used by the README's commands; safe to rerun.
repos <- c(CRAN = "https://cloud.r-project.org")
lib <- .libPaths()[1L]
if (file.access(lib, 2L) != 0L) {
  lib <- Sys.getenv("R_LIBS_USER")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
}

fields <- read.dcf("DESCRIPTION", fields = c("Imports", "LinkingTo", "Suggests"))
declared <- unlist(strsplit(fields[!is.na(fields)], ","))
declared <- trimws(sub("\\(.*", "", declared))
extra <- strsplit(Sys.getenv("VELTRO_EXTRA_PACKAGES"), "[ ,]+")[[1L]]
wanted <- setdiff(unique(c(declared, extra)), c("", "R", rownames(installed.packages(priority = "base"))))
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0L) {
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = repos,
                          Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0L) stop("Could not install: ", paste(still, collapse = ", "))
}
cat(lib, "\n", sep = "")
