# Level of the tests anova() makes of two nested fits: how often each
# rejects at 5% a term that has no effect, with Poisson and with
# overdispersed counts.
#
#   Rscript bench/anova_level.R [--reps N] [--out DIR]
#
# --reps: data sets per design (default 200); --out: where the results go
# (default bench/out). Runs on one core, about two minutes at 200. Uses the
# voskam on R's library path. Prints the table and writes DIR/anova_level.txt
# (the table) and DIR/anova_level.rds (one row per data set, and the
# settings of the run).
#
# Designs: 150 subjects with x1 ~ Bernoulli(0.5) (coefficient 0.5, in both
# models) and x2 ~ N(0, 1) (the term added, coefficient 0), fixed per
# subject; baseline mean Lambda0(t) = t. Each subject has 1 to 6 visits
# (uniformly), at times from U(0, 10] ("continuous": no two alike) or drawn
# without replacement from 1, ..., 10 ("grid", one shared schedule with
# gaps). The count since the previous visit is Poisson with mean
# (Lambda0(t_k) - Lambda0(t_{k-1})) exp(x'beta), times a gamma frailty per
# subject (mean 1, variance 1) in the overdispersed designs.
#
# Each data set is fitted with ~ x1 and ~ x1 + x2 by method = "mle" and by
# method = "pseudo", with default settings, and tested by anova(small,
# large) (the Wald test of the added coefficient with vcov() of the larger
# fit) and, for "mle", anova(small, large, test = "LR"). Rejection rates
# are at the 5% level, with their Monte Carlo standard error
# sqrt(p (1 - p) / reps); a test that holds its level rejects in about 5% of
# data sets. Target: the default test rejects in at most 7% of the
# overdispersed data sets. Data sets where a fit failed are left out and
# counted; fits that warned are counted.

suppressPackageStartupMessages(library(voskam))

parse_args <- function(args) {
  opt <- list(reps = 200L, out = "bench/out")
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    if (a %in% c("--reps", "--out")) {
      if (i >= length(args)) stop("missing value after ", a, call. = FALSE)
      if (a == "--reps") opt$reps <- as.integer(args[i + 1L]) else opt$out <- args[i + 1L]
      i <- i + 2L
    } else {
      stop("unknown argument: ", a, call. = FALSE)
    }
  }
  if (is.na(opt$reps) || opt$reps < 1L) stop("--reps must be a positive whole number", call. = FALSE)
  opt
}

opt <- parse_args(commandArgs(trailingOnly = TRUE))
dir.create(opt$out, showWarnings = FALSE, recursive = TRUE)

n_subjects <- 150L
beta_x1 <- 0.5
frailty_var <- 1

simulate <- function(times, frailty) {
  n <- n_subjects
  k <- sample(6L, n, replace = TRUE)
  id <- rep(seq_len(n), k)
  t <- unlist(lapply(k, function(m) {
    sort(if (times == "continuous") runif(m, 0, 10) else sample(10L, m))
  }))
  x1 <- rbinom(n, 1, 0.5)
  x2 <- rnorm(n)
  g <- if (frailty) rgamma(n, shape = 1 / frailty_var, rate = 1 / frailty_var) else rep(1, n)
  first <- !duplicated(id)
  since <- t - c(0, t[-length(t)])
  since[first] <- t[first]
  data.frame(id = id, time = t, count = rpois(length(id), since * g[id] * exp(beta_x1 * x1[id])),
             x1 = x1[id], x2 = x2[id])
}

# The p-values of one data set, and whether any fit or test warned or failed.
one_set <- function(d) {
  warned <- FALSE
  p <- c(mle_default = NA_real_, mle_LR = NA_real_, pseudo_default = NA_real_)
  failed <- FALSE
  withCallingHandlers(
    tryCatch({
      for (method in c("mle", "pseudo")) {
        small <- voskam(Panel(time, count) ~ x1, data = d, id = id, method = method)
        large <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = method)
        p[paste0(method, "_default")] <- anova(small, large)[["Pr(>Chisq)"]][2]
        if (method == "mle") p["mle_LR"] <- anova(small, large, test = "LR")[["Pr(>Chisq)"]][2]
      }
    }, error = function(e) failed <<- TRUE),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
  c(p, warned = warned, failed = failed)
}

designs <- expand.grid(frailty = c(TRUE, FALSE), times = c("continuous", "grid"),
                       stringsAsFactors = FALSE)
designs$name <- sprintf("%s, %s", designs$times,
                        ifelse(designs$frailty, "gamma frailty (var 1)", "Poisson"))

started <- proc.time()[["elapsed"]]
rows <- list()
for (j in seq_len(nrow(designs))) {
  des <- designs[j, ]
  res <- t(vapply(seq_len(opt$reps), function(r) {
    # Each data set has its own seed: replicate r of a design is the same
    # whatever --reps is.
    set.seed(20260000L + 10000L * j + r)
    one_set(simulate(des$times, des$frailty))
  }, numeric(5)))
  rows[[j]] <- data.frame(design = des$name, times = des$times, frailty = des$frailty,
                          replicate = seq_len(opt$reps), res)
  cat(sprintf("%-42s done (%.0f s so far)\n", des$name, proc.time()[["elapsed"]] - started))
}
results <- do.call(rbind, rows)
seconds <- proc.time()[["elapsed"]] - started

tests <- c(mle_default = "mle, Wald (default)", mle_LR = "mle, LR (test = \"LR\")",
           pseudo_default = "pseudo, Wald (default)")
table <- do.call(rbind, lapply(split(results, factor(results$design, unique(results$design))),
                               function(r) {
  do.call(rbind, lapply(names(tests), function(k) {
    p <- r[[k]][r$failed == 0]
    rate <- mean(p < 0.05)
    m <- length(p)
    default <- endsWith(k, "default")
    data.frame(design = r$design[1], test = tests[[k]], sets = m,
               failed = sum(r$failed == 1), warned = sum(r$warned == 1),
               reject = rate, mc_se = sqrt(rate * (1 - rate) / m),
               target = if (default && r$frailty[1]) {
                 if (rate <= 0.07) "<= 7%: met" else "<= 7%: NOT met"
               } else "")
  }))
}))
rownames(table) <- NULL

lines <- c(
  sprintf("Rejection at 5%% of a term without effect: n = %d subjects, %d data sets per design, %.0f s",
          n_subjects, opt$reps, seconds),
  "",
  sprintf("%-38s %-24s %5s %6s %6s %8s %7s  %s", "design", "test", "sets", "failed", "warned",
          "reject", "MC SE", "target"),
  sprintf("%-38s %-24s %5d %6d %6d %7.1f%% %6.1f%%  %s", table$design, table$test, table$sets,
          table$failed, table$warned, 100 * table$reject, 100 * table$mc_se, table$target))
cat("", lines, sep = "\n")
writeLines(lines, file.path(opt$out, "anova_level.txt"))
saveRDS(list(results = results, table = table,
             settings = list(reps = opt$reps, n = n_subjects, beta_x1 = beta_x1,
                             frailty_var = frailty_var, seconds = seconds,
                             voskam = as.character(utils::packageVersion("voskam")))),
        file.path(opt$out, "anova_level.rds"))
