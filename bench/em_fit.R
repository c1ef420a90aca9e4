# Maximum-likelihood fit on a simulated cohort: accelerated against plain
# EM, in passes and CPU time to the same log-likelihood, and the cost of one
# pass against one evaluation of exp(x_c' beta) over all cells.
source(file.path(Sys.getenv("VOSKAM_BENCH_DIR", "bench"), "common.R"))

cat("== EM fit on a simulated cohort\n")
d <- sim_visits(10000, max_grid = 400, max_gap = 11, mean_follow_up = 35)
cells <- expand_cells(d)
n_cells <- ncol(cells$X)
cat(sprintf("  %d subjects, %d visits, %d cells, %d grid intervals, p = 5\n",
            cells$n_subjects, nrow(d), n_cells, cells$n_grid))
size <- "cohort"
beta0 <- rep(0, 5)
lambda0 <- lambda_start_of(cells, d)
defaults <- formals(voskam::voskam_control)
tol <- eval(defaults$tol)
max_iter <- eval(defaults$max_iter)
# The quick run caps the reference fit; the full run uses the default cap.
ref_iter <- if (bench_full) max_iter else min(max_iter, 250)

# Reference: the accelerated fit with the default tolerance.
ref <- measure(em_fit(cells, beta0, lambda0, ref_iter, tol, TRUE), budget = 0)
acc_fit <- ref$value
cat(sprintf("  accelerated, tol %g, max_iter %d: %d iterations, %d passes, converged %s, loglik %.6f, %.2f s\n",
            tol, ref_iter, acc_fit$iterations, acc_fit$passes,
            acc_fit$converged, acc_fit$loglik, ref$time))
plain_cap <- max(5000, 4 * acc_fit$passes)
plain_ref <- measure(em_fit(cells, beta0, lambda0, min(plain_cap, 2000), tol,
                            FALSE), budget = 0)
cat(sprintf("  plain, tol %g: %d passes, converged %s, loglik %.6f, %.2f s\n",
            tol, plain_ref$value$passes, plain_ref$value$converged,
            plain_ref$value$loglik, plain_ref$time))
record("EM cohort", "accel: converged at tol?", size, ref$time, "passes",
       acc_fit$passes, acc_fit$passes / max(1, acc_fit$iterations),
       note = sprintf("tol %g, max_iter %d: %s after %d iterations (ratio = passes per iteration)",
                      tol, ref_iter,
                      if (acc_fit$converged) "converged" else "NOT converged",
                      acc_fit$iterations))

# The same log-likelihood: within `delta` of the reference.
delta <- 0.01
target <- acc_fit$loglik - delta

# Iterations each method needs to reach the target; every iteration depends
# only on the point it starts from, so fits resumed in chunks follow the
# uninterrupted path.
iterations_to <- function(accelerate, chunk, cap) {
  b <- beta0
  l <- lambda0
  it <- 0
  passes <- 0
  repeat {
    r <- em_fit(cells, b, l, chunk, 0, accelerate)
    if (r$loglik >= target && chunk > 1) {
      # Within the last chunk, one iteration at a time.
      chunk <- 1
      next
    }
    it <- it + r$iterations
    passes <- passes + r$passes
    b <- drop(r$beta)
    l <- drop(r$lambda)
    if (r$loglik >= target || passes >= cap) break
  }
  list(iterations = it, passes = passes, reached = r$loglik >= target)
}

acc <- iterations_to(TRUE, 1, plain_cap)
plain <- iterations_to(FALSE, 25, plain_cap)
acc_t <- measure(em_fit(cells, beta0, lambda0, acc$iterations, 0, TRUE),
                 budget = 3, min_reps = 1)
plain_t <- measure(em_fit(cells, beta0, lambda0, plain$iterations, 0, FALSE),
                   budget = 0)
cat(sprintf("  to loglik >= %.4f: accelerated %d passes (%.2f s), plain %d passes%s (%.2f s)\n",
            target, acc$passes, acc_t$time, plain$passes,
            if (plain$reached) "" else " (cap, not reached)", plain_t$time))
record("EM cohort", "passes to same loglik", size, acc$passes, "plain EM",
       plain$passes, plain$passes / acc$passes, unit = "passes",
       note = sprintf("loglik within %g of the accelerated default fit (%.3f)%s; ratio = plain / accelerated",
                      delta, acc_fit$loglik,
                      if (plain$reached) "" else "; plain hit the pass cap"))
record("EM cohort", "time to same loglik", size, acc_t$time, "plain EM",
       plain_t$time, plain_t$time / acc_t$time,
       note = "CPU s of one .Call; ratio = plain / accelerated")

# One pass against the exp(x'beta) floor, both in this process.
per_pass <- plain_t$time / plain$passes
beta_at <- drop(acc_fit$beta)
floor_t <- measure(exp(drop(crossprod(cells$X, beta_at))), budget = 1,
                   min_reps = 5)
record("EM cohort", "one EM pass", size, per_pass,
       "R exp(crossprod(X, beta))", floor_t$time, per_pass / floor_t$time,
       note = sprintf("pass = plain fit time / passes (%d cells); C++ ratio in the core rows",
                      n_cells))
