# Visits that depend on the patient (method = "frailty"): Huang, Wang &
# Zhang (2006, Biometrika 93, 763-775).
#
# A subject's frailty g > 0 multiplies its mean function, g Lambda0(t)
# exp(z'beta), with E(g | z) constant, and the visits (how many, when, and
# the end of follow-up) may depend on g and z in any way, but not on the
# events beyond them. Given g, the visit times and the total m at the last
# visit T_K, the counts between visits are multinomial with shares
# {F(t_j) - F(t_j-1)} / F(T_K), F = Lambda0 / Lambda0(tau): g, beta and the
# visits drop out, and F is the maximiser of this conditional likelihood.
# Then E{m / F(T_K) | z} = exp(alpha + z'beta) whatever the visits do, so
# (alpha, beta) solve the Poisson score equation of y = m / F(T_K). The
# mean function of covariates z is exp(alpha + z'beta) F(t).
#
# The unrestricted maximiser of F has no proper solution near 0 (moving F's
# mass before a small time towards 0 leaves early drop-outs' terms as they
# are and shrinks everyone else's denominators), so F is piecewise linear
# between knots at quantiles of the ends of intervals with events, and y =
# m / max(F(T_K), 1 / n). The numerics are in the core (shape.cpp): the
# Newton fit of the shape with its certificate, the rate equation, and the
# stacked sandwich of both sets of estimating functions (per subject, the
# conditional score and x (y - mu)), which is the default variance, with
# the small-sample correction of the other methods' sandwich taken on the
# rate equation (stacked_variance()); the subject bootstrap is the other
# variance. Each y is heavy-tailed (a subject with a large frailty and a
# short follow-up has a small F(T_K)), which makes percentile intervals of
# the bootstrap undercover: Wald intervals with either variance hold.
#
# The method works on the running totals at the visits used: the intervals
# between consecutive ones, from time 0, and the differences of the totals.
# A visit left out (unknown count or covariates) merges its interval into
# the next; an unknown running total ends a subject's follow-up there,
# which, like any end of follow-up, may depend on the frailty.

# The frailty method as the stages and the methods see it (see estimator()).
frailty_estimator <- function() {
  list(
    method = "frailty", on_totals = TRUE, has_likelihood = FALSE, has_objective = TRUE,
    percentile = FALSE,
    name = "working likelihood of the subjects' totals",
    solution = "working likelihood of the subjects' totals",
    objective = "working log-likelihood of the totals",
    title = function(fit) {
      "the frailty method (shape and rate equation)"
    },
    check = function(visits, summary) check_subject_covariates(visits, summary),
    fit = function(visits, start, control) {
      if (!is.null(start$beta) || !is.null(start$lambda)) {
        stop("method = \"frailty\" takes no `start`: its shape is fitted from a straight ",
             "line, and its rate equation, which is concave, from the mean of the totals.",
             call. = FALSE)
      }
      fit_frailty(visits, control)
    },
    refit = function(v, visits, start, control) fit_frailty(v, control),
    explain = function(visits) invisible(),
    report = function(visits) invisible(),
    # The rate equation's working log-likelihood in the coefficients, alpha
    # maximised for them, with the subjects' y of the fitted shape.
    profile = function(visits, fit, control) {
      d <- frailty_data(visits, control)
      y <- fit$shape$y
      function(beta) working_loglik(d$Z, y, beta)
    },
    # With the subjects' totals over a flat shape as y.
    information_at_zero = function(visits) {
      d <- frailty_data(visits, voskam_control())
      m <- rowsum_all(d$count, d$subject + 1L, d$n)
      Zc <- d$Z - rowMeans(d$Z)
      list(Omega = -tcrossprod(Zc) * mean(m) / visits$n_subjects, weight = sum(m))
    },
    events = last_totals,
    # Its sandwich is held with the fit's shape (`fit$shape$V`), and so is
    # its small-sample correction (see stacked_variance()).
    matrices = function(fit, visits, control) {
      fit$stacked <- stacked_of(fit$shape, length(fit$coefficients))
      fit
    },
    sandwich_pieces = function(fit, visits) stop("see stacked_variance()", call. = FALSE),
    band_pieces = function(object) frailty_pieces(object))
}

# The knots of the shape, and the data of the shape routine from the visits
# used: each interval between consecutive ones of a subject (from time 0),
# its count, its subject (from 0, among the subjects with visits used) and
# each subject's covariates on the internal scale, a column each.
frailty_data <- function(visits, control) {
  used <- which(visits$used)
  m <- length(used)
  subject <- visits$subject[used]
  time <- visits$time[used]
  total <- visits$total[used]
  first <- c(TRUE, subject[-1L] != subject[-m])
  left <- c(0, time[-m])
  left[first] <- 0
  count <- total - c(0, total[-m])
  count[first] <- total[first]
  n <- sum(first)
  list(left = left, right = time, count = count, subject = cumsum(first) - 1L, n = n,
       Z = visits$z[, first, drop = FALSE],
       knots = shape_knots(time, count, n, control$knots))
}

# The default number of knots: round(3 n^(1/3)) + 2 for n subjects. A
# simulation (bench/informative.R) left no bias beyond its Monte Carlo
# error with it on a curved baseline, where n^(1/3) + 2 left some.
default_knots <- function(n) round(3 * n^(1 / 3)) + 2L

# Knots at 0, at quantiles of the right ends of the intervals with events,
# and at the last visit; `k` of them where the data allow as many distinct
# ones. The quantiles are right ends themselves (type 1), so that a visit
# time lies at every knot: two knots with no visit time between them would
# leave the shape's rise between them split between two increments that no
# count tells apart.
shape_knots <- function(right, count, n, k = NULL) {
  if (is.null(k)) k <- default_knots(n)
  tau <- max(right)
  ends <- right[count > 0]
  inner <- if (k > 2L) {
    unique(stats::quantile(ends, seq_len(k - 2L) / (k - 1L), names = FALSE, type = 1))
  }
  c(0, inner[inner > 0 & inner < tau], tau)
}

# The fit on the internal scale: the shape by its conditional likelihood,
# then the rate equation of the totals over it (native_shape_fit()), and
# their stacked sandwich.
fit_frailty <- function(visits, control) {
  d <- frailty_data(visits, control)
  L <- length(d$knots) - 1L
  p <- nrow(d$Z)
  # Only a subject with events and more than one interval tells how the
  # events fall in time: the likelihood of the shape is theirs alone.
  intervals <- tabulate(d$subject + 1L, d$n)
  total <- drop(rowsum_all(d$count, d$subject + 1L, d$n))
  if (!any(intervals > 1L & total > 0)) {
    stop("No subject with events was seen more than once, so the shape of the baseline ",
         "(how the events fall in time) cannot be estimated: method = \"frailty\" reads it ",
         "from how each subject's events are shared between their visits.", call. = FALSE)
  }
  res <- native_shape_fit(d$left, d$right, d$count, d$subject, d$n, d$knots, d$Z,
                          numeric(L), control$max_iter, control$loglik_tol * 1e-2)
  if (is.null(res$y)) {
    stop("The conditional likelihood of the baseline's shape is not finite at its start: ",
         "an interval with events has no length.", call. = FALSE)
  }
  if (is.null(res$theta)) {
    stop(sprintf("The rate equation of the subjects' totals could not be solved (%s).",
                 gsub("_", " ", res$rate_status)), call. = FALSE)
  }
  alpha <- res$theta[1L]
  beta <- res$theta[-1L]
  shape_at_grid <- stats::approx(d$knots, res$shape, xout = visits$grid, rule = 2,
                                 ties = "ordered")$y
  level <- exp(alpha) * shape_at_grid
  certificate <- frailty_certificate(res, d, beta, visits, control)
  # A subject with events whose follow-up ends before the shape reaches
  # 1 / n would divide its total by next to nothing; it is divided by 1 / n,
  # and the coefficients lean on it all the same: summary() says so.
  last <- !duplicated(d$subject, fromLast = TRUE)
  at_last <- stats::approx(d$knots, res$shape, xout = d$right[last], rule = 2,
                           ties = "ordered")$y
  floored <- sum(at_last < 1 / d$n & total > 0)
  shape <- list(knots = d$knots, eta = res$eta, level = res$shape, alpha = alpha,
                loglik = res$loglik, y = res$y, V = res$V, V_corrected = res$V_corrected,
                leverage = res$leverage, alone = res$alone, influence = res$influence,
                rate_information = res$rate_information, held = res$held,
                status = res$status, definite = res$definite, floored = floored)
  list(coefficients = beta, lambda = diff(c(0, level)), baseline_mean = level,
       loglik = NA_real_, iterations = as.integer(res$iterations),
       rate_iterations = as.integer(res$rate_iterations), converged = certificate$holds,
       algorithm = "sieve-newton", criterion = NA_real_, start_method = "none",
       certificate = certificate, shape = shape, stacked = stacked_of(shape, p))
}

# The coefficients' block of the stacked sandwich of (eta, alpha, beta),
# with and without its small-sample correction, and the subjects'
# leverages in the rate equation.
stacked_of <- function(shape, p) {
  block <- function(V) {
    if (is.null(V)) return(NULL)
    b <- nrow(V) - p + seq_len(p)
    V[b, b, drop = FALSE]
  }
  list(plain = block(shape$V), corrected = block(shape$V_corrected), leverage = shape$leverage)
}

# The stacked sandwich of the coefficients (internal scale), corrected for
# small samples or not. The correction (Mancl & DeRouen 2001) divides each
# subject's residual in the rate equation by 1 - h, h its leverage there;
# where a subject alone informs a coefficient (h = 1), as one subject with a
# covariate value of its own does, it does not exist: no standard errors,
# with a warning naming the coefficients.
stacked_variance <- function(fit, visits, corrected) {
  stacked <- fit$stacked
  if (is.null(stacked$plain)) stop("the stacked sandwich is singular", call. = FALSE)
  if (!corrected) return(stacked$plain)
  if (!is.null(stacked$corrected)) return(stacked$corrected)
  # The direction the subject of leverage 1 alone informs (native), in
  # standard deviations of the information of each coefficient.
  information <- diag(fit$shape$rate_information)[-1L]
  size <- abs(fit$shape$alone) * sqrt(information)
  lost <- rownames(visits$x)[size >= 0.25 * max(size)]
  warning(sprintf(paste0(
    "The small-sample correction of the sandwich does not exist: one subject alone carries ",
    "the information on %s, so no standard errors are given; ",
    "voskam_control(small_sample = FALSE) gives the uncorrected sandwich."),
    paste0("`", lost, "`", collapse = ", ")), call. = FALSE)
  matrix(NA_real_, length(fit$coefficients), length(fit$coefficients))
}

# The working log-likelihood of the totals, sum y (alpha + z'beta) -
# exp(alpha + z'beta), at alpha maximised for beta; NA where it overflows.
working_loglik <- function(Z, y, beta) {
  eta <- if (length(beta)) drop(crossprod(Z, beta)) else numeric(length(y))
  top <- max(eta)
  W <- sum(exp(eta - top))
  Y <- sum(y)
  value <- sum(y * eta) + Y * (log(Y / W) - top - 1)
  if (is.finite(value)) value else NA_real_
}

# The certificate: the shape at a maximum of its conditional likelihood on
# the knots (no Newton step promises a rise, the information positive
# definite; native), and the rate equation solved with the information in
# the coefficients (alpha profiled out) positive definite, as for the
# equations of the other estimators. `failed` may name "shape".
frailty_certificate <- function(res, d, beta, visits, control) {
  # The rate equation's score and information at its solution (native),
  # in (alpha, beta); with alpha profiled out, those of beta alone.
  U <- res$rate_score
  M <- res$rate_information
  b <- seq_along(beta) + 1L
  info <- M[b, b, drop = FALSE] - tcrossprod(M[b, 1L]) / M[1L, 1L]
  profiled <- U[b] - M[b, 1L] * U[1L] / M[1L, 1L]
  certificate <- equation_certificate(matrix(profiled, 1L), info, visits, sum(res$y), control,
                                      objective = res$rate_loglik)
  # The rise that a Newton step in alpha and beta together would give.
  full <- tryCatch(sum(U * solve(M, U)) / 2, error = function(e) Inf)
  if (certificate$definite) {
    certificate$rise <- full
    certificate$failed <- setdiff(certificate$failed, "score")
    if (!(full <= certificate$tolerance)) certificate$failed <- c("score", certificate$failed)
  }
  shape_ok <- identical(res$status, "converged") && isTRUE(res$definite)
  if (!shape_ok) certificate$failed <- c("shape", certificate$failed)
  certificate$holds <- !length(certificate$failed)
  certificate$shape <- list(status = res$status, definite = res$definite,
                            loglik = res$loglik, knots = length(d$knots))
  certificate
}

# Covariates must be fixed per subject: the rate equation gives each
# subject one rate over its whole follow-up.
check_subject_covariates <- function(visits, summary) {
  if (nrow(visits$x) == 0L || !any(summary$varying)) return(invisible())
  # A term such as poly() can differ between the rows of a subject by
  # rounding alone: that is no change.
  used <- visits$used
  subject <- visits$subject[used]
  first <- match(subject, subject)
  varying <- summary$varying
  for (k in which(varying)) {
    x <- visits$x[k, used]
    varying[k] <- max(abs(x - x[first])) > 1e-10 * max(abs(x))
  }
  if (!any(varying)) return(invisible())
  summary$varying <- varying
  stop(sprintf(paste0(
    "%s within subjects, and method = \"frailty\" needs covariates fixed per subject: it ",
    "compares the subjects' totals over their whole follow-up, each with one rate. Use ",
    "method = \"mle\" for covariates that change over time."),
    quote_names(rownames(visits$x)[summary$varying], "changes", "change")), call. = FALSE)
}

# The joint variance of the coefficients and the baseline at the grid
# times for bands, by the delta method from the stacked sandwich V of
# (eta_1.., alpha, beta). Lambda(t) = exp(alpha) F(t), and dF(t)/d eta_l =
# u_l (c_l(t) - F(t)) / sum(u), u = exp(eta), c_l(t) the share of knot
# interval l before t; an increment held at 0 is fixed, as the likelihood's
# baseline steps of 0 are. Between two knots Lambda is linear in t whatever
# the parameters, and so is its gradient: the variance at each grid time is
# that of the two knots about it, interpolated, so that its cost grows with
# the grid times, not with their square. Gives the parts joint_parts()
# gives (`var`, `cross`, `column`), and with `factors()` those of
# path_interval(), X = A V and Y = A for the gradient A of (beta, Lambda at
# the grid times).
frailty_pieces <- function(object) {
  shape <- object$shape
  v <- object$visits
  if (is.null(shape$V)) {
    stop("The stacked sandwich of this fit is singular, so the delta-method band is not ",
         "available; a bootstrap fit (variance = \"bootstrap\") gives one.", call. = FALSE)
  }
  p <- length(object$internal$beta)
  b <- seq_len(p)
  knots <- shape$knots
  L <- length(knots) - 1L
  u <- exp(shape$eta)
  # The gradient at the knots: rows beta, then Lambda at each knot.
  at_knots <- outer(seq_len(L + 1L), seq_len(L), function(m, l) as.numeric(l < m))
  dF <- (at_knots - shape$level) * rep(u / sum(u), each = L + 1L)
  free <- setdiff(seq_len(L), c(1L, which(shape$held)))
  q <- nrow(shape$V)
  A <- matrix(0, p + L + 1L, q)
  if (p) A[b, q - p + b] <- diag(p)
  A[p + seq_len(L + 1L), seq_along(free)] <- exp(shape$alpha) * dF[, free, drop = FALSE]
  A[p + seq_len(L + 1L), length(free) + 1L] <- exp(shape$alpha) * shape$level
  S <- A %*% shape$V %*% t(A)
  S <- (S + t(S)) / 2
  # Each grid time between knots l and l + 1, at share w of the way.
  l <- pmin(findInterval(v$grid, knots), L)
  w <- (v$grid - knots[l]) / (knots[l + 1L] - knots[l])
  i0 <- p + l
  i1 <- p + l + 1L
  var <- (1 - w)^2 * S[cbind(i0, i0)] + 2 * w * (1 - w) * S[cbind(i0, i1)] +
    w^2 * S[cbind(i1, i1)]
  cross <- (1 - w) * S[i0, b, drop = FALSE] + w * S[i1, b, drop = FALSE]
  K <- length(v$grid)
  factors <- function() {
    too_many_parameters(p + K)
    G <- rbind(A[b, , drop = FALSE], (1 - w) * A[i0, , drop = FALSE] + w * A[i1, , drop = FALSE])
    list(X = G %*% shape$V, Y = G)
  }
  list(var = c(diag(S)[b], var), cross = rbind(S[b, b, drop = FALSE], cross),
       column = seq_len(K), factors = factors)
}

# The subjects' influence on the coefficients (internal scale, a column per
# subject of the visit table, 0 for a subject without visits used), from
# the stacked estimating functions: their sum of outer products is the
# stacked sandwich.
frailty_influence <- function(fit, visits, n_subjects) {
  influence <- fit$shape$influence
  if (is.null(influence)) stop("the stacked sandwich is singular", call. = FALSE)
  out <- matrix(0, nrow(influence), n_subjects)
  out[, unique(visits$subject[visits$used])] <- influence
  out
}
