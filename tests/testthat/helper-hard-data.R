# Small data sets with heavy, overdispersed counts, on which a fit can stop
# short of the maximum of its objective: a generator for bench/certify.R and
# fixtures shrunk from what it found. The true maxima quoted were found by
# mx_global() (helper-maximiser.R); log-likelihoods include -log N!.

# A data set of 3-12 subjects with 2-6 visits each and counts negative
# binomial (size 0.5) with means in the hundreds to thousands. `times`:
# "continuous" (two decimals on (0, 10]) or "grid" (a subset of 1..6 per
# subject); `covariates`: "binary", "continuous" or both ("x1", "x2").
# `feature`: "none"; "apart" (no two subjects share a visit time); "quiet"
# (the visits where x1 = 1, or without x1 those of the subject with the
# largest x2, have means e^3 to e^8 times smaller: few or no events); or
# "late" (the subjects with x1 = 1 have no events until the others' last
# visit, then one more visit, with events: the likelihood's top is then at
# infinity).
heavy_counts <- function(seed, n = NULL, times = NULL, covariates = NULL, feature = NULL) {
  set.seed(seed)
  if (is.null(n)) n <- sample(3:12, 1)
  if (is.null(times)) times <- sample(c("continuous", "grid"), 1)
  if (is.null(covariates)) {
    covariates <- list("binary", "continuous", c("binary", "continuous"))[[sample(3, 1)]]
  }
  if (is.null(feature)) feature <- sample(c("none", "none", "apart", "quiet", "late"), 1)
  if (feature == "apart") times <- "continuous"
  if (feature == "late" && !"binary" %in% covariates) covariates <- c("binary", covariates)
  k <- sample(2:6, n, replace = TRUE)
  id <- rep(seq_len(n), k)
  t <- unlist(lapply(k, function(m) {
    if (times == "grid") sort(sample(6, min(m, 6))) else sort(round(runif(m, 0.01, 10), 2))
  }))
  if (feature == "apart") {
    # Shift each subject's times off the others' by its own small offset.
    t <- t + id * 1e-4
  }
  keep <- !duplicated(cbind(id, t))
  id <- id[keep]
  t <- t[keep]
  d <- data.frame(id = id, time = t)
  x1 <- sample(rep_len(0:1, n))
  x2 <- round(rnorm(n), 2)
  eta <- numeric(n)
  if ("binary" %in% covariates) {
    d$x1 <- x1[id]
    eta <- eta + runif(1, -1.5, 1.5) * x1
  }
  if ("continuous" %in% covariates) {
    d$x2 <- x2[id]
    eta <- eta + runif(1, -1.5, 1.5) * x2
  }
  if (feature == "quiet") {
    quiet <- if ("binary" %in% covariates) x1 == 1 else x2 == max(x2)
    eta <- eta - runif(1, 3, 8) * quiet
  }
  gamma <- runif(1, 0.5, 2)
  size <- 10^runif(1, 2.5, 4)
  Lambda <- function(s) size * (s / 10)^gamma
  prev <- stats::ave(d$time, d$id, FUN = function(s) c(0, s[-length(s)]))
  mu <- (Lambda(d$time) - Lambda(prev)) * exp(eta[d$id])
  d$count <- stats::rnbinom(nrow(d), size = 0.5, mu = mu)
  if (feature == "late") {
    # The subjects with x1 = 1 have no events while the others are seen,
    # and one more visit after that, with events.
    end <- max(d$time[d$x1 == 0])
    d$count[d$x1 == 1 & d$time <= end] <- 0
    last <- d[d$x1 == 1 & !duplicated(d$id, fromLast = TRUE), ]
    last$time <- round(pmax(last$time, end) + runif(nrow(last), 0.5, 3), 2)
    last$count <- stats::rnbinom(nrow(last), size = 0.5, mu = size / 3)
    d <- rbind(d, last)
    d <- d[order(d$id, d$time), ]
    rownames(d) <- NULL
  }
  attr(d, "covariates") <- intersect(c("x1", "x2"), names(d))
  attr(d, "kind") <- paste(times, feature, sep = "/")
  d
}

# ---------------------------------------------------------------------------
# Fixtures: data on which a fit of the current code stops short of the top
# of its objective, or reports an answer where there is none. Each was
# shrunk from a data set heavy_counts() made, to the fewest visits that
# still show it.
# ---------------------------------------------------------------------------

# Accelerated EM says converged with the increment over (5, 6] stuck at
# exactly 0 (50 at the top) and (4.8, 5] where the top has 0: 160 below the
# maximum, with the right coefficient; plain EM and the default fit reach
# it. Maximum -3766.81812 at x2 = -2.059012.
hard_em_zero_increment <- function() {
  data.frame(id = c(1, 1, 5, 7, 7), time = c(5, 7, 8, 4.8, 6),
             x2 = c(-0.9, -0.9, 1, -0.87, -0.87), count = c(2700, 16300, 400, 12500, 300))
}

# The default fit says converged at -1077.63 (coefficients 6.606, 2.097),
# its baseline far from the best for its own coefficients (the profile
# there is 473 higher); EM and a zero start reach the maximum -599.89953 at
# x1 = 6.885014, x2 = 2.217363.
hard_support_stop <- function() {
  data.frame(id = c(1, 1, 1, 1, 1, 2, 2, 2, 3, 3),
             time = c(0.2, 0.9, 2, 2.26, 4, 1, 1.04, 10, 2.3, 8),
             x1 = c(0, 0, 0, 0, 0, 0, 0, 0, 1, 1),
             x2 = c(1, 1, 1, 1, 1, -0.6, -0.6, -0.6, -1.96, -1.96),
             count = c(20, 6, 200, 12, 0, 100, 95, 500, 140, 33160))
}

# The default fit stalls (warns after 1000 steps) at x1 = -0.215, the wrong
# sign, 869 below the maximum; a zero start, EM, or 1775 steps reach the
# maximum -11192.65947 at x1 = 0.1463037.
hard_stall <- function() {
  data.frame(id = c(1, 1, 1, 1, 2, 2, 3, 4, 4, 4, 10),
             time = c(6.8, 7, 9.2, 10, 2, 9, 2, 3, 4, 7, 9.3),
             x1 = c(0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0),
             count = c(600, 27, 8500, 10, 2100, 90, 0, 2300, 1500, 2000, 600))
}

# No maximum at finite coefficients: the subject with x1 = 1 has no events
# while the other is seen, and 100 after. The default fit warns "increase
# max_iter" instead of naming x1; plain EM blames the information matrix.
# The log-likelihood rises to -7.877877 as x1 goes to -Inf.
hard_infinite <- function() {
  data.frame(id = c(3, 4, 4, 4), time = c(4, 1, 4, 9), x1 = c(0, 1, 1, 1),
             count = c(1760, 0, 0, 100))
}

# No maximum at finite coefficients (x1 = 1 has no events until the others'
# last visit), yet the default fit says converged with a baseline mean of
# 2e10 and a log-likelihood of -8.5e10, and prints coefficients and
# p-values. The log-likelihood rises to -148.65365 as x1 goes to -Inf.
hard_runaway_baseline <- function() {
  data.frame(id = c(2, 2, 3, 3, 5, 6, 6), time = c(4, 10, 3, 4, 5, 3.6, 7),
             x1 = c(1, 1, 0, 0, 0, 0, 0), x2 = c(0, 0, 1, 1, 0, -0.4, -0.4),
             count = c(0, 600, 100, 4, 0, 200, 600))
}

# No maximum at finite coefficients, yet accelerated EM says converged at
# x1 = -4.74 and -599.39, its baseline 384 below the best for its own
# coefficient; the default fit says why there is none, plain EM blames the
# information matrix. The log-likelihood rises to -201.70013 as x1 goes to
# -Inf.
hard_em_infinite <- function() {
  data.frame(id = rep(1:4, c(4, 6, 4, 2)),
             time = c(1.24, 9.44, 9.51, 12.33, 1.21, 3.69, 7.37, 7.49, 7.5, 9.8,
                      3.84, 6.69, 7.07, 11.17, 4.42, 4.85),
             x1 = rep(c(1, 0, 1, 0), c(4, 6, 4, 2)),
             count = c(0, 0, 0, 1270, 0, 0, 414, 57, 0, 71, 0, 0, 0, 594, 1099, 40))
}

# No maximum at finite coefficients; the default fit stops with R's own
# "missing value where TRUE/FALSE needed", EM with "failed after one pass".
# The log-likelihood rises to -146.52849 as x1 goes to -Inf.
hard_internal_error <- function() {
  data.frame(id = rep(1:4, c(3, 6, 2, 3)),
             time = c(1, 8, 9, 0.4, 1, 5, 5.3, 6, 8.5, 6, 6.2, 2, 7, 10),
             x1 = rep(c(0, 0, 1, 1), c(3, 6, 2, 3)),
             count = c(185, 10, 200, 2, 0, 28, 10, 0, 0, 0, 0, 0, 0, 600))
}

# x is not determined: no visit time is shared, and both subjects' panels
# are fitted exactly for every x in [log(1/4), log(2/3)], where the
# log-likelihood is -6.569884 (the pseudo-likelihood is as flat). Every
# fit says converged, without a warning.
hard_unidentified <- function() {
  data.frame(id = c(1, 1, 2, 2), time = c(1, 3, 2, 4), count = c(3, 5, 2, 9), x = c(0, 0, 1, 1))
}

# A covariate value with a single event among thousands: the
# pseudo-likelihood's top at x1 = -6.690603 is plain (it falls by 2 over
# 0.6 either way), but falls by less than the certificate's tolerance over
# a step that moves the rates by a thousandth, and was taken for a flat top:
# "cannot be estimated". The likelihood's top is as plain.
hard_quiet <- function() {
  data.frame(id = rep(1:5, c(2, 3, 6, 6, 3)),
             time = c(3, 5, 1, 2, 4, 1:6, 1:6, 3, 5, 6),
             x1 = rep(c(1, 0), c(5, 15)),
             count = c(0, 0, 0, 0, 1, 56, 85, 0, 152, 261, 3, 28, 0, 37, 1, 164, 488, 23,
                       465, 6))
}

# No maximum at finite coefficients (the subjects with x1 = 1 have no events
# until late), and the fit creeps that way too slowly for its check along
# the drift; another start, cut short by the search, ended higher, and the
# fit took that end and said "increase max_iter". The log-likelihood rises
# to -1303.35612 as x1 goes to -Inf.
hard_cut_short <- function() heavy_counts(100287)
