#' Fit the proportional mean model to panel count data
#'
#' Each subject is examined at a few times, and at each visit only the number
#' of events since the previous visit is known. The model says that the
#' expected number of events of a subject by time t is
#' \eqn{\Lambda(t) \exp(x^\top\beta)}{Lambda(t) exp(x'beta)}, with an
#' unspecified baseline mean function \eqn{\Lambda}{Lambda}.
#'
#' The distinct visit times form a common grid, and \eqn{\Lambda}{Lambda} is
#' estimated by its increments over the grid intervals.
#'
#' `method = "mle"` maximises the likelihood in which the number of events
#' in each interval between visits is Poisson; the EM algorithm is
#' accelerated by squared extrapolation unless `control$accelerate` is
#' `FALSE`.
#'
#' `method = "ee"` solves the estimating equation of the running totals: the
#' cumulative count at each visit has mean \eqn{\Lambda(t)\exp(x^\top\beta)}{Lambda(t) exp(x'beta)},
#' with \eqn{\Lambda}{Lambda} at each visit time replaced by its closed-form
#' estimate; it is solved by Newton-Raphson. Its baseline is estimated at
#' each visit time separately and need not be monotone.
#'
#' The sandwich variance stays valid when the counts are more variable than
#' Poisson counts would be; the profile variance, the inverse of the summed
#' outer products of the subjects' profile-likelihood scores, relies on the
#' Poisson model and is too small under such overdispersion.
#'
#' Covariates may change between visits: the covariates of a row apply to
#' the interval that ends at that visit. The model has no intercept, which
#' the baseline absorbs.
#'
#' @md
#' @param formula A formula `Panel(time, count) ~ covariates`; see [Panel()].
#'   `Panel(time, count) ~ 1` fits the baseline alone.
#' @param data A data frame with one row per visit.
#' @param id Subject identifier, evaluated in `data`: visits with the same
#'   value belong to one subject. Required.
#' @param subset,na.action As for [stats::lm()].
#' @param method `"mle"` (maximum likelihood) or `"ee"` (estimating
#'   equation).
#' @param variance How the variance of the coefficients is estimated:
#'   `"sandwich"`, `"profile"` (per-subject profile-likelihood scores, only
#'   for `"mle"`) or `"none"`.
#' @param start Starting coefficients, one per column of the model matrix;
#'   zeros by default.
#' @param control Settings from [voskam_control()].
#' @param model Whether to keep the model frame in the result.
#' @return An object of class `"voskam"`: a list with `coefficients`, `var`
#'   (their variance matrix), `baseline` (a data frame of the grid times and
#'   the estimated baseline mean there), `loglik` (`"mle"` only),
#'   `iterations`, `converged`, `n` (subjects), `nobs` (visits) and the
#'   pieces that the methods use.
#' @seealso [voskam_control()], [summary.voskam()], [predict.voskam()],
#'   [baseline()].
#' @examples
#' set.seed(1)
#' visits <- data.frame(id = rep(1:40, each = 3), time = rep(c(1, 2.5, 4), 40),
#'                      x = rep(rbinom(40, 1, 0.5), each = 3))
#' visits$count <- rpois(nrow(visits), 0.8 * c(1, 1.5, 1.5) * exp(0.5 * visits$x))
#' fit <- voskam(Panel(time, count) ~ x, data = visits, id = id)
#' summary(fit)
#' @export
voskam <- function(formula, data, id, subset, na.action,
                   method = c("mle", "ee"),
                   variance = c("sandwich", "profile", "none"),
                   start = NULL, control = voskam_control(), model = FALSE) {
  call <- match.call()
  method <- match.arg(method)
  variance <- match.arg(variance)
  if (method == "ee" && variance == "profile") {
    stop("`variance = \"profile\"` needs a likelihood; use it with `method = \"mle\"`.",
         call. = FALSE)
  }
  control <- check_control(control)
  if (missing(formula) || !inherits(formula, "formula")) {
    stop("`formula` must be a formula such as Panel(time, count) ~ x.", call. = FALSE)
  }
  if (missing(id)) {
    stop("`id` is required: it tells which visits belong to one subject.", call. = FALSE)
  }

  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "id", "subset", "na.action"), names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())

  design <- panel_design(mf)
  panel <- expand_panel(design$id, design$time, design$count, design$x)
  beta_start <- check_start(start, colnames(design$x))

  fit <- if (method == "mle") {
    fit_mle(panel, beta_start, control)
  } else {
    fit_ee(panel, beta_start, control)
  }
  names(fit$coefficients) <- colnames(design$x)
  if (!fit$converged) {
    warning(sprintf(
      "The %s did not converge in %d iterations (last relative change %.3g); increase `max_iter` in voskam_control().",
      if (method == "mle") "EM algorithm" else "Newton-Raphson iteration",
      fit$iterations, fit$criterion), call. = FALSE)
  }

  fit$var <- panel_variance(fit, panel, variance, control)
  dimnames(fit$var) <- list(colnames(design$x), colnames(design$x))
  fit$variance <- variance
  fit$method <- method
  fit$n <- panel$n_subjects
  fit$nobs <- length(design$time)
  fit$n_events <- sum(design$count)
  fit$panel <- panel
  fit$control <- control
  fit$call <- call
  fit$formula <- formula
  fit$terms <- design$terms
  fit$xlevels <- stats::.getXlevels(design$terms, mf)
  fit$contrasts <- attr(design$x, "contrasts")
  if (model) fit$model <- mf
  class(fit) <- "voskam"
  fit
}

#' Settings of a voskam fit
#'
#' @md
#' @param max_iter Largest number of iterations of the EM algorithm or the
#'   Newton-Raphson iteration.
#' @param tol Convergence tolerance on the relative change of the
#'   parameters.
#' @param accelerate Whether the EM algorithm uses squared extrapolation.
#' @param h Step of the forward differences of the profile log-likelihood
#'   (`variance = "profile"`); `NULL` takes one over the square root of the
#'   number of subjects.
#' @param profile_max_iter,profile_tol Iteration limit and tolerance of each
#'   re-estimation of the baseline behind the profile log-likelihood.
#' @return A list of the settings.
#' @examples
#' voskam_control(tol = 1e-10)
#' @export
voskam_control <- function(max_iter = 1000, tol = 1e-8, accelerate = TRUE,
                           h = NULL, profile_max_iter = 5000,
                           profile_tol = 1e-8) {
  check_control(list(max_iter = max_iter, tol = tol, accelerate = accelerate,
                     h = h, profile_max_iter = profile_max_iter,
                     profile_tol = profile_tol))
}

check_control <- function(control) {
  if (!is.list(control)) {
    stop("`control` must be a list, as made by voskam_control().", call. = FALSE)
  }
  known <- c("max_iter", "tol", "accelerate", "h", "profile_max_iter", "profile_tol")
  unknown <- setdiff(names(control), known)
  if (length(unknown)) {
    stop(sprintf("Unknown setting in `control`: %s.", paste(unknown, collapse = ", ")),
         call. = FALSE)
  }
  defaults <- list(max_iter = 1000, tol = 1e-8, accelerate = TRUE, h = NULL,
                   profile_max_iter = 5000, profile_tol = 1e-8)
  for (name in setdiff(known, names(control))) control[name] <- list(defaults[[name]])
  whole <- function(v, name) {
    # The native side counts in unsigned 32-bit integers.
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 || v != round(v) ||
        v > .Machine$integer.max) {
      stop(sprintf("`%s` must be a single whole number, 0 or more.", name), call. = FALSE)
    }
  }
  positive <- function(v, name) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
      stop(sprintf("`%s` must be a single positive number.", name), call. = FALSE)
    }
  }
  whole(control$max_iter, "max_iter")
  whole(control$profile_max_iter, "profile_max_iter")
  positive(control$tol, "tol")
  positive(control$profile_tol, "profile_tol")
  if (!is.null(control$h)) positive(control$h, "h")
  if (!is.logical(control$accelerate) || length(control$accelerate) != 1L ||
      is.na(control$accelerate)) {
    stop("`accelerate` must be TRUE or FALSE.", call. = FALSE)
  }
  control[known]
}

# Response, subject and model matrix of a model frame, checked.
panel_design <- function(mf) {
  terms <- attr(mf, "terms")
  y <- stats::model.response(mf)
  if (!inherits(y, "Panel")) {
    stop("The left-hand side of the formula must be Panel(time, count).", call. = FALSE)
  }
  id <- mf[["(id)"]]
  if (NROW(id) != NROW(y) || !is.null(dim(id))) {
    stop("`id` must be a vector with one value per visit.", call. = FALSE)
  }
  x <- stats::model.matrix(terms, mf)
  # The baseline plays the part of the intercept.
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  storage.mode(x) <- "double"
  check_visits(id, y[, "time"], y[, "count"])
  if (any(!is.finite(x))) {
    stop("Covariates must be finite.", call. = FALSE)
  }
  if (ncol(x) > 0L) {
    rank <- qr(cbind(1, x))$rank
    if (rank < ncol(x) + 1L) {
      stop("The covariates are collinear, or one is constant: ",
           "drop the redundant terms from the formula.", call. = FALSE)
    }
  }
  list(id = id, time = unname(y[, "time"]), count = unname(y[, "count"]),
       x = x, terms = terms)
}

check_start <- function(start, names) {
  p <- length(names)
  if (is.null(start)) return(numeric(p))
  if (!is.numeric(start) || length(start) != p || any(!is.finite(start))) {
    stop(sprintf("`start` must hold %d finite coefficient%s, one per column of the model matrix.",
                 p, if (p == 1L) "" else "s"), call. = FALSE)
  }
  if (!is.null(names(start))) {
    if (!setequal(names(start), names)) {
      stop("The names of `start` do not match the coefficients: ",
           paste(names, collapse = ", "), ".", call. = FALSE)
    }
    start <- start[names]
  }
  as.double(unname(start))
}

# A positive start for the baseline increments (the EM algorithm keeps an
# increment of 0 at 0): the overall event rate spread over the grid.
lambda_start <- function(panel) {
  follow_up <- tapply(panel$visit_time, panel$visit_subject, max)
  rate <- sum(panel$panel_count) / sum(follow_up)
  rate * diff(c(0, panel$grid))
}

fit_mle <- function(panel, beta_start, control) {
  res <- .Call(`_voskam_em_fit_cpp`, panel$X, panel$cell_subject, panel$cell_grid,
               panel$cell_panel, panel$panel_count, panel$panel_subject,
               panel$n_subjects, panel$n_grid, beta_start, lambda_start(panel),
               control$max_iter, control$tol, control$accelerate)
  lambda <- as.vector(res$lambda)
  list(coefficients = as.vector(res$beta), lambda = lambda,
       baseline = data.frame(time = panel$grid, mean = cumsum(lambda)),
       loglik = res$loglik, iterations = as.integer(res$iterations),
       passes = as.integer(res$passes), converged = res$converged,
       criterion = res$criterion)
}

fit_ee <- function(panel, beta_start, control) {
  cells <- cumulative_cells(panel)
  res <- .Call(`_voskam_mean_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid,
               cells$cell_count, panel$n_subjects, panel$n_grid, beta_start,
               control$max_iter, control$tol)
  mu <- as.vector(res$mu)
  list(coefficients = as.vector(res$beta), lambda = diff(c(0, mu)),
       baseline = data.frame(time = panel$grid, mean = mu),
       loglik = NA_real_, iterations = as.integer(res$iterations),
       converged = res$converged, criterion = res$criterion,
       Omega = res$Omega, S = res$S, scores = res$scores)
}
