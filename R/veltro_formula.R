# The formula interface: y ~ x * z + covariates | instruments of x |
# instruments of z. The exposures are read from the one product of two
# variables in the first part, x the first of its two factors and z the
# second; every other term of the first part is a covariate of all three
# equations. Formulas that could be read as another model are refused before
# anything is fitted, naming the term; an exposure alone in its own
# instrument part is exogenous (its own instrument).

#' @rdname veltro
#' @export
veltro.formula <- function(formula, data, subset, na.action, weights, model = TRUE, ...) {
  cl <- match.call()
  cl[[1L]] <- quote(veltro)
  if (!missing(weights)) {
    stop_arg("veltro() does not take 'weights': the model has no case weights.")
  }
  if (!requireNamespace("Formula", quietly = TRUE)) {
    stop_arg("The formula interface of veltro() needs the 'Formula' package.")
  }
  if (!missing(data) && is_lazy_table(data)) {
    if (!missing(subset) || !missing(na.action)) {
      stop_arg(paste0("'subset' and 'na.action' do not apply to a lazy table 'data': filter it with dplyr ",
                      "verbs; rows with a missing value are left out."))
    }
    return(lazy_table_fit(formula, data, cl, ...))
  }
  if (!missing(data) && inherits(data, "DBIConnection")) {
    stop_arg(paste0("'data' is a database connection: form the moments there with ",
                    "veltro_moments(formula, con, table = \"name\") and fit them with veltro(moments), or pass ",
                    "a lazy table, dplyr::tbl(con, \"name\"), as 'data'."))
  }
  f <- three_part_formula(formula)
  roles <- formula_roles(f)
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"), names(mf), 0L))]
  mf$formula <- f
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frames <- model_frames(mf, parent.frame(), if (!missing(data)) data)
  model <- check_flag(model, "model")
  settings <- veltro_settings(...)
  settings$model <- FALSE  # the fit keeps the model frame, not the matrices
  vars <- list(Y = paste(deparse(formula[[2L]]), collapse = " "))
  source_of <- function(mf, lean) {
    parts <- formula_parts(f, mf, roles, columns = TRUE)
    source <- rows_source(parts$X, parts$Z, parts$Y, parts$G, parts$H, parts$V, settings$na_action,
                          rows = frame_rows(mf), labels = parts$labels,
                          vars = c(list(X = parts$labels$Beta_X, Z = parts$labels$Beta_Z), vars),
                          missing_signal = lean)
    list(source = source, parts = parts)
  }
  # The frame that keeps every row is read first; its first pass tells
  # whether a value is missing, and only then is the frame of the
  # na.action formed (no scan of the columns in R when none is).
  mf <- frames$frame
  built <- tryCatch(source_of(mf, !is.null(frames$complete)), veltro_missing_values = function(e) NULL)
  if (is.null(built)) {
    mf <- frames$complete()
    built <- source_of(mf, FALSE)
  }
  parts <- built$parts
  source <- built$source
  rm(built)
  omitted <- attr(mf, "na.action")
  fit_veltro(source, settings,
             list(call = cl, formula = formula, terms = roles$outcome_terms, terms_full = stats::terms(mf),
                  xlevels = stats::.getXlevels(stats::terms(mf), mf), model = if (model) mf,
                  exposure_columns = parts$exposure_columns, instruments = roles$instruments,
                  na.action = omitted, n_dropped = length(omitted)))
}

#' @rdname veltro
#' @export
veltro.character <- function(X, ...) {
  # A string holding a formula; anything else is the matrix call's to refuse.
  if (length(X) != 1L || is.na(X) || !grepl("~", X, fixed = TRUE)) return(veltro.default(X, ...))
  formula <- tryCatch(stats::as.formula(X, env = parent.frame()), error = function(e) {
    stop_arg(sprintf("'formula' \"%s\" is not a formula: %s", X, conditionMessage(e)))
  })
  cl <- match.call()
  cl[[1L]] <- quote(veltro)
  names(cl)[2L] <- "formula"
  cl[[2L]] <- formula
  fit <- eval(cl, parent.frame())
  fit
}

# The role of every term of a three-part formula, read from the formula alone
# (before any data): the outcome's variables, the exposures (the two factors
# of the one product of two variables of the first part, in their order), the
# covariate terms, and the instrument terms of each exposure. Refuses, naming
# the term, whatever could be read as another model.
formula_roles <- function(f) {
  part_name <- c("the first part (exposures and covariates)", "the instruments of x (second part)",
                 "the instruments of z (third part)")
  for (k in 1:3) {
    if ("." %in% all.vars(stats::formula(f, lhs = 0L, rhs = k))) {
      stop_arg(sprintf(paste0("'.' in %s of 'formula' is not accepted: it would take every other column of ",
                              "'data', the exposures and the outcome among them; name the terms."), part_name[k]))
    }
  }
  outcome_vars <- all.vars(stats::formula(f, lhs = 1L, rhs = 0L))
  tt <- stats::terms(stats::formula(f, lhs = 1L, rhs = 1L))
  labels <- attr(tt, "term.labels")
  factors <- attr(tt, "factors")
  order <- attr(tt, "order")
  products <- labels[order == 2L]
  if (length(products) == 0L) {
    stop_arg(paste0("The first part of 'formula' must name the two exposures through their product term, ",
                    "as in y ~ x * z + covariates | instruments of x | instruments of z."))
  }
  if (length(products) > 1L) {
    stop_arg(sprintf(paste0("The first part of 'formula' has more than one product of two variables (%s): ",
                            "it must name the two exposures through a single product x * z. A covariate ",
                            "that is a product must be made a column of 'data' first; a product that holds ",
                            "an exposure cannot be a covariate."),
                     paste(products, collapse = ", ")))
  }
  vars <- rownames(factors)[factors[, products] > 0]
  missing_main <- setdiff(vars, labels)
  if (length(missing_main) > 0L) {
    stop_arg(sprintf(paste0("The exposure '%s' of the product '%s' must also enter the first part of 'formula' ",
                            "on its own: write %s * %s."), missing_main[1L], products, vars[1L], vars[2L]))
  }
  exposure_vars <- lapply(vars, function(v) all.vars(str2lang(v)))
  names(exposure_vars) <- vars
  in_term <- function(label) all.vars(str2lang(label))
  covariates <- setdiff(labels, c(vars, products))
  for (term in covariates) {
    v <- in_term(term)
    hit <- vars[vapply(exposure_vars, function(e) any(e %in% v), NA)]
    if (length(hit) > 0L) {
      stop_arg(sprintf(paste0("The covariate term '%s' in the first part of 'formula' contains the exposure ",
                              "'%s': the model has one product of the exposures and no other term in them."),
                       term, hit[1L]))
    }
    if (any(outcome_vars %in% v)) {
      stop_arg(sprintf("The covariate term '%s' in the first part of 'formula' contains the outcome '%s'.",
                       term, outcome_vars[outcome_vars %in% v][1L]))
    }
  }
  instruments <- list()
  for (k in 2:3) {
    terms_k <- attr(stats::terms(stats::formula(f, lhs = 0L, rhs = k)), "term.labels")
    # An exposure that is its own instrument, alone in its part, is taken as
    # exogenous: its first stage is the exposure on itself.
    if (identical(terms_k, vars[k - 1L])) {
      instruments[[k - 1L]] <- terms_k
      next
    }
    for (term in terms_k) {
      v <- in_term(term)
      hit <- vars[vapply(exposure_vars, function(e) any(e %in% v), NA)]
      if (length(hit) > 0L) {
        stop_arg(sprintf(paste0("The term '%s' among %s of 'formula' contains the exposure '%s': an exposure ",
                                "cannot be an instrument of the other exposure, nor of itself beside other ",
                                "instruments; an exogenous exposure is its own instrument alone in its part, ",
                                "as in y ~ x * z | g | z."),
                         term, part_name[k], hit[1L]))
      }
      if (any(outcome_vars %in% v)) {
        stop_arg(sprintf("The term '%s' among %s of 'formula' contains the outcome '%s'.", term, part_name[k],
                         outcome_vars[outcome_vars %in% v][1L]))
      }
    }
    instruments[[k - 1L]] <- terms_k
  }
  names(instruments) <- c("x", "z")
  list(exposures = vars, product = products, covariates = covariates, instruments = instruments,
       outcome_terms = tt)
}

# The model frames of a call to stats::model.frame. The usual na.actions
# (na.omit, na.exclude, na.fail) copy every column even when no row has a
# missing value; for them 'frame' is the frame that keeps all rows, whose
# columns are the data's own, and 'complete()' forms the frame of the
# na.action, for when a missing value is found in it. For any other
# na.action, 'frame' is its frame and 'complete' NULL.
model_frames <- function(call, env, data = NULL) {
  if (!is.null(call$data)) {
    # Evaluated once (or given so), however often the frame is formed.
    env <- list2env(list(.veltro_data = if (is.null(data)) eval(call$data, env) else data), parent = env)
    call$data <- quote(.veltro_data)
  }
  action <- call$na.action
  action <- if (is.null(action)) getOption("na.action") else eval(action, env)
  if (is.character(action) && length(action) == 1L) action <- get0(action, envir = env, mode = "function")
  usual <- is.function(action) &&
    any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail), identical, NA, action))
  if (usual && is.null(call$na.action) && !is.null(call$data)) {
    given <- attr(env$.veltro_data, "na.action")  # model.frame() would take the data's own
    usual <- is.null(given) || mode(given) == "numeric"
  }
  if (!usual) return(list(frame = eval(call, env), complete = NULL))
  lean <- call
  lean$na.action <- quote(stats::na.pass)
  list(frame = eval(lean, env), complete = function() eval(call, env))
}

# The labels of the rows of a model frame, for messages: NULL when they are
# 1, ..., n (so that none are formed as strings), else its row names.
frame_rows <- function(mf) {
  if (.row_names_info(mf) < 0L) return(NULL)
  rn <- attr(mf, "row.names")
  # Strictly increasing integers from 1 to n are 1, ..., n: read from the
  # ends and the order (which a compact sequence knows without forming it).
  n <- length(rn)
  automatic <- is.integer(rn) && n > 0L && rn[[1L]] == 1L && rn[[n]] == n && !is.unsorted(rn, strictly = TRUE)
  if (automatic) NULL else rn
}

# The columns of the given terms of a model frame, when each is one numeric
# variable of the frame (a column of data, or a transformation such as
# I(age^2) or log(age)): the columns model.matrix() would give, in that
# order and with those names, without its copy of the frame with row names;
# as a double matrix, or with 'columns' as a column list of the frame's own
# vectors (double or integer). NULL when a term is anything else
# (a factor, a logical, an interaction, a matrix such as poly()).
frame_columns <- function(mf, labels, columns = FALSE) {
  cols <- lapply(labels, function(l) mf[[l]])
  if (!all(vapply(cols, plain_numeric, NA))) return(NULL)
  block <- column_list(cols, labels)
  if (columns) block else block_matrix(block, nrow(mf))
}

plain_numeric <- function(v) is.numeric(v) && is.null(dim(v)) && (!is.object(v) || identical(class(v), "AsIs"))

# The parts of a model frame taken straight from its columns, when every
# term of the first part and of the instrument parts is one numeric
# variable (G, H and V as matrices, or with 'columns' as column lists);
# NULL otherwise.
frame_parts <- function(f, mf, roles, columns = FALSE) {
  labels <- attr(roles$outcome_terms, "term.labels")
  instrument_labels <- function(k) attr(stats::terms(f, lhs = 0L, rhs = k), "term.labels")
  x <- mf[[roles$exposures[1L]]]
  z <- mf[[roles$exposures[2L]]]
  covariates <- setdiff(labels, c(roles$exposures, roles$product))
  g <- instrument_labels(2L)
  h <- instrument_labels(3L)
  everything <- lapply(c(covariates, g, h), function(l) mf[[l]])
  if (!plain_numeric(x) || !plain_numeric(z) || length(g) == 0L || length(h) == 0L ||
      !all(vapply(everything, plain_numeric, NA))) {
    return(NULL)
  }
  rm(everything)
  V <- if (length(covariates) > 0L) frame_columns(mf, covariates, columns)
  G <- frame_columns(mf, g, columns)
  H <- frame_columns(mf, h, columns)
  y <- frame_response(f, mf)
  list(X = as.double(unname(x)), Z = as.double(unname(z)), Y = unname(y), G = G, H = H, V = V,
       labels = list(Beta_X = roles$exposures[1L], Beta_XZ = roles$product, Beta_Z = roles$exposures[2L]),
       exposure_columns = roles$exposures)
}

# The outcome of a model frame: its column, as the frame holds it, when the
# outcome is one numeric variable (model.part() would give it the frame's
# row names as names, a copy of the column and of the names).
frame_response <- function(f, mf) {
  lhs <- attr(f, "lhs")
  y <- if (length(lhs) == 1L) mf[[paste(deparse(lhs[[1L]], width.cutoff = 500L), collapse = " ")]]
  if (is.null(y) || !plain_numeric(y)) y <- Formula::model.part(f, data = mf, lhs = 1L, drop = TRUE)
  y
}

# The exposures, outcome, instruments and covariates of a model frame of the
# three-part formula, in the roles that formula_roles() found; with
# 'columns', G, H and V of plain numeric variables are the frame's columns
# (column lists), else matrices.
formula_parts <- function(f, mf, roles, columns = FALSE) {
  direct <- frame_parts(f, mf, roles, columns)
  if (!is.null(direct)) return(direct)
  labels <- attr(roles$outcome_terms, "term.labels")
  mm <- stats::model.matrix(f, data = mf, rhs = 1L)
  assign <- attr(mm, "assign")
  column_of <- function(label) {
    cols <- which(assign == match(label, labels))
    v <- mf[[label]]
    if (length(cols) != 1L || !is.numeric(v %||% mm[, cols])) {
      stop_arg(sprintf("The exposure '%s' must be a single numeric variable; it is %s.", label,
                       if (is.null(v)) sprintf("expanded into %d columns", length(cols)) else variable_kind(v)))
    }
    cols
  }
  x_col <- column_of(roles$exposures[1L])
  z_col <- column_of(roles$exposures[2L])
  xz_col <- which(assign == match(roles$product, labels))
  covariate_cols <- setdiff(which(assign > 0L), c(x_col, z_col, xz_col))
  instruments <- function(part) {
    M <- stats::model.matrix(f, data = mf, rhs = part)
    M <- M[, colnames(M) != "(Intercept)", drop = FALSE]
    if (ncol(M) == 0L) {
      stop_arg(sprintf("Part %d of the right-hand side of 'formula' must name at least one instrument.", part))
    }
    M
  }
  y <- frame_response(f, mf)
  list(X = unname(mm[, x_col]), Z = unname(mm[, z_col]), Y = unname(y),
       G = instruments(2L), H = instruments(3L),
       V = if (length(covariate_cols) > 0L) mm[, covariate_cols, drop = FALSE] else NULL,
       labels = list(Beta_X = roles$exposures[1L], Beta_XZ = roles$product, Beta_Z = roles$exposures[2L]),
       exposure_columns = colnames(mm)[c(x_col, z_col)])
}

# The model's formula as a Formula object, refused unless it has one outcome
# and three parts on the right.
three_part_formula <- function(formula) {
  f <- Formula::as.Formula(formula)
  if (!identical(length(f), c(1L, 3L))) {
    stop_arg(sprintf(paste0("'formula' must have one outcome and three parts on the right, ",
                            "y ~ x * z + covariates | instruments of x | instruments of z; got %s."),
                     paste(deparse(formula), collapse = " ")))
  }
  f
}

`%||%` <- function(a, b) if (is.null(a)) b else a
