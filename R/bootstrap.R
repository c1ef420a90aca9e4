# The subject bootstrap: whole subjects are resampled with replacement, so
# that the dependence between the visits of a subject is kept whatever it is
# (the usual standard error of the panel-count literature, e.g. Wellner &
# Zhang 2007, Ann. Statist.). Each resample is refitted from the visit
# table, starting from the fit to the data.
#
# The resamples are all drawn first, in this R session, so that a seed gives
# the same result on any number of cores: the refits draw no random numbers.

# B refits of resampled subjects. `start` is the fit on the user's scale
# (list(beta, lambda)); gives the variance of the coefficients and the
# replicates, on the user's scale.
subject_bootstrap <- function(visits, method, start, control) {
  B <- control$bootstrap
  N <- visits$n_subjects
  draws <- matrix(sample.int(N, N * B, replace = TRUE), N, B)
  blocks <- subject_blocks(visits)
  # The resampled baselines are kept for the confidence bands unless they
  # would take more memory than the data (many distinct times).
  keep_baseline <- as.double(visits$n_grid) * B <= max(1e6, 4 * length(visits$time))
  one <- function(b) {
    tryCatch({
      resample <- resample_visits(visits, draws[, b], blocks)
      suppressWarnings(refit_resample(resample, visits, method, start, control, keep_baseline))
    }, error = function(e) list(status = "failed", message = conditionMessage(e)))
  }
  progress <- show_progress()
  old <- options(voskam.progress = FALSE)
  on.exit(options(old), add = TRUE)
  results <- run_resamples(B, one, bootstrap_cores(control$cores), progress)
  bootstrap_summary(results, visits, names(start$beta), B)
}

# Where each subject's visits are in the table (sorted by subject).
subject_blocks <- function(visits) {
  start <- which(visits$first)
  list(start = start, size = diff(c(start, length(visits$first) + 1L)))
}

# The visit table of the subjects `take` (with repeats, each copy a subject
# of its own). Centre and scale of the covariates stay those of the data,
# so that the start and the results need no conversion.
resample_visits <- function(visits, take, blocks) {
  size <- blocks$size[take]
  idx <- sequence(size, from = blocks$start[take])
  v <- visits
  for (field in c("row", "first", "time", "value", "x_ok", "x_known", "used", "total",
                  "has_end")) {
    if (!is.null(visits[[field]])) v[[field]] <- visits[[field]][idx]
  }
  v$x <- visits$x[, idx, drop = FALSE]
  v$subject <- rep.int(seq_along(take), size)
  v$n_subjects <- length(take)
  v$missing <- NULL
  if (!visits$on_totals) {
    # A panel of a subject drawn twice is two panels: they are numbered
    # afresh, in order, where the old number or the subject changes.
    old <- visits$panel[idx]
    ok <- !is.na(old)
    po <- old[ok]
    so <- v$subject[ok]
    m <- length(po)
    starts <- c(TRUE, po[-1L] != po[-m] | so[-1L] != so[-m])
    v$panel <- rep.int(NA_integer_, length(idx))
    v$panel[ok] <- cumsum(starts)
    v$panel_count <- visits$panel_count[po[starts]]
    v$panel_subject <- so[starts] - 1L
  }
  v <- place_on_grid(v)
  x <- v$x[, v$used, drop = FALSE]
  dimnames(x) <- NULL
  constant <- if (nrow(x)) apply(x, 1L, function(r) all(r == r[1L])) else logical(0)
  if (any(constant)) {
    stop(sprintf("%s constant in the resample", quote_names(rownames(v$x)[constant], "is", "are")),
         call. = FALSE)
  }
  v$z <- to_internal_x(visits, x)
  v
}

# One refit, by the method of the fit, from its estimates.
refit_resample <- function(v, visits, method, start, control, keep_baseline) {
  est <- estimator(method)
  total <- if (est$on_totals) sum(v$total[v$used]) else sum(v$panel_count)
  if (total == 0) stop("no events in the resample", call. = FALSE)
  # A resample can lose the events of a level; its estimate is then not
  # finite, and must not pass for one.
  check_empty_levels(v)
  fit <- est$refit(v, visits, start, control)
  check_bounded(fit$coefficients, v, est$solution)
  beta <- to_user_beta(visits, as.vector(fit$coefficients))
  if (!all(is.finite(beta))) stop("coefficients not finite", call. = FALSE)
  # The baseline mean (internal scale) at the fit's grid times: unknown
  # before the resample's first time, and after its last time the value
  # there (the fit itself has no visit beyond its own last time either), so
  # that the band at the last times is not made of the few resamples that
  # happen to reach them.
  base <- if (keep_baseline) {
    stats::approx(v$grid, fit$baseline_mean, xout = visits$grid,
                  method = "constant", f = 0, rule = c(1, 2), ties = "ordered")$y
  }
  list(status = if (isTRUE(fit$converged)) "ok" else "not converged", beta = beta,
       baseline = base)
}

# Resamples in rounds, a round per core at a time, with a progress bar
# between rounds when R is interactive (cli shows it only after a couple of
# seconds). Forked workers where the platform has them.
run_resamples <- function(B, one, cores, progress) {
  round_size <- max(1L, 4L * cores)
  rounds <- split(seq_len(B), ceiling(seq_len(B) / round_size))
  bar <- if (progress) {
    cli::cli_progress_bar("Bootstrap resamples", total = B, clear = TRUE,
                          .envir = environment())
  }
  results <- vector("list", B)
  for (r in rounds) {
    results[r] <- if (cores > 1L) {
      parallel::mclapply(r, one, mc.cores = cores, mc.preschedule = TRUE,
                         mc.set.seed = FALSE)
    } else {
      lapply(r, one)
    }
    if (!is.null(bar)) cli::cli_progress_update(set = max(r), id = bar)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  results
}

# One core unless the user asks for more: on a shared server every core
# by default is not ours to take. More than the machine has is capped, and
# said.
bootstrap_cores <- function(cores, available = parallel::detectCores()) {
  asked <- !is.null(cores)
  if (!asked) cores <- getOption("mc.cores", 1L)
  if (!is.numeric(cores) || length(cores) != 1L || is.na(cores) || cores < 1L) cores <- 1L
  cores <- as.integer(cores)
  if (!is.na(available) && cores > available) {
    warning(sprintf(paste0("The bootstrap was asked for %d cores (%s); this machine has %d, ",
                           "and it runs on those."),
                    cores, if (asked) "`cores`" else "getOption(\"mc.cores\")", available),
            call. = FALSE)
    cores <- as.integer(available)
  }
  # Windows has no forked workers.
  if (.Platform$OS.type == "windows") cores <- 1L
  cores
}

# The variance from the resamples that converged; the others are counted,
# and kept as NA rows of the replicates.
bootstrap_summary <- function(results, visits, names, B) {
  p <- length(names)
  status <- vapply(results, function(r) {
    # A worker that died (mclapply gives its error as a value) failed too.
    if (is.list(r) && !is.null(r$status)) r$status else "failed"
  }, character(1))
  ok <- status == "ok"
  coefs <- matrix(NA_real_, B, p, dimnames = list(NULL, names))
  if (any(ok) && p) coefs[ok, ] <- do.call(rbind, lapply(results[ok], `[[`, "beta"))
  baseline <- NULL
  if (any(ok) && !is.null(results[[which(ok)[1L]]]$baseline)) {
    baseline <- matrix(NA_real_, length(visits$grid), B)
    baseline[, ok] <- vapply(results[ok], `[[`, numeric(length(visits$grid)), "baseline")
  }
  failed <- sum(status == "failed")
  unconverged <- sum(status == "not converged")
  if (failed || unconverged) {
    first <- results[status == "failed"]
    why <- if (failed) {
      msg <- if (is.list(first[[1L]])) first[[1L]]$message else as.character(first[[1L]])
      sprintf(" (the first: %s)", msg)
    } else ""
    warning(sprintf(paste0(
      "Of %d bootstrap resamples, %d failed%s and %d did not converge; the variance uses ",
      "the other %d."), B, failed, why, unconverged, sum(ok)), call. = FALSE)
  }
  var <- if (p == 0L) matrix(numeric(0), 0L, 0L) else if (sum(ok) >= 2L) {
    stats::cov(coefs[ok, , drop = FALSE])
  } else {
    warning("Fewer than 2 bootstrap resamples succeeded; the variance is not available.",
            call. = FALSE)
    matrix(NA_real_, p, p)
  }
  dimnames(var) <- list(names, names)
  failure <- if (failed) {
    r <- results[[which(status == "failed")[1L]]]
    if (is.list(r)) r$message else as.character(r)
  }
  # The resamples' baselines stay on the internal scale (at standardised
  # covariates 0), as the bands use them; the name says so.
  list(var = var, coefficients = coefs, internal_baseline = baseline, status = status,
       B = B, converged = sum(ok), failure = failure)
}

# Percentile intervals need resamples in both tails. Of B draws, the range
# covers a new draw with probability (B - 1) / (B + 1), so at level L even
# the range falls short unless B >= (1 + L) / (1 - L): 39 at 95%, 199 at
# 99%. Below 2 usable resamples there is no interval at all (an error);
# below that number the interval is narrower than its level (a warning).
# Gives which resamples are usable.
usable_resamples <- function(boot, conf_level, what) {
  ok <- boot$status == "ok"
  used <- sum(ok)
  if (used < 2L) {
    stop(sprintf("%s need at least 2 usable bootstrap resamples, but %s.", what,
                 resample_account(boot)), call. = FALSE)
  }
  needed <- resamples_for_level(conf_level)
  if (used < needed) {
    warning(sprintf(paste0(
      "Only %d usable bootstrap resamples: %g%% percentile intervals need at least %d ",
      "((1 + level) / (1 - level)) to reach their tails, so these are narrower than their ",
      "level says. Make more resamples (voskam_control(bootstrap = ))."),
      used, 100 * conf_level, needed), call. = FALSE)
  }
  ok
}

resamples_for_level <- function(conf_level) {
  as.integer(ceiling((1 + conf_level) / (1 - conf_level) - 1e-8))
}

# "1 of 3 was usable: 2 failed (the first: ...) and 0 did not converge".
resample_account <- function(boot) {
  failed <- sum(boot$status == "failed")
  unconverged <- sum(boot$status == "not converged")
  why <- if (failed && !is.null(boot$failure)) sprintf(" (the first: %s)", boot$failure) else ""
  sprintf("%d of %d %s usable: %d failed%s and %d did not converge", sum(boot$status == "ok"),
          boot$B, if (sum(boot$status == "ok") == 1L) "was" else "were", failed, why, unconverged)
}

# The bootstrap of a fit, from its estimates on the user's scale.
fit_bootstrap <- function(fit, visits, method, control) {
  subject_bootstrap(visits, method, list(beta = fit$coefficients, lambda = fit$lambda), control)
}
