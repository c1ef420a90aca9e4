# The native routines' own failure messages (src/routines.h), written once
# for the R tests: the routine tests and the fuzz test's child script
# (scripts/fuzz-child.R) both read this table.
routine_messages <- list(
  em_pass_failed = paste(
    "The EM algorithm failed: the information matrix is singular or the linear predictor",
    "overflowed. Check for collinear or badly scaled covariates."),
  em_second_pass_failed =
    "The EM algorithm failed after one pass; check for collinear or badly scaled covariates.",
  covariance_overflow = paste(
    "The linear predictor overflowed while computing the covariance; check for badly scaled",
    "covariates."),
  profile_overflow = paste(
    "The linear predictor overflowed while computing the profile likelihood; check for badly",
    "scaled covariates."),
  profile_perturbed_overflow = paste(
    "The linear predictor overflowed while perturbing the coefficients for the profile",
    "likelihood."),
  mean_overflow = "The linear predictor overflowed; check for collinear or badly scaled covariates.",
  mean_singular =
    "The estimating equation has a singular derivative; the covariates may be collinear.",
  mean_overflow_at_solution = "The linear predictor overflowed at the solution.",
  isotonic_lengths = "total and weight must have the same length.",
  isotonic_values = "Every weight must be positive and finite, and every total finite.",
  pseudo_lengths = "cell_grid and cell_count must have one entry per column of X.",
  pseudo_subjects = "cell_subject must have one entry per column of X.",
  pseudo_cells = paste(
    "Every cell must lie within n_grid and belong to a subject below n_subjects, and every",
    "count be finite and non-negative."),
  pseudo_state = paste(
    "iterations must be a whole non-negative value below 2^32, and trail hold one row per",
    "coefficient and at most ten columns."),
  pseudo_start =
    "The starting coefficients make the linear predictor overflow; give a smaller `start`.",
  segment_lengths = "seg_start, seg_end and seg_panel must have one entry per row of Z.",
  segment_positions = paste(
    "Every segment must end no earlier than it starts and within n_grid, belong to a panel,",
    "and every panel count be finite and non-negative."),
  segment_beta = "beta must have one entry per column of Z.",
  segment_support = paste(
    "support must increase strictly within 1..n_grid, with one level per point, the levels",
    "finite, non-negative and non-decreasing."),
  segment_start = paste(
    "The likelihood is not finite at the given point: a rate overflows, or a panel with",
    "events has no mean."),
  segment_state = paste(
    "counts must hold two whole non-negative values below 2^32, and trail one row per",
    "coefficient and at most ten columns."),
  segment_lambda = "lambda must hold one finite, non-negative increment per grid interval.",
  panel_subject_order = paste(
    "panel_subject must give each panel a subject below n_subjects, a subject's panels",
    "consecutive."),
  profile_h = "h must be positive and finite.",
  profile_moved_overflow =
    "The linear predictor overflowed at a coefficient moved by `h`; use a smaller `h`.",
  leverage_shapes = paste(
    "K_Dt must have the shape of Dt, K_e and subject one entry per row of Dt, Q be square and",
    "floor hold one entry per column of Dt, and every subject lie below n_subjects."),
  grouped_shapes = paste(
    "subject, group, y and mu must have one entry per column of X, every group lie below",
    "n_groups and every mean not be infinite."),
  segment_singular = "The likelihood fit met a singular information matrix.",
  covariate_shapes = paste(
    "value and subject must have one entry per column of X, and every row lie below it."),
  shape_arguments = paste(
    "left, right, count and subject must have one entry per interval, every subject lie",
    "below n_subjects and have a column of Z, the knots rise from 0 to at least every right",
    "end, eta_start hold one value per knot interval, each interval end after it starts and",
    "every count be finite and not negative."),
  pieces_subjects = "panel_subject must have one entry per panel count.",
  pieces_singular_levels = "the information of the baseline's levels is singular",
  pieces_singular_block = "a subject's block of the small-sample correction is singular"
)

# Which routine raises each.
point_routines <- paste("segment_point_cpp segment_certificate_cpp support_newton_cpp",
                        "support_pieces_cpp segment_derivatives_cpp profile_scores_cpp",
                        "score_products_cpp")
lambda_routines <- "fitted_support_cpp segment_covariance_cpp"
segment_routines <- paste(point_routines, lambda_routines)
subject_routines <- "segment_covariance_cpp profile_scores_cpp score_products_cpp"
routine_message_owner <- c(
  em_pass_failed = "em_fit_cpp", em_second_pass_failed = "em_fit_cpp",
  covariance_overflow = "covariance_cpp segment_covariance_cpp", profile_overflow = "profile_gradient_cpp",
  profile_perturbed_overflow = "profile_gradient_cpp", mean_overflow = "mean_fit_cpp",
  mean_singular = "mean_fit_cpp", mean_overflow_at_solution = "mean_fit_cpp pseudo_fit_cpp",
  isotonic_lengths = "isotonic_blocks_cpp", isotonic_values = "isotonic_blocks_cpp",
  pseudo_lengths = "pseudo_profile_cpp pseudo_fit_cpp", pseudo_subjects = "pseudo_fit_cpp",
  pseudo_cells = "pseudo_fit_cpp", pseudo_state = "pseudo_fit_cpp",
  pseudo_start = "pseudo_fit_cpp", segment_lengths = segment_routines,
  segment_positions = segment_routines, segment_beta = segment_routines,
  segment_support = point_routines, segment_state = "support_newton_cpp",
  segment_start = paste("segment_certificate_cpp support_newton_cpp support_pieces_cpp",
                        "segment_derivatives_cpp fitted_support_cpp profile_scores_cpp",
                        "score_products_cpp"),
  segment_lambda = lambda_routines, panel_subject_order = subject_routines,
  profile_h = "profile_scores_cpp", profile_moved_overflow = "profile_scores_cpp",
  pieces_subjects = paste("support_pieces_cpp", subject_routines),
  pieces_singular_levels = "support_pieces_cpp",
  pieces_singular_block = "support_pieces_cpp", leverage_shapes = "leverage_sandwich_cpp",
  grouped_shapes = "grouped_pieces_cpp", covariate_shapes = "covariate_summary_cpp",
  shape_arguments = "shape_fit_cpp",
  segment_singular = "segment_certificate_cpp support_newton_cpp profile_scores_cpp")
