# The likelihood on the segments between visits.
#
# The count of a panel interval is Poisson with mean
#   mu_k = sum over its segments s of exp(z_s'beta) (Lambda(e_s) - Lambda(b_s)),
# a segment being the stretch from one visit to the next with the covariates
# of the visit that closes it. The likelihood depends on the baseline only
# through its values at the grid times, so nothing here expands a segment
# into one cell per grid interval it covers: on continuous visit times that
# expansion grows as subjects x visit times.
#
# At the maximum most baseline increments are 0 (where the increments are
# positive is studied as for interval-censored data: Groeneboom & Wellner
# 1992, Birkhauser), which is what makes EM creep there. The fit works on
# the support instead, as the support reduction algorithm does
# (Groeneboom, Jongbloed & Wellner 2008, Scand. J. Statist.): Newton steps
# in the coefficients and the baseline at the support points jointly,
# projected onto non-negative increments. It runs natively
# (src/segments.cpp), as do the pieces its variances and bands take
# (src/segment_variance.cpp); this file turns the visit table into their
# arguments and looks at the rates between the fit's rounds.

# Visit table -> segments. Grid positions run from 0 (time 0) to n_grid;
# segment s covers the grid intervals b_s + 1 .. e_s. `with_x = FALSE`
# leaves out the covariates (a row per segment) and the Poisson constant,
# which only the fit on segments takes.
likelihood_segments <- function(visits, with_x = TRUE) {
  used <- visits$used
  all_used <- all(used)
  pick <- function(v) if (all_used) v else v[used]
  b <- pick(visits$prev_pos)
  e <- pick(visits$pos)
  panel <- pick(visits$panel)
  count <- visits$panel_count
  n_grid <- visits$n_grid
  # With one segment per panel, in panel order, a segment's values are its
  # panel's.
  single <- length(e) == length(count) && !is.unsorted(panel, strictly = TRUE)
  list(
    zt = if (with_x) t(standardised_x(visits)),
    b = b, e = e, panel = panel, single = single, panel0 = as.integer(panel) - 1L,
    count = count, positive = count > 0,
    log_factorial = if (with_x) sum(lgamma(count + 1)),
    panel_subject = visits$panel_subject + 1L,
    n_subjects = visits$n_subjects, n_grid = n_grid
  )
}

# The segments a likelihood fit kept, or, for a fit that kept cells, made
# from its visits.
segments_of <- function(fit, visits) {
  if (is.null(fit$segments)) likelihood_segments(visits) else fit$segments
}

# The profile log-likelihood on segments `sg`, its baseline maximised from
# the levels `level` at `support` for each coefficient vector.
segment_profile <- function(sg, support, level, control) {
  function(beta) {
    pt <- level_point(sg, beta, support, level)
    if (!is.finite(pt$loglik)) return(NA_real_)
    support_newton(sg, pt, control, free = FALSE)$pt$loglik
  }
}

# The maximum likelihood fit on segments from beta and baseline increments
# `lambda` (one per grid interval, their support where they are positive).
fit_segments <- function(visits, beta, lambda, control, sg = likelihood_segments(visits)) {
  support <- which(lambda > 0)
  pt <- level_point(sg, beta, support, cumsum(lambda[support]))
  if (!pt$finite_rates) {
    stop("The starting coefficients make the linear predictor overflow; give a smaller `start`.",
         call. = FALSE)
  }
  if (!is.finite(pt$loglik)) {
    stop("The start gives a visit with events an expected count of 0; give another `start`.",
         call. = FALSE)
  }
  res <- support_newton(sg, pt, control, visits = visits, progress = show_progress())
  pt <- without_flat_levels(sg, res$pt)
  # Where levels left the support, or the iteration stopped short, the
  # certificate is taken at the point returned.
  certificate <- if (!is.null(res$certificate) && identical(pt$support, res$pt$support)) {
    res$certificate
  } else {
    likelihood_certificate(sg, pt, control)
  }
  lambda <- numeric(sg$n_grid)
  lambda[pt$support] <- diff(c(0, pt$level))
  list(coefficients = pt$beta, lambda = lambda, baseline_mean = cumsum(lambda),
       loglik = pt$loglik - sg$log_factorial, iterations = res$iterations,
       evaluations = res$evaluations, converged = res$converged, algorithm = "support-newton",
       stopped_by = if (res$converged) "parameters" else "none", criterion = res$criterion,
       drift = res$drift, segments = sg, certificate = certificate)
}

# Newton steps from the point `pt` (its coefficients, support and levels)
# on the coefficients and the baseline at its support points jointly, or,
# with `free = FALSE`, on the baseline alone (the profile likelihood's
# baseline for fixed coefficients), by the native fit (native_support_newton()).
# It runs in rounds: between them the rates' spread is looked at where it
# runs away or creeps toward a top at infinity, and the progress is shown.
# Gives the last point, the iterations, the log-likelihood evaluations,
# whether it converged and, for a free fit at its top, the certificate.
support_newton <- function(sg, pt, control, free = TRUE, visits = NULL, progress = FALSE,
                           max_iter = control$max_iter, loglik_tol = control$loglik_tol) {
  p <- length(pt$beta)
  state <- list(counts = c(0, 1), trail = matrix(0, p, 0L), spread = numeric(0))
  iterations <- 0L
  loglik <- pt$loglik
  bar <- if (progress) {
    cli::cli_progress_bar(
      format = "Newton iteration {iterations}, log-likelihood {format(loglik, digits = 10)}",
      total = NA, clear = TRUE, .envir = environment())
  }
  repeat {
    res <- native_support_newton(sg, pt, free, !is.null(visits), max_iter, control$tol,
                                 loglik_tol, control$loglik_tol,
                                 if (progress) round_seconds else 0, state)
    pt <- list(beta = res$beta, support = res$support, level = res$level, loglik = res$loglik)
    state <- res[c("counts", "trail", "spread")]
    iterations <- as.integer(res$counts[1L])
    loglik <- res$loglik
    if (!is.null(bar)) cli::cli_progress_update(set = iterations, id = bar)
    if (res$status == "round") next
    if (res$status != "watch") break
    if (res$running_away) check_bounded(pt$beta, visits, "likelihood")
    if (res$creeping) {
      # A top at infinity is crept toward ever more slowly (the rates'
      # spread grows like the log of the steps): the walk along the drift
      # that ends a stalled fit is taken on the way, not after max_iter.
      check_rising(visits, segment_profile(sg, pt$support, pt$level, control), pt$beta,
                   cbind(pt$beta - res$trail[, 1L]), "likelihood", reach = 2)
    }
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  # Where the coefficients went over the last ten steps, for a fit that
  # stops unconverged.
  drift <- if (ncol(res$trail) == 10L) pt$beta - res$trail[, 1L]
  list(pt = pt, iterations = iterations, evaluations = as.integer(res$counts[2L]),
       converged = res$converged, criterion = res$criterion, drift = drift,
       certificate = if (!is.null(res$certificate)) as_certificate(res$certificate, p))
}

# The point at the coefficients `beta` and the baseline's `level` at the
# `support` (grid intervals, increasing; the baseline is `level[i]` from the
# end of support interval i to the end of the next): its log-likelihood
# without the constants log N!, and the panels' means.
level_point <- function(sg, beta, support, level) {
  at <- native_segment_point(sg, beta, support, level)
  list(beta = beta, support = support, level = level, loglik = at$loglik, mu = at$mu,
       finite_rates = at$finite_rates, flat = at$flat)
}

# What the covariance routine gives on cells, from the segments
# (native_segment_covariance()): the subjects' scores of beta with every
# cell's covariates centred at the risk-weighted mean of its grid interval
# ("scores"), their average outer product ("S"), and minus the average
# information so centred ("Omega").
segment_covariance <- function(sg, beta, lambda) native_segment_covariance(sg, beta, lambda)

# The support of a fitted baseline (native_fitted_support()): where its
# increments are positive. EM only shrinks the increments that are 0 at the
# maximum, geometrically, so for its fits they are told by their slope
# (relative to the risk at their time), not by their size; and a level no
# panel with events moves leaves it, as without_flat_levels() has it.
fitted_support <- function(sg, beta, lambda) native_fitted_support(sg, beta, lambda)$support

# A level that no panel with events starts or ends at moves only panels
# without events: where the subject of one such panel goes on to another
# (two visits without events in a row), raising the level moves expected
# events from the one to the other, and the likelihood is flat in it. The
# maximum then leaves the split of the baseline's rise between that support
# point and the next undetermined; the point leaves the support, its rise
# going to the next one, so that the fit is one maximum and its information
# is not singular.
without_flat_levels <- function(sg, pt) {
  at <- level_point(sg, pt$beta, pt$support, pt$level)
  if (!any(at$flat)) return(at)
  level_point(sg, pt$beta, pt$support[!at$flat], pt$level[!at$flat])
}

# The subjects' profile-likelihood scores by forward differences
# (native_profile_scores()): each coefficient moved by h in turn, the
# baseline maximised again from the fit's, and the change of every
# subject's log-likelihood over h. With the observed information at the
# fit, in the coefficients and the levels of the baseline.
profile_scores <- function(sg, beta, lambda, h, control) {
  support <- fitted_support(sg, beta, lambda)
  native_profile_scores(sg, beta, support, cumsum(lambda)[support], h, control)
}

# Likelihood: the counts of the panels are Poisson, the baseline's
# parameters its levels at the times where it rises (see above). J is
# the observed information, M the sum of the outer products of the
# subjects' scores. Where a level is fitted only from panels without events
# the observed information can be singular, and the expected one takes its
# place (at the maximum of a common schedule the two agree).
likelihood_pieces <- function(visits, beta, lambda, sg = likelihood_segments(visits)) {
  p <- length(beta)
  support <- fitted_support(sg, beta, lambda)
  m <- length(support)
  too_many_parameters(p + m)
  pt <- list(beta = beta, support = support, level = cumsum(lambda)[support])
  J <- native_segment_derivatives(sg, pt, observed = TRUE)$info
  if (rcond(J) < 1e-10) J <- native_segment_derivatives(sg, pt, observed = FALSE)$info
  column <- c(0L, cumsum(tabulate(support, sg$n_grid)))[-1L]
  column[column == 0L] <- NA_integer_
  list(J = J, M = native_score_products(sg, pt)$M, column = column)
}

# The pieces of the likelihood fit on segments, or on a common schedule,
# where each panel is one grid interval whose increment is a parameter of
# its own (the Poisson GLM of fit_mle_direct()).
likelihood_sandwich_pieces <- function(fit, visits) {
  beta <- fit$coefficients
  sg <- if (is.null(fit$segments)) likelihood_segments(visits, with_x = FALSE) else fit$segments
  if (common_schedule(sg)) {
    x <- standardised_x(visits)
    r <- exp(drop(crossprod(x, beta)))
    grouped_pieces(x, sg$panel_subject, sg$e, sg$count, fit$lambda[sg$e] * r, sg$n_subjects)
  } else {
    support_pieces(segments_of(fit, visits), beta, fit$lambda)
  }
}

# The pieces for the likelihood on segments, whose baseline parameters are
# its levels at the support points (see above), by the native routine
# (native_support_pieces()): a panel's mean moves with the levels where its
# segments end (up) and start (down); the levels are profiled out under the
# expected information, and each subject's block V_i - L_i is solved with a
# ridge of 1e-8 times V_i, which keeps it solvable where a subject alone
# informs a level (its residuals and Dt vanish in that direction) without
# changing the rest.
support_pieces <- function(sg, beta, lambda) {
  support <- fitted_support(sg, beta, lambda)
  res <- native_support_pieces(sg, beta, support, cumsum(lambda)[support])
  list(subject = res$subject, Dt = res$Dt, mu = res$mu, n = sg$n_subjects, K_Dt = res$K_Dt,
       K_e = res$K_e)
}

# Whether every interval between visits is one grid interval and one panel
# (`sg` the segments, with or without their covariates).
common_schedule <- function(sg) sg$single && all(sg$e - sg$b == 1L)

# The subjects' influence on the likelihood fit's coefficients (internal
# scale, a column per subject): their scores with the baseline profiled out
# (segment_covariance()) through the inverse information; their sum of
# outer products is the sandwich without its small-sample correction.
likelihood_influence <- function(fit, visits) {
  sg <- segments_of(fit, visits)
  res <- segment_covariance(sg, fit$coefficients, fit$lambda)
  -solve(res$Omega, t(res$scores)) / sg$n_subjects
}
