# Simulation study of the coefficients of every method and variance: bias,
# empirical SD, mean standard error, coverage of 95% Wald intervals (each
# with its Monte Carlo standard error), fits that failed or warned, and the
# median time of a fit, per coefficient; and the sandwich with its
# small-sample correction (the default) beside the uncorrected one.
#
#   Rscript bench/study.R                    quick: 100 replicates per design
#   Rscript bench/study.R --full             500 replicates per design, plus
#                                            the subject bootstrap at n = 100
#   Rscript bench/study.R --out DIR          write to DIR (default bench/out)
#   Rscript bench/study.R --reps N --cores N --boot-reps N --boot-B N
#
# On one core quick takes about 4 minutes, and --full about 18 without the
# bootstrap (--boot-reps 0) and some 35 more with it (B = 100 on the first
# 40 replicates of each n = 100 design). Uses the voskam on R's library path.
# Writes DIR/study.txt (the table) and DIR/study.rds (one row per fit, and
# the settings of the run), and prints the table. Replicates run on
# `--cores` cores (default 2) with parallel::mclapply; replicate r of a
# design always uses the seed seed_base(design) + r, so the results do not
# depend on the number of cores.
#
# Designs: n subjects with x1 ~ Bernoulli(0.5) and x2 ~ U(0, 1), fixed per
# subject; beta = (0.5, -0.5); baseline mean Lambda0(t) = 2t. Each subject has
# 1 to 6 visits (uniformly), at times drawn without replacement from a shared
# grid of 20 times (0.5, 1, ..., 10), from a sparse grid of 100 times (0.1,
# 0.2, ..., 10), or from U(0, 10] (continuous: no two alike). The count since
# the previous visit is Poisson with mean (Lambda0(t_k) - Lambda0(t_{k-1}))
# exp(x'beta), times a gamma frailty per subject (mean 1, variance 0.5) in
# the overdispersed designs. n is 100, 200 or 400.
#
# Fits of each data set, with default settings: "mle" with its sandwich
# variance and with the profile variance of the same fit (vcov(fit, type =
# "profile"), timed on its own); "pseudo"; "mean" (on continuous times no
# visit time is shared and it stops by design: the table says "not
# applicable" there). The sandwich of each is the corrected one; the
# uncorrected sandwich of the same fit (variance "uncorrected": vcov(fit,
# type = "sandwich", control = voskam_control(small_sample = FALSE)), timed
# on its own) is reported beside it. With --full, the subject bootstrap of each method on
# the first `--boot-reps` replicates of the n = 100 designs.
#
# Summaries use the fits that returned an estimate and a finite standard
# error; fits that did not converge are kept in them and counted.

suppressPackageStartupMessages({
  library(voskam)
  library(parallel)
})

# ---- settings -------------------------------------------------------------

parse_args <- function(args) {
  opt <- list(full = FALSE, out = "bench/out", reps = NA_integer_, cores = 2L,
              boot_reps = NA_integer_, boot_B = 100L)
  value <- function(i) {
    if (i >= length(args)) stop("missing value after ", args[i], call. = FALSE)
    args[i + 1L]
  }
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    switch(a,
      "--full" = opt$full <- TRUE,
      "--out" = { opt$out <- value(i); i <- i + 1L },
      "--reps" = { opt$reps <- as.integer(value(i)); i <- i + 1L },
      "--cores" = { opt$cores <- as.integer(value(i)); i <- i + 1L },
      "--boot-reps" = { opt$boot_reps <- as.integer(value(i)); i <- i + 1L },
      "--boot-B" = { opt$boot_B <- as.integer(value(i)); i <- i + 1L },
      "-h" = , "--help" = {
        header <- readLines_self()
        header <- header[seq_len(which(!startsWith(header, "#"))[1] - 1L)]
        cat(sub("^# ?", "", header), sep = "\n")
        quit(status = 0)
      },
      stop("unknown argument: ", a, call. = FALSE)
    )
    i <- i + 1L
  }
  if (is.na(opt$reps)) opt$reps <- if (opt$full) 500L else 100L
  # The bootstrap refits every resample: at n = 100 and B = 100 about 0.1 to
  # 1 s per data set for "mean" and "pseudo", 2 to 30 s for "mle", so only a
  # modest number of replicates, and never in quick mode.
  if (is.na(opt$boot_reps)) opt$boot_reps <- if (opt$full) 40L else 0L
  opt$boot_reps <- min(opt$boot_reps, opt$reps)
  opt
}

# This script's own lines, for --help.
readLines_self <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) readLines(f[1]) else c("# Rscript bench/study.R [--full] [--out DIR]", "")
}

opt <- parse_args(commandArgs(trailingOnly = TRUE))
dir.create(opt$out, showWarnings = FALSE, recursive = TRUE)

beta <- c(x1 = 0.5, x2 = -0.5)
z <- stats::qnorm(0.975)
# Coverage expected of each method's default variance: at least 93% at every
# n, at most 97% at n = 400.
target <- c(0.93, 0.97)

designs <- expand.grid(n = c(100L, 200L, 400L), counts = c("poisson", "frailty"),
                       times = c("shared", "sparse", "continuous"),
                       stringsAsFactors = FALSE)[, c("times", "counts", "n")]
designs$design <- seq_len(nrow(designs))
time_label <- c(shared = "shared 20-time grid", sparse = "sparse 100-time grid",
                continuous = "continuous U(0,10]")
count_label <- c(poisson = "Poisson", frailty = "gamma frailty (var 0.5)")

# Seeds far enough apart that no two designs share a replicate's seed.
seed_base <- function(design) 20240000L + 10000L * design

# A reinstall of voskam during a long run must not mix two versions: load
# every object of the namespace now (the workers are forks of this process,
# and the shared library is already mapped).
invisible(lapply(ls(asNamespace("voskam"), all.names = TRUE), get,
                 envir = asNamespace("voskam")))
# Which build was loaded: read now, since the file may change later.
voskam_build <- sprintf("voskam %s, built %s", utils::packageVersion("voskam"),
                        sub("^.*; ([0-9-]+ [0-9:]+ UTC);.*$", "\\1",
                            utils::packageDescription("voskam")$Built))

# ---- data -----------------------------------------------------------------

simulate <- function(n, times, counts) {
  k <- sample.int(6L, n, replace = TRUE)
  id <- rep.int(seq_len(n), k)
  grid <- switch(times, shared = seq(0.5, 10, by = 0.5),
                 sparse = seq(0.1, 10, by = 0.1), continuous = NULL)
  draw <- function() {
    unlist(lapply(k, function(m) {
      # 10 * (1 - U) lies in (0, 10].
      sort(if (is.null(grid)) 10 * (1 - stats::runif(m)) else grid[sample.int(length(grid), m)])
    }))
  }
  t <- draw()
  # runif() has 2^32 values, so about one continuous data set in 2000 at
  # n = 400 has two subjects seen at the same time: draw those again.
  while (is.null(grid) && anyDuplicated(t)) t <- draw()
  x1 <- stats::rbinom(n, 1L, 0.5)
  x2 <- stats::runif(n)
  frailty <- if (counts == "frailty") stats::rgamma(n, shape = 2, rate = 2) else rep(1, n)
  rate <- frailty * exp(beta[["x1"]] * x1 + beta[["x2"]] * x2)
  first <- !duplicated(id)
  since <- t - c(0, t[-length(t)])
  since[first] <- t[first]
  data.frame(id = id, time = t,
             count = stats::rpois(length(t), 2 * since * rate[id]),
             x1 = x1[id], x2 = x2[id])
}

# ---- one fit --------------------------------------------------------------

# Evaluates `expr` (a fit, or a variance of a fit), keeping its value, its
# error message, its warnings and its elapsed time.
attempt <- function(expr) {
  warnings <- character()
  started <- proc.time()[["elapsed"]]
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, seconds = proc.time()[["elapsed"]] - started,
       warnings = warnings)
}

# One row of the raw results: the estimates and standard errors of a fit
# under one variance, and what happened.
fit_row <- function(a, method, variance, fit = a$value, V = NULL) {
  failed <- inherits(a$value, "error")
  est <- se <- rep(NA_real_, length(beta))
  converged <- NA
  if (!inherits(fit, "error")) {
    est <- stats::coef(fit)[names(beta)]
    if (is.null(V)) V <- stats::vcov(fit)
    if (!failed) se <- sqrt(diag(V))[names(beta)]
    converged <- isTRUE(fit$converged)
  }
  data.frame(method = method, variance = variance,
             est = t(unname(est)), se = t(unname(se)),
             converged = converged, error = failed,
             message = if (failed) conditionMessage(a$value) else NA_character_,
             warnings = length(a$warnings),
             warning = if (length(a$warnings)) a$warnings[1] else NA_character_,
             seconds = a$seconds, stringsAsFactors = FALSE)
}

one_replicate <- function(design, r) {
  d <- designs[design, ]
  set.seed(seed_base(design) + r)
  data <- simulate(d$n, d$times, d$counts)
  fit <- function(method, ...) {
    attempt(voskam(Panel(time, count) ~ x1 + x2, data = data, id = id,
                   method = method, ...))
  }
  rows <- list()
  # The uncorrected sandwich of a fit, beside its corrected one.
  uncorrected <- function(a, method) {
    if (inherits(a$value, "error")) return(NULL)
    plain <- attempt(stats::vcov(a$value, type = "sandwich",
                                 control = voskam_control(small_sample = FALSE)))
    fit_row(plain, method, "uncorrected", fit = a$value, V = plain$value)
  }
  mle <- fit("mle")
  rows$mle <- fit_row(mle, "mle", "sandwich")
  rows$mle_plain <- uncorrected(mle, "mle")
  if (!inherits(mle$value, "error")) {
    # The profile variance reuses the estimate of the same fit.
    prof <- attempt(stats::vcov(mle$value, type = "profile"))
    rows$profile <- fit_row(prof, "mle", "profile", fit = mle$value, V = prof$value)
  }
  pseudo <- fit("pseudo")
  rows$pseudo <- fit_row(pseudo, "pseudo", "sandwich")
  rows$pseudo_plain <- uncorrected(pseudo, "pseudo")
  # On continuous times the estimating equation stops by design; the error
  # is kept so the table can tell "not applicable" from a failure elsewhere.
  mean <- fit("mean")
  rows$mean <- fit_row(mean, "mean", "sandwich")
  rows$mean_plain <- uncorrected(mean, "mean")
  if (d$n == 100L && r <= opt$boot_reps) {
    boot <- voskam_control(bootstrap = opt$boot_B, cores = 1L)
    for (m in c("mle", "pseudo", if (d$times != "continuous") "mean")) {
      rows[[paste0(m, "_boot")]] <- fit_row(fit(m, variance = "bootstrap", control = boot),
                                            m, "bootstrap")
    }
  }
  out <- do.call(rbind, rows)
  names(out) <- sub("^est\\.", "est_", sub("^se\\.", "se_", names(out)))
  cbind(design = design, replicate = r, out, row.names = NULL)
}

# ---- run ------------------------------------------------------------------

tasks <- expand.grid(replicate = seq_len(opt$reps), design = designs$design)
# mclapply hands task i to core (i - 1) %% cores + 1: a fixed shuffle
# spreads the cheap and the costly designs over the cores. Each task sets its
# own seed, so the order changes no result.
tasks <- tasks[local({ set.seed(1L); sample.int(nrow(tasks)) }), ]

cat(sprintf("%s: %d designs x %d replicates on %d cores%s\n", voskam_build,
            nrow(designs), opt$reps, opt$cores,
            if (opt$boot_reps > 0) sprintf("; bootstrap (B = %d) on %d replicates at n = 100",
                                           opt$boot_B, opt$boot_reps) else ""))
started <- Sys.time()
results <- mclapply(seq_len(nrow(tasks)), function(i) {
  tryCatch(one_replicate(tasks$design[i], tasks$replicate[i]),
           error = function(e) {
             # Only the simulation itself can land here; keep the message.
             data.frame(design = tasks$design[i], replicate = tasks$replicate[i],
                        method = "(replicate)", variance = "", est_1 = NA_real_,
                        est_2 = NA_real_, se_1 = NA_real_, se_2 = NA_real_,
                        converged = NA, error = TRUE, message = conditionMessage(e),
                        warnings = 0L, warning = NA_character_, seconds = NA_real_)
           })
}, mc.cores = opt$cores, mc.preschedule = TRUE)
broken <- !vapply(results, is.data.frame, logical(1))
if (any(broken)) stop("a worker died: ", format(results[[which(broken)[1]]]), call. = FALSE)
raw <- do.call(rbind, results)
raw <- merge(designs, raw, by = "design")
raw <- raw[order(raw$design, raw$replicate), ]
wall <- as.numeric(difftime(Sys.time(), started, units = "mins"))

# ---- summary --------------------------------------------------------------

fits <- unique(raw[c("method", "variance")])
fits <- fits[fits$method != "(replicate)", ]
fits <- fits[order(match(fits$method, c("mle", "pseudo", "mean")),
                   match(fits$variance, c("sandwich", "uncorrected", "profile", "bootstrap"))), ]
default_variance <- "sandwich"

summarise <- function(x, k) {
  est <- x[[paste0("est_", k)]]
  se <- x[[paste0("se_", k)]]
  ok <- is.finite(est) & is.finite(se)
  e <- est[ok] - beta[[k]]
  s <- se[ok]
  R <- sum(ok)
  sd_e <- if (R > 1) stats::sd(e) else NA_real_
  cover <- mean(abs(e) <= z * s)
  data.frame(used = R, bias = mean(e), bias_mc = sd_e / sqrt(R),
             sd = sd_e, sd_mc = if (R > 1) sd_e / sqrt(2 * (R - 1)) else NA_real_,
             mean_se = mean(s), se_mc = if (R > 1) stats::sd(s) / sqrt(R) else NA_real_,
             ratio = mean(s) / sd_e,
             cover = cover, cover_mc = sqrt(cover * (1 - cover) / R))
}

rows <- list()
for (g in designs$design) {
  for (j in seq_len(nrow(fits))) {
    m <- fits$method[j]
    v <- fits$variance[j]
    x <- raw[raw$design == g & raw$method == m & raw$variance == v, ]
    if (!nrow(x)) next
    d <- designs[g, ]
    # Continuous times: the estimating equation stops by design.
    not_applicable <- m == "mean" && d$times == "continuous" && all(x$error)
    for (k in seq_along(beta)) {
      s <- summarise(if (not_applicable) x[0, ] else x, k)
      rows[[length(rows) + 1L]] <- data.frame(
        design = g, times = d$times, counts = d$counts, n = d$n, method = m,
        variance = v, term = names(beta)[k], fits = nrow(x),
        not_converged = sum(x$converged %in% FALSE),
        errors = if (not_applicable) 0L else sum(x$error),
        no_se = sum(!x$error & !is.finite(x[[paste0("se_", k)]])),
        warned = sum(x$warnings > 0),
        seconds = stats::median(x$seconds),
        not_applicable = not_applicable,
        s,
        row.names = NULL)
    }
  }
}
tab <- do.call(rbind, rows)
tab$flag <- !tab$not_applicable & tab$variance == default_variance &
  (is.na(tab$cover) | tab$cover < target[1] | (tab$n == 400L & tab$cover > target[2]))

# ---- table ----------------------------------------------------------------

num <- function(x, d = 3) ifelse(is.na(x), "NA", formatC(x, format = "f", digits = d))
with_mc <- function(x, mc, d = 3) paste0(num(x, d), " (", num(mc, d), ")")

format_table <- function(tab) {
  cols <- data.frame(
    n = tab$n, method = tab$method, variance = tab$variance, term = tab$term,
    R = tab$used,
    bias = with_mc(tab$bias, tab$bias_mc),
    SD = with_mc(tab$sd, tab$sd_mc),
    "mean SE" = with_mc(tab$mean_se, tab$se_mc),
    "SE/SD" = num(tab$ratio, 2),
    coverage = with_mc(tab$cover, tab$cover_mc),
    "nc/err/noSE/warn" = paste(tab$not_converged, tab$errors, tab$no_se, tab$warned, sep = "/"),
    "median s" = formatC(tab$seconds, format = "fg", digits = 2),
    " " = ifelse(tab$flag, "<< outside the target", ""),
    check.names = FALSE, stringsAsFactors = FALSE)
  na <- tab$not_applicable
  cols$R[na] <- 0L
  cols[na, c("bias", "SD", "mean SE", "SE/SD", "coverage")] <- ""
  cols$bias[na] <- "not applicable"
  cols$"nc/err/noSE/warn"[na] <- ""
  cols$"median s"[na] <- ""
  cols
}

# Fixed-width lines, whatever the console width: numbers right-aligned, the
# labels left-aligned.
text_table <- function(cols) {
  left <- c("times", "counts", "method", "variance", "term", " ")
  cells <- lapply(names(cols), function(nm) {
    x <- c(nm, as.character(cols[[nm]]))
    formatC(x, width = if (nm == " ") 0L else max(nchar(x)), flag = if (nm %in% left) "-" else " ")
  })
  sub(" +$", "", do.call(paste, c(cells, sep = "  ")))
}

lines <- c(
  sprintf("%s. %s mode: %d replicates per design%s; %.1f minutes on %d cores.",
          voskam_build, if (opt$full) "Full" else "Quick", opt$reps,
          if (opt$boot_reps > 0) sprintf(", bootstrap (B = %d) on the first %d at n = 100",
                                         opt$boot_B, opt$boot_reps) else "",
          wall, opt$cores),
  "beta = (0.5, -0.5); 95% Wald intervals est +/- 1.96 SE; Monte Carlo SEs in parentheses.",
  "R: fits with an estimate and a finite SE (those that did not converge included).",
  "nc/err/noSE/warn: fits not converged / stopped with an error / without a finite SE / that warned.",
  paste("median s: elapsed seconds of one fit (of vcov(fit, type = ...) alone for the profile",
        "and uncorrected rows)."),
  paste("sandwich: with the small-sample correction (Mancl & DeRouen 2001), the default;",
        "uncorrected: the same fit's sandwich without it."),
  sprintf(paste("<<: the method's default variance (sandwich) covers below %.0f%%, or above",
                "%.0f%% at n = 400."), 100 * target[1], 100 * target[2]),
  sprintf(paste("   With %d replicates the Monte Carlo SE of a coverage of 95%% is %.3f: even",
                "exact intervals fall below %.0f%% in about %.1f%% of rows."),
          opt$reps, sqrt(0.95 * 0.05 / opt$reps), 100 * target[1],
          100 * stats::pbinom(ceiling(target[1] * opt$reps) - 1, opt$reps, 0.95)),
  "")
for (g in designs$design) {
  d <- designs[g, ]
  part <- tab[tab$design == g, ]
  if (!nrow(part)) next
  lines <- c(lines, sprintf("== %s, %s, n = %d", time_label[[d$times]],
                            count_label[[d$counts]], d$n),
             text_table(format_table(part)),
             "")
}

# The corrected sandwich beside the uncorrected one, design by design.
both <- merge(tab[tab$variance == "sandwich" & !tab$not_applicable, ],
              tab[tab$variance == "uncorrected", ],
              by = c("design", "times", "counts", "n", "method", "term"),
              suffixes = c("", "_plain"))
if (nrow(both)) {
  both <- both[order(match(both$times, names(time_label)), both$counts, both$n,
                     match(both$method, c("mle", "pseudo", "mean")), both$term), ]
  cols <- data.frame(
    times = both$times, counts = both$counts, n = both$n, method = both$method,
    term = both$term, R = both$used,
    "corrected" = with_mc(both$cover, both$cover_mc), "SE/SD" = num(both$ratio, 2),
    "uncorrected" = with_mc(both$cover_plain, both$cover_mc_plain),
    "SE/SD " = num(both$ratio_plain, 2),
    check.names = FALSE, stringsAsFactors = FALSE)
  lines <- c(lines, "== coverage of the sandwich with and without its small-sample correction",
             text_table(cols), "")
}

# What went wrong, by message: errors (other than the estimating equation on
# continuous times) and warnings.
is_error <- raw$error & !(raw$method == "mean" & raw$times == "continuous")
is_warned <- raw$warnings > 0
where <- c("times", "counts", "n", "method", "variance")
problems <- rbind(
  cbind(kind = rep("error", sum(is_error)), raw[is_error, where],
        text = raw$message[is_error]),
  cbind(kind = rep("warning", sum(is_warned)), raw[is_warned, where],
        text = raw$warning[is_warned]))
if (nrow(problems)) {
  # Numbers inside messages (counts of visits, matrix positions) vary from
  # fit to fit; group by the words.
  problems$text <- substr(gsub("[0-9]+(\\.[0-9]+)?", "#", problems$text), 1, 150)
  agg <- stats::aggregate(list(fits = rep(1L, nrow(problems))),
                          problems[c("kind", "method", "variance", "times", "n", "text")],
                          length)
  agg <- agg[order(agg$kind, agg$method, agg$variance, agg$times, agg$n), ]
  lines <- c(lines, "== errors and warnings (first warning of each fit; digits as #)",
             sprintf("%-7s %-6s %-9s %-10s n=%-3d %4d x %s", agg$kind, agg$method, agg$variance,
                     agg$times, agg$n, agg$fits, agg$text), "")
} else {
  lines <- c(lines, "No fit stopped with an error or warned (besides \"mean\" on continuous times).", "")
}

flagged <- tab[tab$flag, ]
lines <- c(lines, if (nrow(flagged)) {
  sprintf("Default variance outside the target in %d row(s).", nrow(flagged))
} else {
  sprintf("Every default variance covers at least %.0f%% (at most %.0f%% at n = 400).",
          100 * target[1], 100 * target[2])
})
default_400 <- tab[tab$n == 400L & tab$variance == default_variance & !tab$not_applicable, ]
lines <- c(lines, sprintf("At n = 400 with default settings: %d fit(s) stopped with an error, %d did not converge.",
                          sum(default_400$errors) / length(beta),
                          sum(default_400$not_converged) / length(beta)))

writeLines(lines, file.path(opt$out, "study.txt"))
saveRDS(list(results = raw, table = tab, designs = designs, settings = opt, beta = beta,
             voskam = voskam_build,
             minutes = wall, seeds = "set.seed(20240000 + 10000 * design + replicate)"),
        file.path(opt$out, "study.rds"))
cat(lines, sep = "\n")
