# Does every fit that says it converged stand at the maximum of its
# objective? Fits small data sets with heavy, overdispersed counts
# (heavy_counts() in tests/testthat/helper-hard-data.R) with each algorithm
# and compares the result with the global maximum found independently by
# mx_global() (tests/testthat/helper-maximiser.R). One core, a few minutes.
#
#   Rscript bench/certify.R [--n 300] [--seed 1] [--out bench/out]
#
# Algorithms: "newton" (the default likelihood fit), "em" (accelerated EM),
# "em-plain" (EM, accelerate = FALSE), "pseudo" (method = "pseudo"), each
# with default settings. Each fit is classed as
#   ok            converged, within 1e-6 (|l| + 1) of the maximum
#   BELOW         converged, below the maximum by more than that
#   ABOVE         converged, above it (the maximiser or the fit's
#                 log-likelihood is wrong)
#   unconverged-warned  not converged, with a warning (UNWARNED: without)
#   error         stopped with an error where a maximum exists
# and where the objective has no maximum at finite coefficients
# ("infinite"):
#   infinite-named       an error or warning says so
#   INFINITE-OTHER       an error giving another reason
#   INFINITE-UNCONVERGED not converged, with a warning that does not say so
#                        ("increase max_iter")
#   INFINITE-CONVERGED   says converged
# or where it is flat over a range of a coefficient ("flat"):
#   flat-error / flat-warned   an error, or a warning
#   FLAT-CONVERGED             says converged, without a warning
# The log-likelihoods compared are fit$loglik and fit$pseudo_loglik, both
# with the Poisson constant -log N!, as the maximiser's. For the likelihood
# fits `profile_gap` is the profile log-likelihood at the fit's coefficients
# minus fit$loglik: above 0 where the fit's baseline is not the best for its
# own coefficients. Prints counts per algorithm and class and writes every
# row to certify.rds in the output directory.

suppressPackageStartupMessages(library(voskam))

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}
n_sets <- as.integer(option("n", 300))
seed <- as.integer(option("seed", 1))
out <- option("out", "bench/out")
file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
helpers <- file.path(dirname(if (length(file)) file else "bench/certify.R"), "..", "tests",
                     "testthat")
for (h in c("helper-maximiser.R", "helper-hard-data.R")) {
  source(file.path(helpers, h))
}
dir.create(out, showWarnings = FALSE, recursive = TRUE)

algorithms <- list(
  newton = list(method = "mle", control = voskam_control()),
  em = list(method = "mle", control = voskam_control(algorithm = "em")),
  "em-plain" = list(method = "mle", control = voskam_control(algorithm = "em", accelerate = FALSE)),
  pseudo = list(method = "pseudo", control = voskam_control())
)

# The fit, its warnings, or its error.
attempt <- function(expr) {
  warnings <- character(0)
  fit <- withCallingHandlers(
    tryCatch(expr, error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(fit = fit, warnings = warnings)
}

# What an error or warning says of a maximum at infinity.
at_infinity <- "no maximum at finite|without bound|no finite estimate|Inf\\)"

classify <- function(status, failed, converged, messages, loglik, best) {
  tol <- 1e-6 * (abs(best) + 1)
  warned <- length(messages) > 0L
  if (status == "infinite") {
    if (any(grepl(at_infinity, messages))) return("infinite-named")
    if (failed) return("INFINITE-OTHER")
    if (!converged) return("INFINITE-UNCONVERGED")
    return("INFINITE-CONVERGED")
  }
  if (status == "flat") {
    if (failed) return("flat-error")
    if (warned) return("flat-warned")
    return("FLAT-CONVERGED")
  }
  if (failed) return("error")
  if (!converged) return(if (warned) "unconverged-warned" else "UNWARNED")
  if (loglik < best - tol) return("BELOW")
  if (loglik > best + tol) return("ABOVE")
  "ok"
}

rows <- list()
started <- proc.time()[["elapsed"]]
for (i in seq_len(n_sets)) {
  s <- seed * 100000L + i
  d <- heavy_counts(s)
  covariates <- attr(d, "covariates")
  formula <- stats::as.formula(paste("Panel(time, count) ~", paste(covariates, collapse = " + ")))
  fits <- lapply(algorithms, function(alg) {
    attempt(voskam(formula, data = d, id = id, method = alg$method, control = alg$control,
                   variance = "none"))
  })
  # The fits' coefficients show the maximiser where the top may be flat.
  probes <- function(method) {
    lapply(fits[vapply(algorithms, function(a) a$method == method, TRUE)], function(r) {
      if (inherits(r$fit, "error")) NULL else unname(coef(r$fit))
    })
  }
  truth <- list(mle = mx_global(d, covariates, "mle", probes = probes("mle")),
                pseudo = mx_global(d, covariates, "pseudo", probes = probes("pseudo")))
  P <- mx_panels(d, covariates)
  for (a in names(algorithms)) {
    alg <- algorithms[[a]]
    res <- fits[[a]]
    fit <- res$fit
    failed <- inherits(fit, "error")
    max <- truth[[alg$method]]
    loglik <- if (failed) NA_real_ else if (alg$method == "mle") fit$loglik else fit$pseudo_loglik
    converged <- !failed && isTRUE(fit$converged)
    beta <- if (failed) rep(NA_real_, length(covariates)) else unname(coef(fit))
    gap <- if (!failed && alg$method == "mle" && all(is.finite(beta))) {
      mx_profile(P, beta)$loglik - loglik
    } else NA_real_
    rows[[length(rows) + 1L]] <- data.frame(
      set = i, seed = s, kind = attr(d, "kind"), subjects = length(unique(d$id)),
      visits = nrow(d), p = length(covariates), algorithm = a, status = max$status,
      max_loglik = max$loglik, max_beta1 = unname(max$beta[1]),
      max_beta2 = if (length(covariates) > 1L) unname(max$beta[2]) else NA_real_,
      loglik = loglik, short = max$loglik - loglik, converged = converged,
      beta1 = beta[1], beta2 = if (length(beta) > 1L) beta[2] else NA_real_,
      profile_gap = gap, warnings = paste(res$warnings, collapse = " | "),
      error = if (failed) conditionMessage(fit) else "",
      class = classify(max$status, failed, converged,
                       c(res$warnings, if (failed) conditionMessage(fit)), loglik, max$loglik),
      stringsAsFactors = FALSE)
  }
}
rows <- do.call(rbind, rows)
saveRDS(rows, file.path(out, "certify.rds"))

cat(sprintf("%d data sets (seed %d), %.0f s\n\n", n_sets, seed,
            proc.time()[["elapsed"]] - started))
options(width = 250)
print(table(algorithm = factor(rows$algorithm, names(algorithms)), class = rows$class))
below <- rows[rows$class == "BELOW", ]
if (nrow(below)) {
  cat("\nConverged below the maximum, log-likelihood units short (largest per algorithm):\n")
  print(tapply(below$short, factor(below$algorithm, names(algorithms)), max))
}
cat(sprintf("\nRows: %s\n", file.path(out, "certify.rds")))
