# The native routines: the only file that calls them. Each is reached
# through call_native(), and a failure reaches the user through
# with_user_call().

# A native routine's failure, with its condition kept as the parent;
# with_user_call() re-raises it with the user's call.
call_native <- function(routine, ...) {
  tryCatch(.Call(routine, ...), error = function(e) {
    stop(structure(class = c("voskam_native_error", "error", "condition"),
                   list(message = conditionMessage(e), call = NULL, parent = e)))
  })
}

# Evaluates `expr`, the work of a user-level function, so that a native
# routine's failure there stops with the user's `call`.
with_user_call <- function(call, expr) {
  tryCatch(expr, voskam_native_error = function(e) {
    e$call <- call
    stop(e)
  })
}

# The native routines on a set of cells (see expand.R), each through
# call_native().
native_mean_fit <- function(cells, count, beta, max_iter, tol) {
  call_native(`_voskam_mean_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid, count,
              cells$n_subjects, cells$n_grid, beta, max_iter, tol)
}

native_em_fit <- function(cells, beta, lambda, max_iter, tol, accelerate) {
  call_native(`_voskam_em_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid,
              cells$cell_panel, cells$panel_count, cells$panel_subject, cells$n_subjects,
              cells$n_grid, beta, lambda, max_iter, tol, accelerate)
}

native_pseudo_profile <- function(cells, count, beta) {
  call_native(`_voskam_pseudo_profile_cpp`, cells$X, cells$cell_grid, count, cells$n_grid,
              beta)
}

native_pseudo_fit <- function(cells, count, beta, max_iter, tol, state) {
  call_native(`_voskam_pseudo_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid, count,
              cells$n_subjects, cells$n_grid, beta, max_iter, tol, state$iterations,
              state$converged, state$criterion, state$trail, state$spread)
}

native_segment_point <- function(sg, beta, support, level) {
  call_native(`_voskam_segment_point_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, support, level)
}

native_segment_certificate <- function(sg, pt, loglik_tol) {
  call_native(`_voskam_segment_certificate_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, pt$beta, pt$support, pt$level, loglik_tol)
}

native_support_newton <- function(sg, pt, free, watch, max_iter, tol, loglik_tol,
                                  certificate_loglik_tol, round_seconds, state) {
  call_native(`_voskam_support_newton_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, pt$beta, pt$support, pt$level, free, watch, max_iter, tol, loglik_tol,
              certificate_loglik_tol, round_seconds, state$counts, state$trail, state$spread)
}

native_support_pieces <- function(sg, beta, support, level) {
  call_native(`_voskam_support_pieces_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, support, level, sg$panel_subject - 1L)
}

native_segment_derivatives <- function(sg, pt, observed) {
  call_native(`_voskam_segment_derivatives_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, pt$beta, pt$support, pt$level, observed)
}

native_fitted_support <- function(sg, beta, lambda) {
  call_native(`_voskam_fitted_support_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, lambda)
}

native_segment_covariance <- function(sg, beta, lambda) {
  call_native(`_voskam_segment_covariance_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, beta, lambda, sg$panel_subject - 1L, sg$n_subjects)
}

native_profile_scores <- function(sg, beta, support, level, h, control) {
  call_native(`_voskam_profile_scores_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, support, level, h, control$profile_max_iter, control$tol,
              control$profile_tol, control$loglik_tol, sg$panel_subject - 1L, sg$n_subjects)
}

native_score_products <- function(sg, pt) {
  call_native(`_voskam_score_products_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              pt$beta, pt$support, pt$level, sg$panel_subject - 1L, sg$n_subjects)
}

native_grouped_pieces <- function(X, subject, group, y, mu, n_groups) {
  call_native(`_voskam_grouped_pieces_cpp`, X, subject, group, y, mu, n_groups)
}

native_leverage_sandwich <- function(Dt, K_Dt, K_e, Q, floor, subject, n_subjects) {
  call_native(`_voskam_leverage_sandwich_cpp`, Dt, K_Dt, K_e, Q, floor, subject, n_subjects)
}

native_isotonic_blocks <- function(total, weight) {
  call_native(`_voskam_isotonic_blocks_cpp`, total, weight)
}

# The covariates' summary over the visits `used` (see check_empty_levels()).
native_covariate_summary <- function(x, used, value, subject) {
  call_native(`_voskam_covariate_summary_cpp`, x, which(used) - 1L, value, subject)
}

# The shape of the baseline on `knots` and the rate of each subject's total
# (shape.cpp), from the intervals between visits (times, counts, subjects
# from 0) and the subjects' covariates `Z`, a column each.
native_shape_fit <- function(left, right, count, subject, n_subjects, knots, Z, eta, max_iter,
                             tol) {
  call_native(`_voskam_shape_fit_cpp`, left, right, count, subject, n_subjects, knots, Z, eta,
              max_iter, tol)
}

native_covariance <- function(cells, beta, lambda) {
  call_native(`_voskam_covariance_cpp`, cells$X, cells$cell_subject, cells$cell_grid,
              cells$cell_panel, cells$panel_count, cells$panel_subject, cells$n_subjects,
              cells$n_grid, beta, lambda)
}
