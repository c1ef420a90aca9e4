# The .Call entry layer: registration, conversion of R values by kind, and
# how failures reach R.

test_that("each routine is registered with its argument count and no other count is accepted", {
  registered <- getDLLRegisteredRoutines("voskam")
  expect_length(c(registered$.C, registered$.Fortran, registered$.External), 0)
  routines <- registered$.Call
  counts <- c(em_fit_cpp = 13L, covariance_cpp = 10L, profile_gradient_cpp = 13L,
              mean_fit_cpp = 9L, isotonic_blocks_cpp = 2L, pseudo_profile_cpp = 5L,
              pseudo_fit_cpp = 14L, segment_point_cpp = 9L, segment_certificate_cpp = 10L,
              support_newton_cpp = 19L, support_pieces_cpp = 10L,
              segment_derivatives_cpp = 10L, fitted_support_cpp = 8L,
              segment_covariance_cpp = 10L, profile_scores_cpp = 16L,
              score_products_cpp = 11L, leverage_sandwich_cpp = 7L,
              grouped_pieces_cpp = 6L, covariate_summary_cpp = 4L, shape_fit_cpp = 10L)
  expect_setequal(names(routines), paste0("_voskam_", names(counts)))
  for (routine in names(counts)) {
    n <- counts[[routine]]
    expect_identical(routines[[paste0("_voskam_", routine)]]$numParameters, n)
    for (given in c(n - 1L, n + 1L)) {
      expect_error(routine_call(routine, as.list(seq_len(given))),
                   sprintf("Incorrect number of arguments \\(%d\\), expecting %d", given, n))
    }
  }
  # Dynamic lookup is off: only registered names resolve.
  expect_error(.Call("R_init_voskam", PACKAGE = "voskam"), "not available")
})

test_that("numeric values of every kind are coerced, and index values keep their low 32 bits", {
  d <- routine_one_cell_data()
  d$X <- round(d$X * 2)  # whole numbers, so the integer form is exact
  fit <- function(args) routine_call("em_fit_cpp", args)
  args_of <- function() em_args(d, max_iter = 4, lambda_start = rep(1, 4))
  reference <- fit(args_of())
  cases <- list(
    "integer X" = function(a) { storage.mode(a$X) <- "integer"; a },
    "complex X without imaginary part" = function(a) { a$X <- a$X + 0i; a },
    "integer index vectors" = function(a) {
      for (v in c("cell_subject", "cell_grid", "cell_panel", "panel_subject")) a[[v]] <- as.integer(a[[v]])
      a
    },
    "raw index vector" = function(a) { a$cell_grid <- as.raw(a$cell_grid); a },
    "fractional indices are cut" = function(a) { a$cell_panel <- a$cell_panel + 0.75; a },
    "indices shifted by 2^32" = function(a) { a$cell_grid <- a$cell_grid + 2^32; a },
    "NA index reads as 0" = function(a) {
      a$cell_grid[a$cell_grid == 0] <- NA
      a
    },
    "dim attributes of vectors are ignored" = function(a) {
      a$cell_grid <- matrix(a$cell_grid, 2)
      a$panel_count <- array(a$panel_count, c(2, 2, length(a$panel_count) / 4))
      a$lambda_start <- matrix(a$lambda_start, 1)
      a
    },
    "integer counts and starts" = function(a) {
      a$panel_count <- as.integer(a$panel_count)
      a$beta_start <- integer(2)
      a$lambda_start <- rep(1L, 4)
      a
    },
    "integer and logical scalars" = function(a) {
      a$n_subjects <- as.integer(a$n_subjects)
      a$n_grid <- 4L
      a$max_iter <- 4L
      a$accelerate <- 1L
      a
    }
  )
  for (case in names(cases)) {
    expect_identical(fit(cases[[case]](args_of())), reference, label = case)
  }

  # Every routine reads an integer X as the same doubles.
  storage.mode(d$X) <- "integer"
  for (routine in c("covariance_cpp", "profile_gradient_cpp", "mean_fit_cpp")) {
    args <- switch(routine,
      covariance_cpp = covariance_args(d, c(0.1, -0.2), rep(1, 4)),
      profile_gradient_cpp = profile_args(d, c(0.1, -0.2)),
      mean_fit_cpp = mean_args(d))
    as_double <- args
    storage.mode(as_double$X) <- "double"
    expect_identical(routine_call(routine, args), routine_call(routine, as_double), label = routine)
  }

  # A logical matrix is read as 0/1.
  b <- d
  b$X <- b$X > 0
  d01 <- d
  d01$X <- (d$X > 0) + 0
  expect_identical(fit(em_args(b, max_iter = 4)), fit(em_args(d01, max_iter = 4)))
})

test_that("unsigned scalars truncate toward zero and keep the low 32 bits", {
  d <- routine_one_cell_data()
  # With tol = 0 the fit never converges, so "iterations" shows max_iter.
  cases <- data.frame(
    given = c(3.9, 2.7, 2^32 + 3, -(2^32) + 3, NA, NaN, Inf, -Inf, -0.5, 2^63, -2^63, 0, 1),
    arrives = c(3, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1)
  )
  for (i in seq_len(nrow(cases))) {
    res <- routine_call("em_fit_cpp", em_args(d, max_iter = cases$given[i], tol = 0,
                                              accelerate = FALSE))
    expect_identical(res$iterations, cases$arrives[i], label = format(cases$given[i]))
  }
  expect_identical(routine_call("em_fit_cpp", em_args(d, max_iter = TRUE, tol = 0))$iterations, 1)

  # -1 is 4294967295: the fit runs until it converges.
  unlimited <- routine_call("em_fit_cpp", em_args(d, max_iter = -1))
  expect_true(unlimited$converged)
  expect_identical(unlimited, routine_call("em_fit_cpp", em_args(d, max_iter = 1e6)))
})

test_that("the logical scalar is true for NA and every non-zero value", {
  d <- routine_one_cell_data()
  cases <- list(list(NA, TRUE), list(TRUE, TRUE), list(2, TRUE), list(0.5, TRUE),
                list(NaN, TRUE), list(-1L, TRUE), list(1i, TRUE), list(as.raw(1), TRUE),
                list(FALSE, FALSE), list(0, FALSE), list(0L, FALSE), list(as.raw(0), FALSE))
  for (case in cases) {
    res <- routine_call("em_fit_cpp", em_args(d, max_iter = 2, tol = 0, accelerate = case[[1]]))
    # Acceleration shows as more passes than iterations.
    expect_identical(res$passes > res$iterations, case[[2]], label = format(case[[1]]))
  }
})

test_that("a double scalar given as NA arrives as NaN", {
  d <- routine_one_cell_data()
  res <- routine_call("em_fit_cpp", em_args(d, max_iter = 4, tol = NA))
  expect_identical(res$iterations, 4)
  expect_false(res$converged)
  expect_true(is.na(res$criterion))
})

test_that("values that cannot be converted are refused with the conversion's message and class", {
  d <- routine_one_cell_data()
  p <- routine_panel_data()
  type_msg <- function(type, target = "double") {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  cases <- list(
    list("em_fit_cpp", "X", as.vector(d$X), "Not a matrix.", "Rcpp::not_a_matrix"),
    list("em_fit_cpp", "X", array(d$X, c(2, 6, 14)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list("mean_fit_cpp", "X", as.vector(d$X), "Not a matrix.", "Rcpp::not_a_matrix"),
    list("em_fit_cpp", "X", as.data.frame(d$X), type_msg("list"), "Rcpp::not_compatible"),
    # The type is checked before the shape.
    list("em_fit_cpp", "X", as.character(d$X), type_msg("character"), "Rcpp::not_compatible"),
    list("covariance_cpp", "X", matrix(as.character(d$X), 2), type_msg("character"),
         "Rcpp::not_compatible"),
    list("em_fit_cpp", "cell_grid", NULL, type_msg("NULL"), "Rcpp::not_compatible"),
    list("covariance_cpp", "panel_count", as.list(d$panel_count), type_msg("list"),
         "Rcpp::not_compatible"),
    list("profile_gradient_cpp", "lambda", NULL, type_msg("NULL"), "Rcpp::not_compatible"),
    list("mean_fit_cpp", "cell_count", NULL, type_msg("NULL"), "Rcpp::not_compatible"),
    list("em_fit_cpp", "beta_start", globalenv(), type_msg("environment"), "Rcpp::not_compatible"),
    list("em_fit_cpp", "n_subjects", NULL, "Expecting a single value: [extent=0].",
         "Rcpp::not_compatible"),
    list("covariance_cpp", "n_grid", c(4, 4), "Expecting a single value: [extent=2].",
         "Rcpp::not_compatible"),
    list("profile_gradient_cpp", "h", numeric(0), "Expecting a single value: [extent=0].",
         "Rcpp::not_compatible"),
    list("mean_fit_cpp", "tol", c(1e-8, 1e-6), "Expecting a single value: [extent=2].",
         "Rcpp::not_compatible"),
    list("em_fit_cpp", "accelerate", NULL, "Expecting a single value: [extent=0].",
         "Rcpp::not_compatible"),
    list("em_fit_cpp", "max_iter", "10", type_msg("character"), "Rcpp::not_compatible"),
    list("mean_fit_cpp", "max_iter", "10", type_msg("character"), "Rcpp::not_compatible"),
    list("em_fit_cpp", "accelerate", "TRUE", type_msg("character", "logical"),
         "Rcpp::not_compatible"),
    # A function has length 1, so it fails on its type, not its length.
    list("em_fit_cpp", "tol", function() 1, type_msg("closure"), "Rcpp::not_compatible"),
    list("em_fit_cpp", "cell_grid", replace(d$cell_grid, 3, -1),
         "Mat::operator(): index out of bounds", "std::out_of_range"),
    list("covariance_cpp", "cell_panel", replace(d$cell_panel, 1, 2^32 - 1),
         "Mat::operator(): index out of bounds", "std::out_of_range")
  )
  base_args <- list(
    em_fit_cpp = em_args(d, max_iter = 3),
    covariance_cpp = covariance_args(d, c(0, 0), rep(1, 4)),
    profile_gradient_cpp = profile_args(d, c(0, 0)),
    mean_fit_cpp = mean_args(d)
  )
  for (case in cases) {
    args <- base_args[[case[[1]]]]
    args[case[[2]]] <- list(case[[3]])
    label <- paste(case[[1]], case[[2]])
    err <- tryCatch(routine_call(case[[1]], args), error = identity)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case[[4]], label = label)
    expect_identical(class(err), c(case[[5]], "C++Error", "error", "condition"), label = label)
  }
})

test_that("matrix and vectors read in place are converted before scalars and copied vectors", {
  d <- routine_one_cell_data()
  type_null <- "Not compatible with requested type: [type=NULL; target=double]."
  cases <- list(
    list("em_fit_cpp", em_args(d), list(X = 1:3, cell_grid = NULL), "Not a matrix."),
    list("em_fit_cpp", em_args(d), list(panel_subject = NULL, n_subjects = NULL), type_null),
    list("em_fit_cpp", em_args(d), list(max_iter = NULL, panel_count = NULL), type_null),
    # beta and lambda come after n_subjects but are read in place.
    list("covariance_cpp", covariance_args(d, c(0, 0), rep(1, 4)),
         list(n_subjects = NULL, lambda = NULL), type_null),
    list("profile_gradient_cpp", profile_args(d, c(0, 0)),
         list(n_grid = c(1, 2), h = NULL, beta = NULL), type_null),
    list("mean_fit_cpp", mean_args(d), list(n_subjects = NULL, cell_count = NULL), type_null)
  )
  for (case in cases) {
    args <- case[[2]]
    for (name in names(case[[3]])) args[name] <- list(case[[3]][[name]])
    expect_error(routine_call(case[[1]], args), case[[4]], fixed = TRUE,
                 label = paste(case[[1]], paste(names(case[[3]]), collapse = " ")))
  }
})

test_that("a failure is an R condition with the caller's call and no native stack", {
  d <- routine_one_cell_data()
  collinear <- d
  collinear$X <- rbind(d$X[1, ], d$X[1, ])
  call_em <- function(args) {
    .Call("_voskam_em_fit_cpp", args$X, args$cell_subject, args$cell_grid,
          args$cell_panel, args$panel_count, args$panel_subject, args$n_subjects,
          args$n_grid, args$beta_start, args$lambda_start, args$max_iter, args$tol,
          args$accelerate, PACKAGE = "voskam")
  }
  cases <- list(
    "routine's own message" = list(em_args(collinear), "Rcpp::exception"),
    "index out of range" = list(em_args(d, lambda_start = c(1, 1)), "std::out_of_range"),
    "conversion" = list(em_args(d, tol = "a"), "Rcpp::not_compatible"),
    "short coefficients" = list(em_args(d, beta_start = 1), "std::invalid_argument")
  )
  for (case in names(cases)) {
    err <- tryCatch(call_em(cases[[case]][[1]]), error = identity)
    expect_identical(class(err)[1], cases[[case]][[2]], label = case)
    expect_named(unclass(err), c("message", "call", "cppstack"))
    expect_identical(conditionCall(err), quote(call_em(cases[[case]][[1]])), label = case)
    expect_null(err$cppstack)
  }
  # Unhandled, it prints as an ordinary error of the calling function.
  expect_error(call_em(em_args(collinear)), "^The EM algorithm failed: ",
               class = "Rcpp::exception")
})

test_that("a coefficient vector that does not fit X is refused before any work", {
  d <- routine_one_cell_data()
  three <- d
  three$X <- rbind(d$X, 1)
  none <- d
  none$X <- d$X[0, , drop = FALSE]
  cases <- list(
    # Without covariates, stray starting coefficients would end up among the
    # baseline increments of an accelerated fit.
    list("em_fit_cpp", em_args(none, beta_start = c(7, 8), accelerate = TRUE),
         "beta_start has 2 entries but X has 0 rows; give one coefficient per row of X."),
    list("em_fit_cpp", em_args(none, beta_start = 7, accelerate = FALSE),
         "beta_start has 1 entry but X has 0 rows; give one coefficient per row of X."),
    list("em_fit_cpp", em_args(d, beta_start = 1),
         "beta_start has 1 entry but X has 2 rows; give one coefficient per row of X."),
    list("em_fit_cpp", em_args(three, beta_start = c(0, 0)),
         "beta_start has 2 entries but X has 3 rows; give one coefficient per row of X."),
    list("mean_fit_cpp", mean_args(d, beta_start = numeric(0)),
         "beta_start has 0 entries but X has 2 rows; give one coefficient per row of X."),
    # Checked before the index vectors are used: the bad index is never reached.
    list("covariance_cpp", covariance_args(replace(d, "cell_grid", list(d$cell_grid + 9)), 1, rep(1, 4)),
         "beta has 1 entry but X has 2 rows; give one coefficient per row of X."),
    list("profile_gradient_cpp", profile_args(d, 0.1, max_iter = 1e9, tol = 0),
         "beta has 1 entry but X has 2 rows; give one coefficient per row of X.")
  )
  for (case in cases) {
    expect_error(routine_call(case[[1]], case[[2]]), case[[3]], fixed = TRUE,
                 class = "std::invalid_argument")
  }
})

test_that("more subjects than an R matrix has rows are refused, also without covariates", {
  d <- routine_one_cell_data()
  none <- d
  none$X <- d$X[0, , drop = FALSE]
  msg <- "but a result with one row per subject is an R matrix"
  for (n in c(2^31, -1)) {
    for (data in list(d, none)) {
      p <- nrow(data$X)
      big <- replace(data, "n_subjects", n)
      calls <- list(
        covariance = list("covariance_cpp", covariance_args(big, numeric(p), rep(1, d$n_grid))),
        mean_fit = list("mean_fit_cpp", mean_args(big)),
        profile = list("profile_gradient_cpp", profile_args(big, numeric(p))))
      for (name in names(calls)) {
        expect_error(routine_call(calls[[name]][[1]], calls[[name]][[2]]), msg,
                     fixed = TRUE, class = "std::length_error",
                     info = paste(name, "p =", p, "n =", n))
      }
    }
  }
})

test_that("calls leave the random-number state as they found it, also after failures", {
  d <- routine_one_cell_data()
  calls <- list(
    function() routine_call("em_fit_cpp", em_args(d, max_iter = 5)),
    function() routine_call("em_fit_cpp", em_args(d, beta_start = 1)),
    function() routine_call("covariance_cpp", covariance_args(d, c(900, 0), rep(1, 4))),
    function() routine_call("profile_gradient_cpp", profile_args(d, c(0, 0), h = "a")),
    function() routine_call("mean_fit_cpp", mean_args(d)),
    function() routine_call("mean_fit_cpp", mean_args(d, beta_start = c(0, 0, 0)))
  )
  set.seed(20)
  untouched <- runif(3)
  for (i in seq_along(calls)) {
    set.seed(20)
    seed <- .Random.seed
    try(calls[[i]](), silent = TRUE)
    expect_identical(.Random.seed, seed, label = paste("seed after call", i))
    expect_identical(runif(3), untouched, label = paste("draws after call", i))
  }
})

test_that("the caller's objects are never written to", {
  d <- routine_one_cell_data()
  d$panel_count <- d$panel_count + 0  # fresh objects, not shared with d's parts
  cases <- list(
    list("em_fit_cpp", em_args(d, beta_start = c(0.1, 0.2), lambda_start = c(0.5, 0.6, 0.7, 0.8))),
    list("em_fit_cpp", em_args(d, beta_start = c(0.1, 0.2, 0.3))),  # fails
    list("covariance_cpp", covariance_args(d, c(0.1, 0.2), c(0.5, 0.6, 0.7, 0.8))),
    list("profile_gradient_cpp", profile_args(d, c(0.1, 0.2), c(0.5, 0.6, 0.7, 0.8))),
    list("mean_fit_cpp", mean_args(d, beta_start = c(0.1, 0.2))),
    list("mean_fit_cpp", mean_args(d, beta_start = c(800, 0)))  # fails
  )
  for (case in cases) {
    args <- lapply(case[[2]], function(v) v + 0)  # private copies the test owns
    before <- serialize(args, NULL)
    try(routine_call(case[[1]], args), silent = TRUE)
    expect_identical(serialize(args, NULL), before, label = case[[1]])
  }
})

test_that("a successful call prints nothing", {
  d <- routine_one_cell_data()
  expect_silent(routine_call("em_fit_cpp", em_args(d)))
  expect_silent(routine_call("covariance_cpp", covariance_args(d, c(0, 0), rep(1, 4))))
  expect_silent(routine_call("profile_gradient_cpp", profile_args(d, c(0, 0))))
  expect_silent(routine_call("mean_fit_cpp", mean_args(d)))
})

test_that("exhausted memory is an ordinary R error", {
  # Only Linux is known to enforce the address-space limit set below.
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "needs an enforced ulimit -v")
  skip_if(nzchar(Sys.getenv("VOSKAM_SANITIZED")), "ASan cannot start under ulimit -v")
  # n_grid = -1 asks for 2^32 - 1 baseline entries (32 GiB); the child's
  # address space is capped far below that, so the allocation must fail.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("voskam")))),
    "library(voskam)",
    "e <- tryCatch(.Call('_voskam_covariance_cpp', matrix(0, 1, 2), c(0, 0), c(0, 1), c(0, 1),",
    "  c(1, 1), c(0, 0), 1, -1, 0, c(1, 1), PACKAGE = 'voskam'), error = identity)",
    "writeLines(c(conditionMessage(e), class(e)))"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("sh", c("-c", shQuote(sprintf("ulimit -v 8000000 && exec %s --vanilla %s",
                                               shQuote(rscript), shQuote(script)))),
                 stdout = TRUE, stderr = FALSE)
  expect_identical(out, c("std::bad_alloc", "std::bad_alloc", "C++Error", "error", "condition"))
})
