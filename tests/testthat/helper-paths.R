# The native routine has two paths to the same chain, chosen by
# options(VELTRO.path) and reported in the attribute "path" of its result.

# Runs 'expr' with the path forced to "direct" or "moments" (or "auto").
with_path <- function(path, expr) withr::with_options(list(VELTRO.path = path), expr)

# The result list without its "path" attribute, to compare with the reference.
drop_path <- function(res) {
  attr(res, "path") <- NULL
  res
}

# Runs 'expr' with the update of gamma forced to "conditional", "joint" or "collapsed".
with_update <- function(update, expr) withr::with_options(list(VELTRO.update = update), expr)
