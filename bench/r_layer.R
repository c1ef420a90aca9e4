# How much of a user-level fit is the R layer: voskam() against gnm on a
# design where both fit the same model, and the CPU time of each fit split
# into the native routines and the R code around them, by stage.
#
# Design: one schedule of visits at times 1..10 for every subject, who drops
# out after each visit with probability 0.1 (about 6.5 visits per subject).
# Every panel interval is then one grid interval, so the likelihood is a
# Poisson GLM with a baseline level per visit time (gnm with eliminate), and
# with covariates fixed within subject the estimating equation is the
# Poisson score of the running totals on the same terms.
source(file.path(Sys.getenv("VOSKAM_BENCH_DIR", "bench"), "common.R"))
suppressPackageStartupMessages(library(gnm))

cat("== R layer: common schedule with drop-out, voskam against gnm\n")
api <- interface_fit()
if (is.null(api)) {
  cat("  no user-level fitting function in this build: skipped\n")
  quit(save = "no")
}
ns <- asNamespace("voskam")
xn <- paste0("x", 1:5)
n_times <- 10L
drop_out <- 0.1

# x1 binary, x2 and x3 normal, fixed per subject; x4 and x5 normal, drawn at
# every visit, or per subject with `fixed` (the data of the mean fit).
sim_schedule <- function(n_subjects, fixed = FALSE, seed = 1) {
  set.seed(seed)
  N <- n_subjects
  k <- pmin(n_times, 1L + stats::rgeom(N, drop_out))
  id <- rep.int(seq_len(N), k)
  time <- sequence(k)
  n <- length(id)
  per_visit <- function() if (fixed) stats::rnorm(N)[id] else stats::rnorm(n)
  x <- cbind(as.double(stats::runif(N) < 0.5)[id], stats::rnorm(N)[id],
             stats::rnorm(N)[id], per_visit(), per_visit())
  colnames(x) <- xn
  lambda <- 0.1 * (1 + 0.5 * sin(2 * pi * seq_len(n_times) / n_times))
  count <- stats::rpois(n, lambda[time] * exp(drop(x %*% beta_true)))
  cs <- cumsum(count)
  last <- cumsum(k)
  data.frame(id = id, time = time, count = count,
             cum = cs - rep.int(c(0, cs[last[-N]]), k), x)
}

# The chain voskam() runs, in order. Each is timed where the package calls
# it, so the figures are those of the real fit, not of a re-enactment.
stages <- c("panel_frame", "visit_table", "check_visits", "check_whole_counts",
            "check_fixed_covariates", "mle_start", "mean_cells",
            "likelihood_cells", "fit_mle", "fit_mean", "check_answer", "panel_variance",
            "on_user_scale", "new_voskam")
stages <- stages[vapply(stages, exists, NA, envir = ns, inherits = FALSE)]
split_ok <- exists("call_native", envir = ns, inherits = FALSE)

# CPU seconds spent in each wrapped function, less the wrapped functions it
# calls; every native routine goes through call_native() and is booked
# under its own name. bench_time() reads the same clock as measure(), at
# ns resolution (proc.time() in a trace() tracer reads to 1 ms); a wrapper
# costs about 40 us per call, about ten calls per fit.
prof <- new.env()
prof_reset <- function() {
  prof$self <- numeric(0)
  prof$child <- numeric(0)
}
book <- function(key, f) {
  force(key)
  force(f)
  function(...) {
    prof$child <- c(prof$child, 0)
    t <- bench::bench_time(value <- f(...))
    spent <- as.numeric(t[["process"]])
    k <- length(prof$child)
    self <- spent - prof$child[k]
    prof$child <- prof$child[-k]
    if (k > 1L) prof$child[k - 1L] <- prof$child[k - 1L] + spent
    old <- prof$self[key]
    prof$self[key] <- if (is.na(old)) self else old + self
    value
  }
}
swap <- function(name, value) {
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  lockBinding(name, ns)
}
originals <- mget(c(if (split_ok) "call_native", stages), envir = ns)
instrument <- function() {
  for (s in stages) swap(s, book(s, originals[[s]]))
  if (split_ok) {
    native <- originals[["call_native"]]
    swap("call_native", function(routine, ...) {
      key <- paste0("native ", sub("^_voskam_(.*)_cpp$", "\\1", routine$name))
      book(key, native)(routine, ...)
    })
  }
}
restore <- function() for (s in names(originals)) swap(s, originals[[s]])

# measure() for the instrumented fit, with the booked times of the
# repetition whose total is the median (odd counts of repetitions): medians
# taken part by part would not add up to the whole on a noisy machine. The
# comparison with gnm uses the same figure; the wrappers cost well under
# 1 ms of a fit.
measure_split <- function(fit, budget, min_reps, max_reps) {
  instrument()
  on.exit(restore())
  total <- numeric(0)
  booked <- list()
  value <- NULL
  while (length(total) < max_reps &&
         (length(total) < min_reps || sum(total) < budget)) {
    gc(verbose = FALSE)
    prof_reset()
    t <- bench::bench_time(value <- fit())
    total <- c(total, as.numeric(t[["process"]]))
    booked[[length(booked) + 1L]] <- prof$self
  }
  keys <- unique(unlist(lapply(booked, names)))
  by_key <- vapply(booked, function(b) {
    v <- b[keys]
    v[is.na(v)] <- 0
    v
  }, numeric(length(keys)))
  by_key <- matrix(by_key, nrow = length(keys), dimnames = list(keys, NULL))
  native <- colSums(by_key[grepl("^native ", keys), , drop = FALSE])
  mid <- order(total)[ceiling(length(total) / 2)]
  list(time = total[mid], reps = length(total), value = value,
       native = native[mid], r_layer = total[mid] - native[mid],
       stage = stats::setNames(by_key[, mid], keys), other = total[mid] - sum(by_key[, mid]))
}

stage_note <- function(m) {
  s <- m$stage
  r <- s[!grepl("^native ", names(s))]
  nat <- s[grepl("^native ", names(s))]
  fmt <- function(v) paste(sprintf("%s %.3f", names(v), v), collapse = ", ")
  sprintf("R layer by stage (s): %s, rest of voskam() %.3f; native: %s",
          fmt(r[order(match(names(r), stages))]), m$other,
          fmt(stats::setNames(nat, sub("^native ", "", names(nat)))))
}

print_stages <- function(label, m) {
  cat(sprintf("  %s: CPU by stage, less the stages it calls (the median of %d fits; s, share)\n",
              label, m$reps))
  s <- m$stage
  native <- grepl("^native ", names(s))
  r <- s[!native]
  s <- c(r[order(match(names(r), stages))], "rest of voskam()" = m$other,
         "= R layer" = m$r_layer, s[native], "= native" = m$native,
         "whole fit" = m$time)
  for (k in names(s)) {
    cat(sprintf("    %-24s %8.3f %6.1f%%\n", k, s[[k]], 100 * s[[k]] / m$time))
  }
}

# One voskam fit against gnm on the same model: the ratio, the agreement of
# the coefficients (gnm's default tolerance leaves them about 5e-9 from the
# optimum, so a tight gnm, untimed, tells whose error a difference is), and
# the split into native and R-layer time.
compare_fit <- function(data, method, peer_formula, size, reps_v, reps_g, peer, target, what) {
  v <- measure_split(function() api$fit(data, method), budget = 0,
                     min_reps = reps_v, max_reps = reps_v)
  peer_fit <- function(...) {
    gnm(peer_formula, eliminate = factor(time), family = poisson, data = data,
        verbose = FALSE, ...)
  }
  g <- measure(peer_fit(), budget = 0, min_reps = reps_g, max_reps = reps_g)
  g_tight <- peer_fit(tolerance = 1e-12)
  b <- coef(v$value)[xn]
  diff_g <- max(abs(b - coef(g$value)[xn]))
  diff_tight <- max(abs(b - coef(g_tight)[xn]))
  ratio <- g$time / v$time
  record("R layer", sprintf("voskam(%s) vs gnm", method), size, v$time, peer, g$time, ratio,
         target = sprintf(">= %gx faster", target), status = status_of(ratio >= target),
         note = sprintf(paste0("%d visits, %s; max |beta - beta_gnm| = %.1e ",
                               "(gnm at tolerance 1e-12: %.1e; %s 1e-8); %d/%d reps; ",
                               "ratio = gnm / voskam"),
                        nrow(data), what, diff_g, diff_tight,
                        if (min(diff_g, diff_tight) <= 1e-8) "within" else "NOT within",
                        v$reps, g$reps))
  print_stages(method, v)
  if (split_ok) {
    ratio <- v$r_layer / v$native
    record("R layer", sprintf("%s: R layer / native", method), size, v$r_layer,
           "native .Call time", v$native, ratio, target = "< 1",
           status = status_of(ratio < 1), note = stage_note(v))
  }
  invisible(v)
}

sizes <- c(1e5, 1e6)
rprof_file <- file.path(bench_out, "r_layer_rprof.txt")
unlink(rprof_file)

for (n in sizes) {
  big <- n >= 1e6
  size <- fmt_size(n)
  n_subjects <- round(n * 0.15)
  # At 1e6 a voskam fit takes seconds and a gnm fit 3-4 s: fewer
  # repetitions there, more in --full.
  reps_v <- if (big) (if (bench_full) 9 else 5) else 9
  reps_g <- if (big) (if (bench_full) 5 else 3) else 5

  d <- sim_schedule(n_subjects, seed = 1)
  cat(sprintf("  %s: %d subjects, %d visits (%.2f per subject), %d visit times\n",
              size, n_subjects, nrow(d), nrow(d) / n_subjects, n_times))

  # Likelihood fit, default settings (sandwich variance), against gnm on
  # the visits; the estimating equation, on the variant with every
  # covariate fixed within subject, against gnm on the running totals.
  df <- sim_schedule(n_subjects, fixed = TRUE, seed = 2)
  compare_fit(d, "mle", count ~ x1 + x2 + x3 + x4 + x5, size, reps_v, reps_g,
              peer = "gnm eliminate, same visits", target = 3,
              what = "sandwich variance")
  compare_fit(df, "mean", cum ~ x1 + x2 + x3 + x4 + x5, size, reps_v, reps_g,
              peer = "gnm eliminate, running totals", target = 6,
              what = "covariates fixed within subject")

  # Function by function, at the largest size only: Rprof's self time of
  # one fit of each kind, to the log and r_layer_rprof.txt.
  if (n == max(sizes)) {
    for (method in c("mle", "mean")) {
      data <- if (method == "mle") d else df
      tmp <- tempfile()
      gc(verbose = FALSE)
      Rprof(tmp, interval = 0.005)
      api$fit(data, method)
      Rprof(NULL)
      sp <- summaryRprof(tmp)
      unlink(tmp)
      out <- c(sprintf("Rprof, voskam(method = \"%s\") at %s, self time (the .Call time shows as doTryCatch):",
                       method, size),
               utils::capture.output(print(utils::head(sp$by.self, 15))), "")
      cat(paste0("  ", out), sep = "\n")
      # The file adds total time, which shows what visit_table() spends in.
      cat(out, "Total time:",
          utils::capture.output(print(utils::head(sp$by.total, 40))), "",
          sep = "\n", file = rprof_file, append = TRUE)
    }
  }
  rm(d, df)
  gc(verbose = FALSE)
}
