# Child process of the fuzz test of the .Call entry layer: calls one routine
# with generated argument sets (a valid base with one to three arguments
# mutated) and writes down every call that did not end in a documented error
# or a well-formed result, and every argument that a call changed.
#
# Arguments: the library to load voskam from, the routine, the seed, the
# first and last case number, 1 when the parent capped the address space (0
# otherwise: then no huge sizes are generated, as they would really be
# allocated), and the directory for the files below. Case i draws from
# set.seed(seed + i), so any single case reruns with first = last = i.
#
# Files: "started" (pid), "current" (the case being called, for the parent
# to name after a crash), "failures" (appended as they occur) and
# "summary.rds" (written last, so its presence means the child finished).
# With VOSKAM_FUZZ_RECORD=1 in the environment it also writes
# "record.rds": every call's outcome (the result's serialisation, or the
# error's class, message and call), for tools/routine-snapshot.R to compare
# two builds with.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
routine <- args[2]
seed <- as.integer(args[3])
first <- as.integer(args[4])
last <- as.integer(args[5])
capped <- args[6] == "1"
dir <- args[7]
suppressPackageStartupMessages(library(voskam))
writeLines(as.character(Sys.getpid()), file.path(dir, "started"))
# The routines' own messages, shared with the routine tests.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "helper-messages.R"))

# ---- Base data -------------------------------------------------------------

# Ten panel intervals of five subjects over four grid intervals; several
# panels span more than one grid interval. No RNG, so it never depends on
# the seed.
panel_grids <- list(0:1, 2, 0, 1:3, 0:3, 0:1, 2:3, 0, 1, 2:3)
panel_subject <- c(0, 0, 1, 1, 2, 3, 3, 4, 4, 4)
cell_panel <- rep(seq_along(panel_grids) - 1, lengths(panel_grids))
cell_grid <- unlist(panel_grids)
cell_subject <- panel_subject[cell_panel + 1]
X <- rbind(round(sin(seq_along(cell_grid)), 2), cell_subject %% 2)
panel_count <- c(2, 1, 0, 4, 3, 1, 2, 0, 1, 2)
fixture <- list(
  X = X, cell_subject = cell_subject, cell_grid = cell_grid, cell_panel = cell_panel,
  panel_count = panel_count, panel_subject = panel_subject, n_subjects = 5, n_grid = 4,
  cell_count = panel_count[cell_panel + 1], beta0 = c(0, 0), beta1 = c(0.2, -0.3),
  lambda = rep(0.5, 4), max_iter = 5, tol = 1e-8, h = 1e-3, accelerate = TRUE)
# Every base argument list shares its vectors with `fixture`, so a change
# made in place by any call shows up in this snapshot at the end.
fixture_bytes <- serialize(fixture, NULL)

# Kind of every argument, in order: how the entry layer converts it, and so
# which mutations apply.
signatures <- list(
  em_fit_cpp = c(X = "matrix", cell_subject = "index", cell_grid = "index",
                 cell_panel = "index", panel_count = "dref", panel_subject = "index",
                 n_subjects = "uint", n_grid = "uint", beta_start = "dval",
                 lambda_start = "dval", max_iter = "iter", tol = "dbl", accelerate = "lgl"),
  covariance_cpp = c(X = "matrix", cell_subject = "index", cell_grid = "index",
                     cell_panel = "index", panel_count = "dref", panel_subject = "index",
                     n_subjects = "uint", n_grid = "uint", beta = "dref", lambda = "dref"),
  profile_gradient_cpp = c(X = "matrix", cell_subject = "index", cell_grid = "index",
                           cell_panel = "index", panel_count = "dref",
                           panel_subject = "index", n_subjects = "uint", n_grid = "uint",
                           beta = "dref", lambda = "dref", h = "dbl", max_iter = "iter",
                           tol = "dbl"),
  mean_fit_cpp = c(X = "matrix", cell_subject = "index", cell_grid = "index",
                   cell_count = "dref", n_subjects = "uint", n_grid = "uint",
                   beta_start = "dval", max_iter = "iter", tol = "dbl"))
signature <- signatures[[routine]]
coef_arg <- intersect(c("beta_start", "beta"), names(signature))

base_args <- function() {
  f <- fixture
  switch(routine,
    em_fit_cpp = list(f$X, f$cell_subject, f$cell_grid, f$cell_panel, f$panel_count,
                      f$panel_subject, f$n_subjects, f$n_grid, f$beta0, f$lambda,
                      f$max_iter, f$tol, f$accelerate),
    covariance_cpp = list(f$X, f$cell_subject, f$cell_grid, f$cell_panel, f$panel_count,
                          f$panel_subject, f$n_subjects, f$n_grid, f$beta1, f$lambda),
    profile_gradient_cpp = list(f$X, f$cell_subject, f$cell_grid, f$cell_panel,
                                f$panel_count, f$panel_subject, f$n_subjects, f$n_grid,
                                f$beta1, f$lambda, f$h, f$max_iter, f$tol),
    mean_fit_cpp = list(f$X, f$cell_subject, f$cell_grid, f$cell_count, f$n_subjects,
                        f$n_grid, f$beta0, f$max_iter, f$tol))
}

# Valid variants of the base: integer storage, one or no covariate, no cells.
cell_args <- intersect(c("cell_subject", "cell_grid", "cell_panel", "cell_count"),
                       names(signature))
variants <- list(
  double = function(a) a,
  integer = function(a) {
    for (v in names(signature)[signature %in% c("index", "uint")]) a[[v]] <- as.integer(a[[v]])
    a$X <- round(a$X * 10)
    storage.mode(a$X) <- "integer"
    a
  },
  p1 = function(a) {
    a$X <- a$X[1, , drop = FALSE]
    a[[coef_arg]] <- a[[coef_arg]][1]
    a
  },
  p0 = function(a) {
    a$X <- a$X[0, , drop = FALSE]
    a[[coef_arg]] <- numeric(0)
    a
  },
  one_iteration = function(a) {
    if (!is.null(a$max_iter)) a$max_iter <- 1
    a
  },
  no_cells = function(a) {
    a$X <- a$X[, 0, drop = FALSE]
    for (v in cell_args) a[[v]] <- a[[v]][0]
    a
  })

# ---- Mutations ---------------------------------------------------------------

pick <- function(x) x[[sample.int(length(x), 1)]]

specials <- c(NA, NaN, Inf, -Inf, -1, -0.5, 0, 2.7, 2^31, 2^32, 2^32 + 1, 2^53 + 2,
              2^63, -2^63, 1e300, -1e300, .Machine$double.xmax, 5e-324)
# Unsigned values whose conversion is small; the others allocate n_subjects
# or n_grid doubles, which only an address-space cap turns into a clean
# failure.
small_unsigned <- list(0, 1, 2.9, NA, NaN, Inf, -Inf, 1e300, 2^32 + 1, 2^32 + 3,
                       -4294967294, 2^63, -2^63, TRUE, 3L, 0.5, 2^53 + 2)
huge_unsigned <- list(-1, 2^31, 2^32 - 1, -2^31, 2147483647)

# Each mutation: the kinds it applies to and a function of the current value
# and the sizes of the base data. The generic ones try every R type and
# length; the others aim at one kind's conversion and at the core's checks.
numeric_kinds <- c("matrix", "index", "dref", "dval", "uint", "dbl", "lgl")
vector_kinds <- c("index", "dref", "dval")
all_kinds <- c(numeric_kinds, "iter")
mutations <- list(
  # Types the conversions refuse, whatever the kind; as one entry, so that
  # they do not crowd out the mutations that get past the conversion.
  wrong_type = list(all_kinds, function(v, s) pick(list(
    function() { storage.mode(v) <- "character"; v },
    function() as.list(v),
    function() as.data.frame(v),
    function() function(x) x,
    function() sum,
    function() { e <- new.env(); e$x <- v; e },
    function() NULL,
    function() as.name("x"),
    function() quote(f(x)),
    function() expression(1),
    function() pairlist(1)))()),
  logical = list(all_kinds, function(v, s) { storage.mode(v) <- "logical"; v }),
  integer = list(all_kinds, function(v, s) { storage.mode(v) <- "integer"; v }),
  complex = list(all_kinds, function(v, s) { storage.mode(v) <- "complex"; v }),
  complex_imaginary = list(numeric_kinds, function(v, s) v + 1i),
  raw = list(all_kinds, function(v, s) { suppressWarnings(storage.mode(v) <- "raw"); v }),
  classed = list(all_kinds, function(v, s) structure(v, class = "voskam_fuzz", note = "x")),
  length_0 = list(all_kinds, function(v, s) as.vector(v)[0]),
  length_2 = list(all_kinds, function(v, s) rep_len(as.vector(v), 2)),
  length_large = list(numeric_kinds, function(v, s) {
    if (is.matrix(v)) matrix(rep_len(v, nrow(v) * 50000), nrow(v)) else rep_len(as.vector(v), 1e5)
  }),
  special_entry = list(numeric_kinds, function(v, s) {
    if (length(v)) v[sample.int(length(v), 1)] <- pick(s$specials)
    v
  }),
  special_all = list(numeric_kinds, function(v, s) { v[] <- pick(s$specials); v }),
  # Matrix: the conversion requires a two-element dim; the core reads p from it.
  no_dim = list("matrix", function(v, s) as.vector(v)),
  transposed = list("matrix", function(v, s) t(v)),
  no_rows = list("matrix", function(v, s) v[0, , drop = FALSE]),
  no_columns = list("matrix", function(v, s) v[, 0, drop = FALSE]),
  empty_matrix = list("matrix", function(v, s) matrix(0, 0, 0)),
  array_3d = list("matrix", function(v, s) array(v, c(dim(v), 1))),
  extra_row = list("matrix", function(v, s) rbind(v, 1)),
  repeated_row = list("matrix", function(v, s) if (nrow(v)) rbind(v, v[1, ]) else v),
  overflowing = list("matrix", function(v, s) v * 1e300),
  # Index vectors: out of range, too short or long, unusual storage.
  index_at_bound = list("index", function(v, s) {
    if (length(v)) v[sample.int(length(v), 1)] <- pick(list(s$N, s$G, s$K, s$n, 2^32 - 1))
    v
  }),
  index_shifted = list("index", function(v, s) v + pick(list(1, 2^32, -2^32, 4))),
  index_random = list("index", function(v, s) sample(0:pick(list(1, 4, 10, 20)), length(v), TRUE)),
  compact_sequence = list("index", function(v, s) seq_along(v) - 1L),
  drop_last = list(vector_kinds, function(v, s) v[-length(v)]),
  append_one = list(vector_kinds, function(v, s) c(v, if (length(v)) v[1] else 0)),
  negated = list(c("dref", "dval"), function(v, s) -v - 1),
  zeros = list(c("dref", "dval"), function(v, s) v * 0),
  # Scalars: the unsigned, double and logical conversions.
  unsigned_value = list("uint", function(v, s) {
    pick(c(small_unsigned, list(s$N + 1, s$G + 1, max(s$G - 1, 0), 0), if (capped) huge_unsigned))
  }),
  iteration_limit = list("iter", function(v, s) pick(small_unsigned)),
  double_value = list("dbl", function(v, s) {
    pick(list(0, -1, NA, NaN, Inf, -Inf, 1e300, -1e300, 1e-300, 5e-324, 1, 1e-20, 2L, TRUE))
  }),
  logical_value = list("lgl", function(v, s) pick(list(NA, 2, 0, FALSE, NA_real_, 0.5, 1L, as.raw(0))))
)

# Sizes of the base data that mutations aim at, and the special values that
# suit an argument of the given kind.
sizes <- function(kind) {
  list(N = fixture$n_subjects, G = fixture$n_grid, K = length(fixture$panel_count),
       n = ncol(fixture$X),
       specials = if (kind == "uint" && !capped) specials[specials < 2^31 & specials >= 0 |
                                                           is.na(specials) | abs(specials) >= 2^32]
                  else specials)
}

show_value <- function(v) {
  if (is.environment(v)) return("<environment>")
  if (length(v) > 12) {
    return(sprintf("<%s %s of length %d>", typeof(v),
                   if (is.matrix(v)) paste(dim(v), collapse = "x") else "vector", length(v)))
  }
  text <- paste(deparse(v, width.cutoff = 200L, control = c("keepNA", "keepInteger",
                                                            "showAttributes", "digits17")),
                collapse = " ")
  if (nchar(text) > 160) paste0(substr(text, 1, 160), "...") else text
}

# One generated case: the argument list, the names that alias another
# argument, and a readable description.
make_case <- function(i) {
  set.seed(seed + i)
  variant <- pick(names(variants))
  a <- setNames(base_args(), names(signature))
  a <- variants[[variant]](a)
  steps <- character(0)
  targets <- sample(names(signature), sample(1:3, 1, prob = c(0.6, 0.3, 0.1)))
  for (arg in targets) {
    kind <- signature[[arg]]
    usable <- Filter(function(m) kind %in% m[[1]], mutations)
    name <- pick(names(usable))
    a[arg] <- list(usable[[name]][[2]](a[[arg]], sizes(kind)))
    steps <- c(steps, sprintf("%s <- %s: %s", arg, name, show_value(a[[arg]])))
  }
  # The same vector as several arguments: the entry layer views some of
  # them in R's memory and copies others, and must change none.
  shared <- character(0)
  if (runif(1) < 0.15) {
    candidates <- names(signature)[signature %in% c("matrix", vector_kinds)]
    from <- pick(candidates)
    shared <- c(from, sample(setdiff(candidates, from), sample(1:3, 1)))
    for (arg in shared[-1]) a[arg] <- list(a[[from]])
    steps <- c(steps, sprintf("same object as %s: %s", from,
                              paste(shared[-1], collapse = ", ")))
  }
  # Now and then one argument too few or too many: R refuses the call.
  arity <- runif(1)
  if (arity < 0.01) {
    a <- a[-length(a)]
    steps <- c(steps, "last argument dropped")
  } else if (arity < 0.02) {
    a <- c(a, list(extra = 1))
    steps <- c(steps, "one argument added")
  }
  # Every iteration limit stays small, so no call can run for long.
  if ("max_iter" %in% names(a) && isTRUE(unsigned_of(a$max_iter) > 50)) {
    a["max_iter"] <- list(3)
    steps <- c(steps, "max_iter <- 3 (capped)")
  }
  list(args = a, shared = shared, description = sprintf(
    "%s case %d (seed %d): base %s; %s", routine, i, seed + i, variant,
    paste(if (length(steps)) steps else "no mutation", collapse = "; ")))
}

# ---- Expected outcomes -----------------------------------------------------

# What the entry layer makes of a scalar: NA when it refuses the value.
scalar_double <- function(x) {
  if (!(typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) ||
      length(x) != 1) return(NA_real_)
  suppressWarnings(as.double(if (is.complex(x)) Re(x) else x))
}
unsigned_of <- function(x) {
  if (!(typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) ||
      length(x) != 1) return(NA_real_)
  v <- scalar_double(x)
  if (is.na(v) || abs(v) >= 2^63) 0 else trunc(v) %% 2^32
}

# Every message a call may end with, the class of its condition and the
# routines that may raise it ("*": any). Messages of the conversions, of the
# routines, of Armadillo (bounds, empty objects, sizes), of exhausted memory,
# of the coefficient-length check and of R's own argument count check. A
# message is matched whole: literally, or as a regular expression where it
# has variable parts.
message_row <- function(class, routines, message, regex = FALSE) {
  data.frame(class = class, routines = routines, message = message, regex = regex,
             stringsAsFactors = FALSE)
}
documented <- rbind(
  message_row("Rcpp::not_compatible", "*",
              "^Expecting a single value: \\[extent=[0-9]+\\]\\.$", regex = TRUE),
  message_row("Rcpp::not_compatible", "*", paste0(
    "^Not compatible with requested type: ",
    "\\[type=[A-Za-z0-9]+; target=(double|logical)\\]\\.$"), regex = TRUE),
  message_row("Rcpp::not_a_matrix", "*", "Not a matrix."),
  do.call(rbind, Map(function(message, owner) message_row("Rcpp::exception", owner, message),
                     routine_messages, routine_message_owner[names(routine_messages)])),
  message_row("std::out_of_range", "*", "Mat::operator(): index out of bounds"),
  message_row("std::logic_error", "em_fit_cpp profile_gradient_cpp",
              "max(): object has no elements"),
  message_row("std::logic_error", "*", paste0(
    "^(addition|subtraction): incompatible matrix dimensions: ",
    "[0-9]+x[0-9]+ and [0-9]+x[0-9]+$"), regex = TRUE),
  message_row("std::logic_error", "*",
              "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"),
  message_row("std::bad_alloc", "*", "std::bad_alloc"),
  message_row("std::invalid_argument", "*", paste0(
    "^(beta|beta_start) has [0-9]+ entr(y|ies) but X has [0-9]+ rows?; ",
    "give one coefficient per row of X\\.$"), regex = TRUE),
  message_row("std::length_error", "covariance_cpp profile_gradient_cpp mean_fit_cpp", paste0(
    "^n_subjects is [0-9]+, but a result with one row per subject is an R matrix, ",
    "which holds at most 2147483647 rows\\.$"), regex = TRUE),
  message_row("simpleError", "*", paste0(
    "^Incorrect number of arguments \\([0-9]+\\), expecting [0-9]+ ",
    "for '_voskam_[a-z_]+'$"), regex = TRUE))

# The row of `documented` that an error matches, or 0.
documented_row <- function(e) {
  message <- conditionMessage(e)
  hit <- which(vapply(seq_len(nrow(documented)), function(k) {
    matched <- if (documented$regex[k]) grepl(documented$message[k], message)
               else identical(message, documented$message[k])
    matched && identical(class(e)[1], documented$class[k]) &&
      (documented$routines[k] == "*" ||
         routine %in% strsplit(documented$routines[k], " ")[[1]])
  }, TRUE))
  if (length(hit)) hit[1] else 0L
}

# Shape of a result: a double matrix with one of the given dims, or a
# double/logical vector of length 1 without attributes.
is_matrix_of <- function(v, ...) {
  is.double(v) && length(dim(v)) == 2 && identical(names(attributes(v)), "dim") &&
    any(vapply(list(...), function(d) all(dim(v) == d), TRUE))
}
is_scalar <- function(v, type) identical(typeof(v), type) && length(v) == 1 && is.null(attributes(v))
is_count <- function(v, most) is_scalar(v, "double") && v == round(v) && v >= 0 && v <= most

# Problems with a result list, given the arguments it came from (every one
# of them converted, or there would be no result).
result_problems <- function(res, a) {
  p <- nrow(a$X)
  N <- unsigned_of(a$n_subjects)
  G <- unsigned_of(a$n_grid)
  iter <- if (!is.null(a$max_iter)) unsigned_of(a$max_iter)
  coef_length <- length(a[[coef_arg]])
  checks <- switch(routine,
    em_fit_cpp = list(
      beta = is_matrix_of(res$beta, c(p, 1), c(coef_length, 1)),
      lambda = is_matrix_of(res$lambda, c(G, 1), c(length(a$lambda_start), 1)),
      loglik = is_scalar(res$loglik, "double"),
      iterations = is_count(res$iterations, iter),
      passes = is_count(res$passes, Inf) && res$passes >= res$iterations &&
        (isTRUE(as.logical(a$accelerate) %in% c(TRUE, NA)) || res$passes == res$iterations),
      converged = is_scalar(res$converged, "logical") && !is.na(res$converged),
      criterion = is_scalar(res$criterion, "double")),
    covariance_cpp = list(
      Omega = is_matrix_of(res$Omega, c(p, p)),
      S = is_matrix_of(res$S, c(p, p)),
      scores = is_matrix_of(res$scores, c(N, p))),
    profile_gradient_cpp = list(
      gradient = is_matrix_of(res$gradient, c(N, p)),
      h = is_scalar(res$h, "double") && identical(res$h, scalar_double(a$h)),
      iterations = is_matrix_of(res$iterations, c(p + 1, 1)) &&
        all(res$iterations == round(res$iterations) & res$iterations >= 0 &
              res$iterations <= iter),
      converged = is_matrix_of(res$converged, c(p + 1, 1)) && all(res$converged %in% c(0, 1))),
    mean_fit_cpp = list(
      beta = is_matrix_of(res$beta, c(p, 1), c(coef_length, 1)),
      mu = is_matrix_of(res$mu, c(G, 1)),
      Omega = is_matrix_of(res$Omega, c(p, p)),
      S = is_matrix_of(res$S, c(p, p)),
      scores = is_matrix_of(res$scores, c(N, p)),
      iterations = is_count(res$iterations, iter),
      converged = is_scalar(res$converged, "logical") && !is.na(res$converged),
      criterion = is_scalar(res$criterion, "double")))
  if (!is.list(res) || !identical(names(res), names(checks))) {
    return(sprintf("names %s", paste(names(res), collapse = ",")))
  }
  bad <- names(checks)[!vapply(checks, isTRUE, TRUE)]
  vapply(bad, function(k) sprintf("%s is %s", k, show_value(res[[k]])), "")
}

# ---- Calls -----------------------------------------------------------------

failures_file <- file.path(dir, "failures")
failures <- character(0)
report <- function(what, case, detail) {
  line <- sprintf("%s | %s | %s", what, case$description, detail)
  failures <<- c(failures, line)
  cat(line, "\n", file = failures_file, append = TRUE, sep = "")
}

# Bit for bit: the serialisation keeps every double's bits (NaN payloads,
# signed zeros), which identical() does not always tell apart; the deep copy
# made before the call is compared as well, except for environments and
# closures, which identical() compares by address.
unchanged <- function(now, before_bytes, before_copy) {
  identical(serialize(now, NULL), before_bytes) &&
    (is.environment(now) || is.function(now) ||
       identical(now, before_copy, num.eq = FALSE, single.NA = FALSE, attrib.as.set = FALSE))
}

allowed_warnings <- "^imaginary parts discarded in coercion$"
counts <- c(calls = 0, results = 0, errors = 0, shared = 0)
recording <- identical(Sys.getenv("VOSKAM_FUZZ_RECORD"), "1")
record <- list()
hits <- integer(nrow(documented))
entry <- paste0("_voskam_", routine)

for (i in seq.int(first, last)) {
  case <- make_case(i)
  a <- case$args
  bytes <- lapply(a, serialize, connection = NULL)
  copies <- lapply(bytes, unserialize)
  # The shared vector is also bound to a name of its own.
  other_name <- if (length(case$shared)) a[[case$shared[1]]]
  writeLines(c(as.character(i), case$description), file.path(dir, "current"))
  warned <- character(0)
  outcome <- withCallingHandlers(
    tryCatch(do.call(.Call, c(list(entry), unname(a), list(PACKAGE = "voskam")), quote = TRUE),
             error = function(e) e, interrupt = function(e) e),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  counts["calls"] <- counts["calls"] + 1
  if (recording) {
    record[[as.character(i)]] <- if (inherits(outcome, "condition")) {
      list(class = class(outcome), message = conditionMessage(outcome),
           call = deparse(conditionCall(outcome)))
    } else {
      serialize(outcome, NULL)
    }
  }
  if (inherits(outcome, "interrupt")) {
    report("interrupt", case, "the call ended as an interrupt")
  } else if (inherits(outcome, "error")) {
    counts["errors"] <- counts["errors"] + 1
    row <- documented_row(outcome)
    if (row == 0) {
      report("message", case, sprintf("undocumented error [%s] %s",
                                      paste(class(outcome), collapse = "/"),
                                      conditionMessage(outcome)))
    } else {
      hits[row] <- hits[row] + 1L
    }
  } else {
    counts["results"] <- counts["results"] + 1
    problems <- result_problems(outcome, a)
    if (length(problems)) report("result", case, paste(problems, collapse = "; "))
  }
  stray <- warned[!grepl(allowed_warnings, warned)]
  if (length(stray)) report("warning", case, paste(stray, collapse = "; "))
  changed <- names(a)[!mapply(unchanged, a, bytes, copies)]
  if (length(case$shared)) {
    counts["shared"] <- counts["shared"] + 1
    if (!unchanged(other_name, bytes[[case$shared[1]]], copies[[case$shared[1]]])) {
      changed <- c(changed, "the other binding of the shared vector")
    }
  }
  if (length(changed)) report("modified", case, paste(changed, collapse = ", "))
}

if (!identical(serialize(fixture, NULL), fixture_bytes)) {
  report("modified", list(description = sprintf("%s cases %d-%d", routine, first, last)),
         "the base data shared by all calls changed")
}

if (recording) saveRDS(record, file.path(dir, "record.rds"))
summary <- list(routine = routine, first = first, last = last, counts = counts,
                hits = setNames(hits, documented$message), failures = failures)
saveRDS(summary, file.path(dir, "summary.tmp"))
invisible(file.rename(file.path(dir, "summary.tmp"), file.path(dir, "summary.rds")))
