# Records what the fits give over a table of data sets, to compare two
# builds of the package: coefficients, log-likelihoods, every variance, the
# baseline with its bands, a seeded bootstrap, and the messages of the fits
# that have no answer.
#
#   Rscript tools/record.R OUT.rds            record with the voskam on R's path
#   Rscript tools/record.R --compare A.rds B.rds   largest relative differences
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3 && args[1] == "--compare") {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  worst <- 0
  for (k in names(a)) {
    x <- a[[k]]
    y <- b[[k]]
    if (is.character(x) || is.character(y)) {
      same <- identical(x, y)
      cat(sprintf("%-40s %s\n", k, if (same) "same message" else paste("DIFFERS:", x, "|", y)))
      if (!same) worst <- Inf
      next
    }
    d <- if (length(x) != length(y)) Inf else max(abs(x - y) / pmax(abs(x), 1e-300), 0, na.rm = TRUE)
    worst <- max(worst, d)
    cat(sprintf("%-40s %.2e\n", k, d))
  }
  cat(sprintf("largest relative difference %.2e\n", worst))
  quit(status = if (worst <= 1e-8) 0 else 1)
}
suppressPackageStartupMessages(library(voskam))
helpers <- c("helper-hard-data.R", "helper-visits.R")
for (h in helpers) source(file.path("tests", "testthat", h))

sim <- mixed_visits

out <- list()
keep <- function(name, f) {
  out[[paste0(name, ":coef")]] <<- unname(coef(f))
  out[[paste0(name, ":loglik")]] <<- if (is.null(f$loglik) || is.na(f$loglik)) 0 else f$loglik
  v <- tryCatch(vcov(f), error = function(e) NULL)
  if (!is.null(v)) out[[paste0(name, ":se")]] <<- unname(sqrt(diag(v)))
  out[[paste0(name, ":baseline")]] <<- unname(f$lambda)
}
try_fit <- function(name, expr) {
  f <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    out[[paste0(name, ":warning")]] <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) conditionMessage(e))
  if (is.character(f)) out[[paste0(name, ":error")]] <<- f else keep(name, f)
  invisible(f)
}

common <- common_visits()
common$x1 <- as.numeric(common$group == "b")
common$x2 <- common$x
designs <- list(
  common = common,
  irregular = irregular_visits(),
  continuous = sim(200, 1),
  grid = sim(200, 2, "grid"),
  time_varying = sim(150, 3, tv = TRUE),
  large_counts = sim(100, 4, counts = 200),
  frailty = sim(200, 5, frailty = 1)
)
f <- Panel(time, count) ~ x1 + x2
for (name in names(designs)) {
  d <- designs[[name]]
  fit <- try_fit(name, voskam(f, data = d, id = id))
  if (!is.character(fit)) {
    for (type in c("profile", "sandwich")) {
      v <- tryCatch(vcov(fit, type = type), error = function(e) NULL)
      if (!is.null(v)) out[[paste0(name, ":vcov_", type)]] <- as.vector(v)
    }
    b <- baseline(fit, level = 0.95, reference = "zero")
    out[[paste0(name, ":band")]] <- unlist(b[setdiff(names(b), "time")])
  }
  try_fit(paste0(name, ":em"), voskam(f, data = d, id = id,
                                                  control = voskam_control(algorithm = "em")))
  try_fit(paste0(name, ":pseudo"), voskam(f, data = d, id = id, method = "pseudo"))
  try_fit(paste0(name, ":mean"), voskam(f, data = d, id = id, method = "mean"))
}
try_fit("bladder", voskam(Panel(time, count) ~ treatment + number + size, data = bladder_panel, id = id))
set.seed(1)
try_fit("bootstrap", voskam(f, data = designs$continuous, id = id, variance = "bootstrap",
                            control = voskam_control(bootstrap = 20, cores = 1)))
hard <- list(stall = hard_stall(), infinite = hard_infinite(), internal = hard_internal_error(),
             unidentified = hard_unidentified(), quiet = hard_quiet(), cut_short = hard_cut_short(),
             support_stop = hard_support_stop(), runaway = hard_runaway_baseline())
for (name in names(hard)) {
  d <- hard[[name]]
  covs <- intersect(c("x1", "x2"), names(d))
  g <- stats::reformulate(if (length(covs)) covs else "1", response = quote(Panel(time, count)))
  try_fit(paste0("hard_", name), voskam(g, data = d, id = id))
  try_fit(paste0("hard_", name, ":pseudo"), voskam(g, data = d, id = id, method = "pseudo"))
}
saveRDS(out, args[1])
cat(length(out), "records written to", args[1], "\n")
