# Checks of an answer, run around the fit: whether the data can give a
# finite estimate, whether the objective has its top at infinity or is
# flat in some coefficient, and what the visits allow each method to fit.

# What each method needs of the visits, checked before it is fitted.
check_visits <- function(visits, est) {
  summary <- covariate_summary(visits)
  est$check(visits, summary)
  check_empty_levels(visits, summary)
}

# The covariates' summary that the checks read (see
# native_covariate_summary()), over the visits fitted.
covariate_summary <- function(visits) {
  if (nrow(visits$x) == 0L) return(NULL)
  value <- if (visits$on_totals) visits$total else visits$value
  native_covariate_summary(visits$x, visits$used, value, visits$subject)
}

# What the fit has to say once it stands, in this order: the variance's
# warnings (held back until then), the fit's own, a fit that did not
# converge, and a schedule too thin for the estimating equation.
report_answer <- function(fit, visits, est, control, deferred) {
  for (w in deferred) warning(w)
  for (w in fit$warnings) warning(w, call. = FALSE)
  if (!fit$converged) warning(convergence_warning(fit, est, control), call. = FALSE)
  est$report(visits)
}

# Where the visits with an indicator at 1 (a level of a factor, say) have
# no events, or all the events are theirs, the fit has no finite maximum:
# the coefficient runs off to -Inf or +Inf while the fit improves ever less,
# and the standard error that an iteration stopped there would print means
# nothing.
check_empty_levels <- function(visits, summary = covariate_summary(visits)) {
  x <- visits$x
  if (nrow(x) == 0L || (visits$cumulative && !visits$on_totals)) return(invisible())
  used <- visits$used
  value <- if (visits$on_totals) visits$total else visits$value
  for (k in which(summary$binary)) {
    on <- summary$on[k]
    off <- summary$off[k]
    if (on == 0 || off == 0) {
      stop(sprintf(paste0(
        "%s has no finite estimate: %s the events are in the visits where it is %s, so the ",
        "fit improves without end as its coefficient goes to %s. Merge that level with ",
        "another, or drop the term."),
        paste0("`", rownames(x)[k], "`"), if (on == 0) "none of" else "all of",
        if (on == 0) "1" else "1 (none where it is 0)", if (on == 0) "-Inf" else "+Inf"),
        call. = FALSE)
    }
  }
  # The reference level of a factor: where all of its indicators are 0.
  value <- value[used]
  for (term in unique(visits$assign)) {
    cols <- which(visits$assign == term)
    if (length(cols) < 2L || !all(summary$binary[cols])) next
    reference <- colSums(x[cols, used, drop = FALSE]) == 0
    if (any(reference) && sum(value[reference]) == 0) {
      stop(sprintf(paste0(
        "The visits at the reference level of the term of %s have no events, so its ",
        "coefficients have no finite estimates (they go to +Inf). Choose a reference level ",
        "with events (see relevel()), or merge levels."),
        paste0("`", rownames(x)[cols], "`", collapse = ", ")), call. = FALSE)
    }
  }
}

# The same without an indicator to point at: a relative rate above e^30
# between two fitted visits is no estimate but a maximum at infinity that
# the iteration gave up on. `what` has no maximum (an estimator's
# `solution`).
check_bounded <- function(beta, visits, what) {
  if (!length(beta) || !all(is.finite(beta))) return(invisible())
  eta <- drop(crossprod(visits$z, beta))
  if (diff(range(eta)) <= 30) return(invisible())
  big <- rownames(visits$x)[abs(beta) * sqrt(visits$z_var) >= 0.5 * max(abs(beta) * sqrt(visits$z_var))]
  stop(sprintf(paste0(
    "The %s has no maximum at finite coefficients: it keeps rising as %s without bound ",
    "(the fitted rates of two visits differ by more than e^30). Look for a covariate ",
    "value or combination whose visits have no events."),
    what, quote_names(big, "grows", "grow")), call. = FALSE)
}

# Stops where the `objective` rises all the way along one of the
# `directions` (columns; either way with `both_ways`) from `beta` out to
# where the fitted rates of two visits differ by e^32: check_bounded()
# takes rates e^30 apart for a maximum at infinity already (with `reach`,
# only so far on). Along a direction that the baseline absorbs it stays
# flat, and nothing is said. `what` is the objective (an estimator's
# `name`).
check_rising <- function(visits, objective, beta, directions, what, both_ways = FALSE,
                         reach = 32, through = FALSE) {
  base <- objective(beta)
  if (!is.finite(base)) return(invisible())
  tol <- 1e-8 * (abs(base) + 1)
  for (k in seq_len(ncol(directions))) {
    spread <- diff(range(crossprod(visits$z, directions[, k])))
    if (!(spread > 0)) next
    d <- directions[, k] / spread
    # `through` a point (the direction from `beta` to it), the point and
    # a little beyond it are on the path too: a finite maximum there falls
    # past it.
    steps <- c(0.5, 1, 2, 8, 32)
    steps <- steps[steps <= reach]
    if (through) steps <- sort(unique(c(steps[steps < spread], spread + c(0, 0.5, 2))))
    for (sign in if (both_ways) c(1, -1) else 1) {
      path <- c(base, vapply(steps, function(t) objective(beta + sign * t * d), 0))
      if (all(is.finite(path)) && all(diff(path) > -tol) && path[length(path)] > base + tol) {
        size <- abs(d) * sqrt(visits$z_var)
        big <- rownames(visits$x)[size >= 0.25 * max(size)]
        stop(sprintf(paste0(
          "The %s has no maximum at finite coefficients: it keeps rising as %s without ",
          "bound (%s). Look for a covariate value or combination whose visits have no events, ",
          "or for a covariate that follows the visit times."),
          what,
          quote_names(big, "grows", "grow"),
          if (through) {
            "it rises all the way from zero coefficients to the fit's, and on beyond them"
          } else if (reach >= 32) {
            "it rises all the way to where the fitted rates of two visits differ by e^32"
          } else {
            "the fit crept that way, ever more slowly, and it still rises beyond where the fit stopped"
          }), call. = FALSE)
      }
    }
  }
  invisible()
}

# The estimating equation compares the covariates of the subjects seen at
# each visit time; a time with one visit tells it nothing. Where no time
# is shared (`nobody`), or where the equation is singular and most visits
# are alone at their time, that is the reason to give, not the covariates.
# A fit that stands on few shared times is warned of (`few`).
check_shared_times <- function(visits, nobody = FALSE, few = FALSE) {
  if (nrow(visits$x) == 0L) return(invisible())
  pos <- visits$pos[visits$used]
  shared <- tabulate(pos, visits$n_grid)[pos] >= 2L
  if (few) {
    if (any(shared) && mean(shared) < 0.5) {
      warning(sprintf(paste0(
        "Only %d of the %d visits fitted share their time with another visit; method = ",
        "\"mean\" rests on those alone. method = \"pseudo\" or \"mle\" use them all."),
        sum(shared), length(shared)), call. = FALSE)
    }
    return(invisible())
  }
  if (if (nobody) !any(shared) else mean(shared) < 0.5) {
    stop(sprintf(paste0(
      "method = \"mean\" compares the covariates of the subjects seen at each visit time, ",
      "but only %d of the %d visits fitted share their time with another visit, too few for ",
      "its estimating equation to be determined. Use method = \"pseudo\" or \"mle\", which ",
      "pool the information across visit times."), sum(shared), length(shared)), call. = FALSE)
  }
}

# Minus the average information at zero coefficients, where no fit is
# needed, from the routine of the estimating equation with `weight` on
# each cell, and the total weight (an estimator's information_at_zero).
information_on_cells <- function(cells, weight) {
  Omega <- native_mean_fit(cells, weight, numeric(nrow(cells$X)), 0, 1e-8)$Omega
  list(Omega = Omega, weight = sum(weight))
}

# The likelihood treats every count as Poisson; glm() warns in the same way.
check_whole_counts <- function(visits) {
  if (visits$whole_counts) return(invisible())
  count <- visits$value
  odd <- which(!is.na(count) & count != round(count))
  if (length(odd)) {
    warning(sprintf(paste0(
      "%s %s not whole numbers (the first: %s); the likelihood fit treats them as Poisson ",
      "counts all the same. method = \"mean\" makes no Poisson assumption."),
      n_visits(length(odd)), if (length(odd) == 1L) "has a count that is" else "have counts that are",
      format(count[odd[1L]])), call. = FALSE)
  }
}

# The estimating equation models the running total at a visit with that
# visit's covariates alone.
check_fixed_covariates <- function(visits, method, summary = covariate_summary(visits)) {
  if (nrow(visits$x) == 0L) return(invisible())
  # Each visit fitted against the one before it, where both are of one
  # subject.
  varying <- summary$varying
  if (any(varying)) {
    warning(sprintf(paste0(
      "%s within subjects. method = \"%s\" models the running total at each visit with ",
      "that visit's covariates, as if they had held since time 0; method = \"mle\" gives ",
      "each interval its own covariates."),
      quote_names(rownames(visits$x)[varying], "changes", "change"), method), call. = FALSE)
  }
}

# After a fit, whether it has an answer at all: a maximum at infinity, or
# coefficients the data do not determine, stop with the terms and the
# reason, whatever the algorithm and however many iterations it was given.
# Gives the fit, its certificate updated where a direction without
# information turned out to be a strict maximum after all.
check_answer <- function(fit, visits, est, control) {
  check_bounded(fit$coefficients, visits, est$solution)
  if (!fit$converged && !is.null(fit$drift)) {
    # An iteration that drifts on because the top is at infinity is no
    # iteration that more steps would end.
    # Far out the rise left is small and the baseline's levels hard to
    # resolve, so the rise is looked for over a short way on: a fit that
    # stalls before a finite maximum stops where the likelihood falls.
    check_rising(visits, est$profile(visits, fit, control),
                 fit$coefficients, cbind(fit$drift), est$name, reach = 2)
  }
  certificate <- fit$certificate
  tied <- fit$tied_directions
  faint <- !is.null(certificate) && certificate$definite && length(certificate$faint) > 0L
  if (is.null(tied) && (is.null(certificate) || (certificate$definite && !faint))) return(fit)
  directions <- if (!is.null(tied)) tied else if (!certificate$definite) {
    certificate$directions
  } else {
    certificate$faint
  }
  if (!est$has_objective) {
    if (faint && is.null(tied)) return(fit)
    # No objective to follow: the equation is singular in these directions.
    check_shared_times(visits)
    stop_undetermined(visits, directions, est)
  }
  objective <- est$profile(visits, fit, control)
  # A direction without information, or with so little that the fit may
  # have crept far out toward a maximum at infinity until the rise left
  # was lost in rounding: rising from the fit, or from zero all the way
  # past it, first along the way to the fit, tells.
  zero <- numeric(length(fit$coefficients))
  check_rising(visits, objective, zero, cbind(fit$coefficients), est$name, through = TRUE)
  for (from in list(fit$coefficients, zero)) {
    check_rising(visits, objective, from, directions, est$name, both_ways = TRUE)
  }
  if (is.null(tied) && certificate$definite) return(fit)
  # Starts that reached the same height at other coefficients are proof
  # enough of a flat top.
  if (!is.null(tied)) stop_undetermined(visits, directions, est)
  shape <- shape_along(visits, objective, fit$coefficients, directions, certificate$tolerance)
  if (shape == "flat") stop_undetermined(visits, directions, est)
  if (shape == "peak") {
    # Falling at once either way: a strict maximum at a corner of the
    # baseline's constraints, whose information only looked singular.
    certificate$definite <- TRUE
    certificate$failed <- setdiff(certificate$failed, "information")
    certificate$holds <- !length(certificate$failed)
    fit$certificate <- certificate
    fit$converged <- certificate$holds
  }
  fit
}

# How the `objective` behaves along each of the `directions` from `beta`,
# over a step that moves the fitted rates by a thousandth (and, with one
# coefficient, a hundredth and a tenth): "rising" where it rises either way
# (the point is no maximum), "flat" where it stays within `tol` of its
# value on one side over each step (the coefficients are not determined
# there), "peak" where it falls by more than `tol` either way.
shape_along <- function(visits, objective, beta, directions, tol) {
  base <- objective(beta)
  shape <- "peak"
  for (k in seq_len(ncol(directions))) {
    spread <- diff(range(crossprod(visits$z, directions[, k])))
    if (!(spread > 0)) return("flat")
    # With one coefficient, flat only where it stays so over steps that
    # move the rates by a hundredth and a tenth as well: a weak curvature
    # (almost no information left beside the baseline) falls by less than
    # `tol` over the first step alone. With more, a longer step along a
    # direction that is flat only near the point picks up the curvature of
    # the others, so the first step decides.
    flat <- TRUE
    for (size in if (length(beta) == 1L) c(1e-3, 1e-2, 1e-1) else 1e-3) {
      d <- size * directions[, k] / spread
      side <- vapply(c(1, -1), function(sign) objective(beta + sign * d), 0)
      if (any(side > base + tol, na.rm = TRUE)) return("rising")
      if (!any(side >= base - tol, na.rm = TRUE)) {
        flat <- FALSE
        break
      }
    }
    if (flat) shape <- "flat"
  }
  shape
}

# The directions among those of the information `info` (eigenvectors, on
# the internal scale) along which the `objective` does not fall from
# `beta`, either way, over a step that moves the fitted rates by a
# thousandth: flat to rounding, where a regular maximum falls by its
# curvature and the edge of a flat top by a kink on its other side.
flat_directions <- function(visits, objective, beta, info, base) {
  e <- eigen((info + t(info)) / 2, symmetric = TRUE)$vectors
  tol <- 1e-10 * (abs(base) + 1)
  flat <- vapply(seq_len(ncol(e)), function(k) {
    spread <- diff(range(crossprod(visits$z, e[, k])))
    if (!(spread > 0)) return(TRUE)
    d <- 1e-3 * e[, k] / spread
    side <- vapply(c(1, -1), function(sign) objective(beta + sign * d), 0)
    any(side >= base - tol, na.rm = TRUE)
  }, logical(1))
  e[, flat, drop = FALSE]
}

stop_undetermined <- function(visits, directions, est) {
  size <- abs(directions) * sqrt(visits$z_var)
  lost <- rownames(visits$x)[apply(size, 1L, max) >= 0.1 * max(size)]
  stop(sprintf(paste0(
    "%s cannot be estimated from these visits: the %s is %s over a range of %s, the ",
    "baseline taking up the difference. That happens where %s does not vary among the ",
    "subjects seen at each visit time (a function of the visit time, say), or where too few ",
    "subjects share visit times for the baseline to be told apart from %s. Drop %s from ",
    "the formula."),
    paste0("`", lost, "`", collapse = ", "), est$name,
    if (est$has_objective) "as high" else "solved equally well",
    if (length(lost) == 1L) "its values" else "their values",
    if (length(lost) == 1L) "it" else "their combination",
    if (length(lost) == 1L) "it" else "them", if (length(lost) == 1L) "it" else "them"),
    call. = FALSE)
}

# The likelihood sees the baseline only through its rise over each interval
# between visits fitted: over a stretch of the grid that no such interval
# covers (every count there unknown, or left out by `subset`), the rise is
# not determined, and neither is the mean function from its end on. The
# time from which it is unknown (Inf where it is known throughout), with a
# warning; the coefficients do not depend on it.
undetermined_from <- function(visits) {
  if (visits$on_totals) return(Inf)
  used <- visits$used
  b <- if (all(used)) visits$prev_pos else visits$prev_pos[used]
  e <- if (all(used)) visits$pos else visits$pos[used]
  K <- visits$n_grid
  # Grid interval k runs from grid time k - 1 (time 0 for k = 1) to k.
  cover <- cumsum(tabulate(b + 1L, K + 1L) - tabulate(e + 1L, K + 1L))[seq_len(K)]
  open <- which(cover == 0L)
  if (!length(open)) return(Inf)
  k <- open[1L]
  from <- if (k == 1L) 0 else visits$grid[k - 1L]
  warning(sprintf(paste0(
    "No interval between visits fitted covers the time from %s to %s (every count there is ",
    "unknown, or left out): the baseline mean function is not determined from time %s on, ",
    "and is NA there. The coefficients do not depend on it."),
    format(from), format(visits$grid[k]), format(visits$grid[k])), call. = FALSE)
  visits$grid[k]
}
