# The likelihood fit at cohort scale on all-distinct visit times (the usual
# pattern of real follow-up): subjects with 1-9 visits at U(0, 10) times,
# x1 ~ Bernoulli(0.5), x2 ~ U(0, 1), Poisson counts with Lambda0(t) = 2t.
# Times the whole voskam() call, default variance included, of the
# likelihood and of the pseudo-likelihood fit against the floor of one pass
# over the same visits (exp(x'beta) and a sum per subject, in R), and the
# share of the likelihood fit spent in native code (Rprof), and the
# delta-method bands of a plot of three groups from the fit. At n = 400
# subjects: the likelihood fit against the pseudo-likelihood fit, and its
# profile variance against the fit.
#
#   Rscript bench/engine.R          2e5 visits (40,000 subjects)
#   Rscript bench/engine.R --full   1e6 visits (200,000 subjects) as well
here <- Sys.getenv("VOSKAM_BENCH_DIR", "bench")
if ("--full" %in% commandArgs(trailingOnly = TRUE)) Sys.setenv(VOSKAM_BENCH_FULL = "1")
source(file.path(here, "common.R"))
cat("== the likelihood fit on all-distinct visit times\n")

distinct_visits <- function(n, seed = 1) {
  set.seed(seed)
  m <- sample(1:9, n, replace = TRUE)
  id <- rep.int(seq_len(n), m)
  time <- unlist(lapply(m, function(k) sort(stats::runif(k, 0, 10))))
  x1 <- stats::rbinom(n, 1, 0.5)
  x2 <- stats::runif(n)
  prev <- c(0, time[-length(time)])
  prev[!duplicated(id)] <- 0
  mu <- 2 * (time - prev) * exp(0.5 * x1 - 0.5 * x2)[id]
  data.frame(id = id, time = time, count = stats::rpois(length(mu), mu), x1 = x1[id],
             x2 = x2[id])
}
f <- Panel(time, count) ~ x1 + x2

# Seconds of the native routines in an Rprof of `expr`, and of the whole.
native_share <- function(expr) {
  file <- tempfile()
  utils::Rprof(file, interval = 0.02)
  force(expr)
  utils::Rprof(NULL)
  s <- utils::summaryRprof(file)$by.total
  s["\"call_native\"", "total.time"] / s["\"voskam\"", "total.time"]
}

# A fit keeps the joint variance of its bands and its variances by type
# once computed: each repetition starts without them.
uncached <- function(fit) {
  if (is.environment(fit$cache)) rm(list = setdiff(ls(fit$cache), "version"), envir = fit$cache)
  fit
}

for (n in if (bench_full) c(4e4, 2e5) else 4e4) {
  d <- distinct_visits(n)
  size <- fmt_size(nrow(d))
  floor_t <- measure(rowsum(exp(0.5 * d$x1 - 0.5 * d$x2), d$id), budget = 1, min_reps = 5)
  mle <- measure(voskam(f, data = d, id = id))
  record("likelihood engine", "default fit + sandwich", size, mle$time, "one pass (floor)",
         floor_t$time, mle$time / floor_t$time, unit = "s", target = "<= 40 floors at 1e6",
         status = if (nrow(d) >= 1e6) status_of(mle$time / floor_t$time <= 40) else "")
  pseudo <- measure(voskam(f, data = d, id = id, method = "pseudo"))
  record("likelihood engine", "pseudo fit + sandwich", size, pseudo$time, "one pass (floor)",
         floor_t$time, pseudo$time / floor_t$time, unit = "s", target = "<= 10 floors at 1e6",
         status = if (nrow(d) >= 1e6) status_of(pseudo$time / floor_t$time <= 10) else "")
  # The delta-method bands of a plot of three groups, from the fit.
  groups <- data.frame(x1 = c(0, 1, 1), x2 = c(0.5, 0.5, 0.9))
  grDevices::pdf(NULL)
  bands <- measure(plot(uncached(mle$value), newdata = groups), budget = 1)
  grDevices::dev.off()
  record("likelihood engine", "bands, plot of 3 groups", size, bands$time, "its fit", mle$time,
         bands$time / mle$time, unit = "s", target = "<= 5 s at 1e6",
         status = if (nrow(d) >= 1e6) status_of(bands$time <= 5) else "")
  share <- native_share(voskam(f, data = d, id = id))
  record("likelihood engine", "native share of the fit", size, 100 * share, "", NA, share,
         unit = "%", target = ">= 80 % at 1e6",
         status = if (nrow(d) >= 1e6) status_of(share >= 0.8) else "")
}

small <- distinct_visits(400, seed = 2)
mle <- measure(voskam(f, data = small, id = id), budget = 5, min_reps = 5)
pseudo <- measure(voskam(f, data = small, id = id, method = "pseudo"), budget = 5, min_reps = 5)
record("likelihood engine", "fit at n = 400", "400 subj", mle$time, "pseudo fit", pseudo$time,
       mle$time / pseudo$time, target = "<= 2", status = status_of(mle$time / pseudo$time <= 2))
fit <- mle$value
prof <- measure(vcov(uncached(fit), type = "profile"), budget = 5, min_reps = 5)
record("likelihood engine", "profile variance n = 400", "400 subj", prof$time, "its fit",
       mle$time, prof$time / mle$time, target = "<= 3",
       status = status_of(prof$time / mle$time <= 3))
