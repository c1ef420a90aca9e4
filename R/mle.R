# The likelihood fit (method = "mle"): its record, its drivers on a common
# schedule (a Poisson GLM), by EM on cells, and on the segments between
# visits (segments.R).

# The likelihood as the stages and the methods see it (see estimator()).
likelihood_estimator <- function() {
  list(
    method = "mle", on_totals = FALSE, has_likelihood = TRUE, has_objective = TRUE,
    percentile = TRUE,
    name = "likelihood", solution = "likelihood", objective = "log-likelihood",
    title = function(fit) {
      sprintf("maximum likelihood (%s)", switch(paste0("", fit$algorithm), em = "EM",
                                                "support-newton" = "Newton, support reduction",
                                                "Newton-Raphson"))
    },
    check = function(visits, summary) check_whole_counts(visits),
    fit = function(visits, start, control) fit_mle(visits, start, control),
    refit = refit_mle,
    explain = function(visits) invisible(),
    report = function(visits) invisible(),
    profile = function(visits, fit, control) {
      support <- which(fit$lambda > 0)
      segment_profile(segments_of(fit, visits), support, cumsum(fit$lambda[support]), control)
    },
    # Every cell weighted 1, so that it is zero exactly where a covariate is
    # the same for every cell of each grid interval.
    information_at_zero = function(visits) {
      cells <- likelihood_cells(visits)
      information_on_cells(cells, rep.int(1, length(cells$cell_grid)))
    },
    events = function(visits) sum(visits$panel_count),
    matrices = function(fit, visits, control) fit,
    sandwich_pieces = likelihood_sandwich_pieces,
    band_pieces = function(object) {
      likelihood_pieces(object$visits, object$internal$beta, object$internal$lambda)
    })
}

# The likelihood fit on the internal (standardised) scale. Whatever the
# algorithm, the point it ends at is certified (see certificate.R) before it
# is called converged; an EM fit that stops short of a maximum hands over to
# the Newton fit on the support. Where the likelihood may have several
# maxima, other starts are tried (`search`, see search_starts()).
fit_mle <- function(visits, start, control, search = TRUE) {
  # A common schedule needs no segments (see fit_mle_direct()).
  if (common_schedule(likelihood_segments(visits, with_x = FALSE))) {
    return(fit_mle_direct(visits, internal_start(visits, start), control))
  }
  sg <- likelihood_segments(visits)
  if (control$algorithm == "em") {
    init <- mle_start(visits, start, control)
    fit <- tryCatch(fit_em(likelihood_cells(visits), init$beta, init$lambda, control),
                    voskam_native_error = function(e) e)
    if (!inherits(fit, "error")) return(finish_mle(settle_em(fit, visits, control, sg),
                                                   init, visits, control, sg, search))
    # EM fails where its coefficient step overflows or its information is
    # singular, as it is on the way to a maximum at infinity: the Newton
    # fit from the same start either finds the maximum or says why there is
    # none.
    init <- support_start(visits, start, control, sg)
    fit <- fit_segments(visits, init$beta, init$lambda, control, sg)
    fit$warnings <- paste0(
      "The EM algorithm failed: its coefficient step overflowed or its information was ",
      "singular", if (!is.null(start$beta) || !is.null(start$lambda)) {
        ", as from a start far from the maximum"
      },
      ". The Newton fit on the support of the baseline took its place, from the same start.")
  } else {
    init <- support_start(visits, start, control, sg)
    fit <- fit_segments(visits, init$beta, init$lambda, control, sg)
  }
  finish_mle(fit, init, visits, control, sg, search)
}

finish_mle <- function(fit, init, visits, control, sg, search) {
  fit$start_method <- init$method
  fit$converged <- fit$certificate$holds
  if (search && needs_search(fit, sg)) fit <- search_starts(fit, visits, control, sg)
  fit
}

# The user's start coefficients on the internal scale, if any.
internal_start <- function(visits, start) {
  list(beta = if (!is.null(start$beta)) to_internal(visits, start$beta)$beta)
}

# When every interval between visits is one grid interval (a common visit
# schedule, gaps or not), each panel is one cell and the likelihood is that
# of a Poisson GLM with one baseline parameter per grid interval. Profiling
# the baseline out (each increment is its interval's count over its risk
# total) leaves the score that the estimating-equation routine solves, with
# the counts themselves as weights: Newton-Raphson then reaches the maximum
# in a few passes, where EM creeps. Its matrices at the solution are those
# of the likelihood sandwich.
fit_mle_direct <- function(visits, start, control) {
  cells <- likelihood_cells(visits)
  beta <- if (is.null(start$beta)) numeric(nrow(cells$X)) else start$beta
  # One cell per panel: in panel order, the cells' counts are the panels'.
  count <- if (is.unsorted(cells$cell_panel, strictly = TRUE)) {
    cells$panel_count[cells$cell_panel + 1L]
  } else {
    cells$panel_count
  }
  res <- native_mean_fit(cells, count, beta, control$max_iter, control$tol)
  lambda <- as.vector(res$mu)
  # The log-likelihood at the solution: the EM routine with no iteration.
  at <- native_em_fit(cells, as.vector(res$beta), lambda, 0, control$tol, FALSE)
  # The profile likelihood is concave here (a Poisson GLM's, in the
  # coefficients and the logarithms of the increments), so a certified
  # point is its maximum.
  certificate <- equation_certificate(res$scores, -res$Omega * cells$n_subjects, visits,
                                      sum(count), control, objective = at$loglik)
  list(coefficients = as.vector(res$beta), lambda = lambda, baseline_mean = cumsum(lambda),
       cells = cells, loglik = at$loglik, iterations = as.integer(res$iterations),
       converged = certificate$holds, algorithm = "newton",
       stopped_by = if (res$converged) "parameters" else "none", criterion = res$criterion,
       start_method = if (is.null(start$beta)) "zero" else "user",
       certificate = certificate, Omega = res$Omega, S = res$S)
}

# The EM fit of the likelihood, from a given start. In an interactive
# session a fit that runs for more than a couple of seconds shows its
# iteration and log-likelihood.
fit_em <- function(cells, beta_start, lambda_start, control, seconds = round_seconds) {
  by_loglik <- control$loglik_tol > 0
  res <- list(beta = beta_start, lambda = lambda_start)
  iterations <- 0L
  passes <- 0L
  stopped_by <- "none"
  round <- loglik_every
  checked <- NULL
  bar <- if (show_progress()) {
    cli::cli_progress_bar(format = "EM iteration {iterations}, log-likelihood {loglik}",
                          total = NA, clear = TRUE, .envir = environment())
  }
  loglik <- NA_real_
  repeat {
    size <- min(round, control$max_iter - iterations,
                loglik_every - iterations %% loglik_every)
    started <- proc.time()[[3L]]
    res <- native_em_fit(cells, as.vector(res$beta), as.vector(res$lambda), size, control$tol,
                         control$accelerate)
    took <- proc.time()[[3L]] - started
    iterations <- iterations + res$iterations
    passes <- passes + res$passes
    loglik <- format(res$loglik, digits = 10L)
    if (res$converged) {
      stopped_by <- "parameters"
      break
    }
    if (by_loglik && iterations %% loglik_every == 0L) {
      if (!is.null(checked) && is.finite(checked) && is.finite(res$loglik) &&
          abs(res$loglik - checked) < control$loglik_tol * (abs(res$loglik) + 0.1)) {
        stopped_by <- "loglik"
        break
      }
      checked <- res$loglik
    }
    if (iterations >= control$max_iter) break
    per_iteration <- took / max(res$iterations, 1L)
    round <- max(1L, min(loglik_every, floor(seconds / per_iteration)))
    if (!is.null(bar)) cli::cli_progress_update(set = iterations, id = bar)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  lambda <- as.vector(res$lambda)
  list(coefficients = as.vector(res$beta), lambda = lambda,
       baseline_mean = cumsum(lambda), cells = cells,
       loglik = res$loglik, iterations = as.integer(iterations),
       passes = as.integer(passes), converged = stopped_by != "none", algorithm = "em",
       stopped_by = stopped_by, criterion = res$criterion)
}

# The likelihood fit of a bootstrap resample, from the fit's estimates:
# its baseline on the resample's grid (a subset of the fit's). An
# increment of 0 would stay 0 in every EM pass; the Newton fit keeps the
# support small and adds to it where the resample wants.
refit_mle <- function(v, visits, start, control) {
  mean_at <- cumsum(start$lambda)[match(v$grid, visits$grid)]
  lambda <- diff(c(0, mean_at))
  positive <- lambda > 0
  if (control$algorithm == "em") lambda[!positive] <- 0.01 * mean(lambda[positive])
  # From the estimates on the data, without the search of other starts.
  fit_mle(v, list(beta = start$beta, lambda = lambda), control, search = FALSE)
}

# An EM fit whose end point is not a maximum (it stopped on a small change
# of its parameters or of the log-likelihood while an increment held at 0,
# which EM can never move, or a slow direction still offered a rise) hands
# over to the Newton fit on the support, from that point. The EM part of the
# fit is kept in its counts; `newton_steps` says how many steps followed.
settle_em <- function(fit, visits, control, sg) {
  fit$newton_steps <- 0L
  # EM's point with the increments its slopes tell are 0 at the maximum
  # taken as 0: the point the certificate is about, so the one reported.
  support <- fitted_support(sg, fit$coefficients, fit$lambda)
  pt <- level_point(sg, fit$coefficients, support, cumsum(fit$lambda)[support])
  certificate <- likelihood_certificate(sg, pt, control)
  if (!any(c("baseline", "score") %in% certificate$failed)) {
    fit$lambda <- numeric(length(fit$lambda))
    fit$lambda[support] <- diff(c(0, pt$level))
    fit$baseline_mean <- cumsum(fit$lambda)
    fit$loglik <- pt$loglik - sg$log_factorial
    fit$certificate <- certificate
    return(fit)
  }
  lambda <- numeric(length(fit$lambda))
  lambda[support] <- diff(c(0, pt$level))
  newton <- fit_segments(visits, fit$coefficients, lambda, control, sg)
  newton$newton_steps <- newton$iterations
  newton[c("iterations", "passes", "algorithm", "stopped_by")] <-
    fit[c("iterations", "passes", "algorithm", "stopped_by")]
  newton
}
