# Pointwise confidence intervals for the mean function
# Lambda(t) exp(x'beta) of a covariate pattern.
#
# Without a bootstrap they come by the delta method from the joint sandwich
# variance of the coefficients and the baseline: the baseline at the grid
# times is treated as a finite set of parameters, one per distinct visit
# time (per pooled block of an isotonic baseline), and the per-subject
# estimating functions of all of them give the sandwich, as for the
# coefficients alone. Baseline steps estimated as 0 lie on the boundary and
# are held fixed, and so is a level of 0 of an isotonic baseline, where
# nobody seen up to then has had an event. Where subjects share a few visit
# times that is the usual large-sample theory; where every time is distinct the baseline converges
# more slowly (Wellner & Zhang 2007, Ann. Statist.) and the band is a rough
# guide, the bootstrap's percentile band a better one. Intervals are formed
# on the log scale, so that they stay positive. Each estimator gives the
# pieces of its joint variance (its record's band_pieces: likelihood_pieces()
# in segments.R, totals_pieces() in totals.R).

# How a delta-method band is made, as the plot and the results say: the
# small-sample correction of the coefficients' sandwich has no counterpart
# for the baseline's parameters.
delta_band <- "delta method, sandwich variance without small-sample correction"

# Intervals of the mean function of the patterns `z` (internal scale, a row
# per pattern) at `time` (one per row). Gives a matrix fit/lwr/upr with the
# kind of band as attribute "band".
mean_interval <- function(object, z, time, conf_level) {
  check_level(conf_level)
  v <- object$visits
  beta <- object$internal$beta
  risk <- if (length(beta)) exp(drop(z %*% beta)) else rep.int(1, nrow(z))
  beyond <- is.na(time) | time > v$grid[length(v$grid)] | time >= unknown_from(object)
  k <- findInterval(time, v$grid)
  k[beyond] <- 0L
  base <- c(0, internal_baseline(object))[k + 1L]
  fit <- base * risk
  fit[beyond] <- NA_real_
  boot <- object$bootstrap
  if (!is.null(boot$internal_baseline)) {
    bd <- bootstrap_draws(object, z, conf_level)
    draws <- bd$baseline[k + 1L, , drop = FALSE] * bd$risk
    lim <- percentile_limits(draws, conf_level)
    # A resample has no baseline before its own first visit time: where
    # fewer than 2 resamples reach a time, there is no band there.
    reached <- rowSums(!is.na(draws))
    short <- reached < 2L & !beyond
    if (any(short)) {
      lim[short, ] <- NA_real_
      warning(sprintf(paste0(
        "The bootstrap band is NA at %d time%s (the first %s) that fewer than 2 of the %d ",
        "usable resamples reach: no resample has a baseline before its own first visit."),
        length(unique(time[short])), if (length(unique(time[short])) == 1L) "" else "s",
        format(min(time[short])), bd$n), call. = FALSE)
    }
    kind <- sprintf("bootstrap percentile (%d resamples)", bd$n)
  } else {
    require_variance(object, "Confidence bands")
    jv <- joint_variance(object)
    # Var of the mean at grid time k: the delta method with gradient
    # (Lambda_k z, g_k) exp(z'beta), g_k the gradient of Lambda_k in the
    # baseline parameters: 1 in the parameter that is Lambda_k, if any.
    p <- length(beta)
    col <- jv$column[pmax(k, 1L)]
    col[k == 0L] <- NA_integer_
    has <- !is.na(col)
    b <- seq_len(p)
    l <- p + col[has]
    var <- numeric(length(k))
    var[has] <- jv$var[l]
    if (p) {
      cross <- matrix(0, length(k), p)
      cross[has, ] <- jv$cross[l, , drop = FALSE]
      Vb <- jv$cross[b, , drop = FALSE]
      var <- var + base^2 * rowSums((z %*% ((Vb + t(Vb)) / 2)) * z) +
        2 * base * rowSums(cross * z)
    }
    lim <- log_limits(fit, sqrt(pmax(var, 0)) / base, conf_level)
    lim[base <= 0, ] <- 0
    kind <- delta_kind(boot)
  }
  lim[beyond, ] <- NA_real_
  structure(cbind(fit = fit, lwr = lim[, 1L], upr = lim[, 2L]), band = kind)
}

# The relative rates of the patterns `z` (internal scale) under each
# usable resample's coefficients, a column each, and the resamples'
# baselines at the grid times, with a row of 0 for time 0 first.
bootstrap_draws <- function(object, z, conf_level) {
  if (!estimator(object$method)$percentile) {
    warn_percentile("Percentile bands", paste0(
      "The delta-method bands of the fit without a bootstrap (variance = \"sandwich\") ",
      "do not rest on the resamples' tails."))
  }
  boot <- object$bootstrap
  ok <- usable_resamples(boot, conf_level, "Bootstrap confidence bands")
  bb <- t(to_internal_beta(object$visits, t(boot$coefficients[ok, , drop = FALSE])))
  list(risk = if (ncol(bb)) exp(z %*% t(bb)) else matrix(1, nrow(z), sum(ok)),
       baseline = rbind(0, boot$internal_baseline[, ok, drop = FALSE]), n = sum(ok))
}

# Percentile intervals of an estimator whose resamples are heavy-tailed
# (see estimator()) cover less than their level: said wherever they are
# given, with what holds it instead.
warn_percentile <- function(what, instead) {
  warning(sprintf(paste0(
    "%s of the frailty method's bootstrap cover less than their level: each subject's total ",
    "over the fitted shape is heavy-tailed, and so are the resampled estimates. %s"),
    what, instead), call. = FALSE)
}

# Percentile limits of each row of `draws`.
percentile_limits <- function(draws, conf_level) {
  a <- (1 - conf_level) / 2
  t(apply(draws, 1L, stats::quantile, probs = c(a, 1 - a), na.rm = TRUE, names = FALSE))
}

# Limits formed on the log scale, so that they stay positive.
log_limits <- function(fit, se_log, conf_level) {
  q <- stats::qnorm(1 - (1 - conf_level) / 2)
  cbind(fit * exp(-q * se_log), fit * exp(q * se_log))
}

delta_kind <- function(boot) {
  if (is.null(boot)) delta_band else
    paste(delta_band, "(the bootstrap kept no baselines: too many visit times)")
}

check_level <- function(level, name = "level") {
  if (!is.numeric(level) || length(level) != 1L || !isTRUE(level > 0 && level < 1)) {
    stop(sprintf("`%s` must be a single number between 0 and 1.", name), call. = FALSE)
  }
}

# The parts of the joint sandwich variance V = J^-1 M J^-T of the
# coefficients and the baseline parameters (internal scale) that a band
# takes: the variance of each parameter (`var`) and its covariance with the
# coefficients (`cross`, a row per parameter, the coefficients first), and
# the baseline parameter that is the baseline at each grid time (NA where
# it is held fixed). With Y = J^-1 and X = Y M, var = rowSums(X * Y) and
# cross = X Y[b, ]': two products of the size of J, where forming V takes
# three.
joint_variance <- function(object, factors = FALSE) {
  # The parts alone are kept (their size is that of the parameters, where
  # the factors are of its square).
  if (!factors) return(cached(object, "joint_variance", function() joint_parts(object)))
  joint_parts(object, factors = TRUE)
}

joint_parts <- function(object, factors = FALSE) {
  v <- object$visits
  beta <- object$internal$beta
  pieces <- estimator(object$method)$band_pieces(object)
  # An estimator may give the parts themselves (the frailty method's, from
  # its few parameters).
  if (!is.null(pieces$var)) {
    if (factors) return(c(pieces$factors(), list(column = pieces$column)))
    return(pieces[c("var", "cross", "column")])
  }
  J <- pieces$J
  singular <- function(e) {
    stop("The joint variance of the coefficients and the baseline is singular, so the ",
         "delta-method band is not available; a bootstrap fit (variance = \"bootstrap\") gives ",
         "one.", call. = FALSE)
  }
  # The likelihood's information is symmetric and, at a maximum, positive
  # definite: its inverse from the Cholesky factor.
  Y <- tryCatch(if (isSymmetric(J)) {
    tryCatch(chol2inv(chol(J)), error = function(e) solve(J))
  } else {
    solve(J)
  }, error = singular)
  X <- Y %*% pieces$M
  # The variance of any combination g of the parameters is then
  # sum((g'X) * (g'Y)).
  if (factors) return(list(X = X, Y = Y, column = pieces$column))
  b <- seq_len(length(beta))
  list(var = rowSums(X * Y), cross = X %*% t(Y[b, , drop = FALSE]), column = pieces$column)
}

# The mean function of subjects whose covariates change over time: at each
# row, the expected number of events by its time, each interval since the
# subject's previous row taking the covariates of the row that ends it (as
# in the fit). Rows `z` (internal scale) are sorted by subject and time,
# `first` marks each subject's first row; with `conf_level`, pointwise intervals
# as mean_interval() gives them, the delta method on the whole sum.
path_interval <- function(object, z, time, first, conf_level = NULL) {
  v <- object$visits
  beta <- object$internal$beta
  n <- length(time)
  previous <- c(0, time[-n])
  previous[first] <- 0
  risk <- if (length(beta)) exp(drop(z %*% beta)) else rep.int(1, n)
  beyond <- time > v$grid[length(v$grid)] | time >= unknown_from(object)
  k1 <- findInterval(time, v$grid)
  k0 <- findInterval(previous, v$grid)
  k1[beyond] <- 0L
  B <- c(0, internal_baseline(object))
  fit <- subject_cumsum(risk * (B[k1 + 1L] - B[k0 + 1L]), first)
  # Once a subject's time passes the last grid time, the rest is unknown.
  fit[subject_cumsum(as.numeric(beyond), first) > 0] <- NA_real_
  if (is.null(conf_level)) return(fit)
  check_level(conf_level)
  unknown <- is.na(fit)
  boot <- object$bootstrap
  if (!is.null(boot$internal_baseline)) {
    bd <- bootstrap_draws(object, z, conf_level)
    steps <- bd$risk * (bd$baseline[k1 + 1L, , drop = FALSE] - bd$baseline[k0 + 1L, , drop = FALSE])
    draws <- matrix(apply(steps, 2L, subject_cumsum, first = first), nrow = n)
    lim <- percentile_limits(draws, conf_level)
    kind <- sprintf("bootstrap percentile (%d resamples)", bd$n)
  } else {
    require_variance(object, "Confidence bands")
    jv <- joint_variance(object, factors = TRUE)
    p <- length(beta)
    q <- nrow(jv$Y)
    # The gradient of each row's sum: in the coefficients, the sum of each
    # interval's mean times its covariates; in the baseline parameters, each
    # interval's relative rate at the parameter that is the baseline at its
    # end, less at its start.
    step <- function(k, sign) {
      col <- jv$column[pmax(k, 1L)]
      col[k == 0L] <- NA_integer_
      g <- matrix(0, n, q - p)
      on <- which(!is.na(col))
      g[cbind(on, col[on])] <- sign * risk[on]
      g
    }
    G <- cbind(if (p) z * (risk * (B[k1 + 1L] - B[k0 + 1L])), step(k1, 1) + step(k0, -1))
    G[is.na(G)] <- 0
    G <- apply(G, 2L, subject_cumsum, first = first)
    G <- matrix(G, nrow = n)
    var <- rowSums((G %*% jv$X) * (G %*% jv$Y))
    lim <- log_limits(fit, sqrt(pmax(var, 0)) / fit, conf_level)
    lim[!unknown & fit <= 0, ] <- 0
    kind <- delta_kind(boot)
  }
  lim[unknown, ] <- NA_real_
  structure(cbind(fit = fit, lwr = lim[, 1L], upr = lim[, 2L]), band = kind)
}
