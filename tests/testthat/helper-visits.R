# Visit data for the R interface tests.

# Every subject seen at the same times: each panel interval is one grid
# interval, so the likelihood is a Poisson GLM with one parameter per
# interval, and the estimating equation is a Poisson GLM on running totals.
common_visits <- function(n = 120, seed = 11) {
  set.seed(seed)
  times <- c(1, 2, 4, 7)
  d <- data.frame(id = rep(seq_len(n), each = length(times)),
                  time = rep(times, n))
  d$group <- factor(rep(sample(c("a", "b", "c"), n, replace = TRUE), each = length(times)))
  d$x <- rep(rnorm(n), each = length(times))
  mean <- c(1, 0.5, 1.2, 2) * exp(0.4 * (d$group == "b") - 0.3 * (d$group == "c") - 0.3 * d$x)
  d$count <- rpois(nrow(d), mean)
  d
}

# Subjects seen at their own times, so panel intervals span several grid
# intervals.
irregular_visits <- function(n = 80, seed = 7) {
  set.seed(seed)
  rows <- lapply(seq_len(n), function(i) {
    t <- sort(unique(round(runif(sample(1:4, 1), 0.2, 6), 1)))
    x1 <- rbinom(1, 1, 0.5)
    x2 <- rnorm(1)
    increment <- diff(c(0, 0.6 * t))
    data.frame(id = i, time = t, count = rpois(length(t), increment * exp(0.5 * x1 - 0.3 * x2)),
               x1 = x1, x2 = x2)
  })
  do.call(rbind, rows)
}

# The log-likelihood of the panel counts at (beta, lambda), written out
# directly from the visit data. A visit with an unknown count or covariate
# is a gap: its interval adds nothing, and the next one starts at it.
twin_loglik <- function(d, beta, lambda, grid, covariates) {
  d <- d[order(d$id, d$time), ]
  prev <- ave(d$time, d$id, FUN = function(t) c(0, t[-length(t)]))
  Lambda <- stats::stepfun(grid, c(0, cumsum(lambda)))
  lp <- if (length(beta)) drop(as.matrix(d[covariates]) %*% beta) else 0
  mu <- (Lambda(d$time) - Lambda(prev)) * exp(lp)
  sum(stats::dpois(d$count, mu, log = TRUE), na.rm = TRUE)
}

# Cluster-robust sandwich of a Poisson GLM, subjects as clusters.
glm_cluster_vcov <- function(g, id) {
  X <- stats::model.matrix(g)
  mu <- stats::fitted(g)
  bread <- solve(crossprod(X * sqrt(mu)))
  meat <- crossprod(rowsum(X * (g$y - mu), id))
  bread %*% meat %*% bread
}

# A png device of 800 x 560 for the plots of a test, closed and removed
# when the test (the calling frame) ends.
draw_on_png <- function(envir = parent.frame()) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, 800, 560)
  done <- bquote({
    grDevices::dev.off()
    unlink(.(file))
  })
  do.call(on.exit, list(done, add = TRUE), envir = envir)
}

# The number of native routines that `expr` calls through the package.
native_calls <- function(expr) {
  n <- 0L
  bump <- function() n <<- n + 1L
  ns <- asNamespace("voskam")
  suppressMessages(trace("call_native", where = ns, print = FALSE, tracer = bquote(.(bump)())))
  on.exit(suppressMessages(untrace("call_native", where = ns)))
  force(expr)
  n
}

# Subjects with 1-6 visits at continuous times in (0, 10), or on a grid of
# 12 times; x1 binary, x2 fixed per subject or (`tv`) drawn at every visit;
# a gamma frailty of variance `frailty`; counts `counts` times as frequent;
# g a three-level factor of the subject. The tools' tables of fits use it.
mixed_visits <- function(n, seed, times = c("continuous", "grid"), counts = 1, frailty = 0,
                         tv = FALSE) {
  times <- match.arg(times)
  set.seed(seed)
  m <- sample(1:6, n, replace = TRUE)
  id <- rep.int(seq_len(n), m)
  time <- unlist(lapply(m, function(k) {
    if (times == "grid") sort(sample(1:12, k)) else sort(stats::runif(k, 0, 10))
  }))
  x1 <- stats::rbinom(n, 1, 0.5)[id]
  x2 <- if (tv) stats::rnorm(length(id)) else stats::runif(n)[id]
  u <- if (frailty > 0) stats::rgamma(n, 1 / frailty, 1 / frailty)[id] else 1
  prev <- c(0, time[-length(time)])
  prev[!duplicated(id)] <- 0
  mu <- counts * 0.3 * (time - prev) * exp(0.5 * x1 - 0.5 * x2) * u
  data.frame(id = id, time = time, count = stats::rpois(length(mu), mu), x1 = x1, x2 = x2,
             g = factor(c("a", "b", "c")[1 + id %% 3]))
}
