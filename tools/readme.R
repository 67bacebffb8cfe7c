# Renders README.Rmd into README.md with knitr, against the VELTRO that R
# loads (install the package first). With an argument, writes there instead:
# tools/check.sh renders into a temporary file and compares it with the
# committed README.md.
local({
  args <- commandArgs(TRUE)
  root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), ".."))
  out <- if (length(args) > 0L) normalizePath(args[[1L]], mustWork = FALSE) else file.path(root, "README.md")
  work <- tempfile("veltro-readme-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  file.copy(file.path(root, "README.Rmd"), file.path(work, "README.Rmd"))
  old <- setwd(work)
  on.exit(setwd(old), add = TRUE)
  # The same output on every machine: the fits are quiet (verbose = FALSE)
  # and reproducible from their seed whatever the number of threads; the
  # width and collation are fixed here.
  options(width = 80L)
  Sys.setlocale("LC_COLLATE", "C")
  knitr::knit("README.Rmd", output = "README.md", quiet = TRUE, envir = new.env(parent = globalenv()))
  stopifnot(file.copy("README.md", out, overwrite = TRUE))
})
