// The routines reachable from R. Each builds its named result list and
// raises its own failures with fixed messages.
#ifndef VOSKAM_ROUTINES_H
#define VOSKAM_ROUTINES_H

#include "voskam.h"

// The routines' own failure messages, each written once. The R tests read
// the same texts from tests/testthat/helper-messages.R.
namespace routine_messages {
// Adjacent literals are joined into one, so the space before a closing quote keeps two words
// apart. The constexpr arrays have internal linkage, so several sources can include this header
// without clashing at link time.
constexpr const char em_pass_failed[] =
    "The EM algorithm failed: the information matrix is singular or the "
    "linear predictor overflowed. Check for collinear or badly scaled "
    "covariates.";
constexpr const char em_second_pass_failed[] =
    "The EM algorithm failed after one pass; check for collinear or badly "
    "scaled covariates.";
constexpr const char covariance_overflow[] =
    "The linear predictor overflowed while computing the covariance; check "
    "for badly scaled covariates.";
constexpr const char profile_overflow[] =
    "The linear predictor overflowed while computing the profile likelihood; "
    "check for badly scaled covariates.";
// profile_gradient() keeps this case apart as perturbed_overflow: the risks at beta itself were
// finite, and those with one coefficient moved by h were not.
constexpr const char profile_perturbed_overflow[] =
    "The linear predictor overflowed while perturbing the coefficients for "
    "the profile likelihood.";
constexpr const char mean_overflow[] =
    "The linear predictor overflowed; check for collinear or badly scaled "
    "covariates.";
constexpr const char mean_singular[] =
    "The estimating equation has a singular derivative; the covariates may be "
    "collinear.";
// pseudo_fit_cpp() raises this when the block fit at its final coefficients is not ok, after the
// climb itself has ended.
constexpr const char mean_overflow_at_solution[] =
    "The linear predictor overflowed at the solution.";
// Tested before the core runs, so R sees this text and not the exception isotonic_blocks() throws
// for the same mismatch.
constexpr const char isotonic_lengths[] =
    "total and weight must have the same length.";
// Pooling compares ratios of total to weight. A zero weight would make a ratio infinite or NaN,
// and a NaN compares false, which would end the pooling early.
constexpr const char isotonic_values[] =
    "Every weight must be positive and finite, and every total finite.";
// Shared by pseudo_profile_cpp() and pseudo_fit_cpp(). A column of X is one cell, and its rows are
// the coefficients.
constexpr const char pseudo_lengths[] =
    "cell_grid and cell_count must have one entry per column of X.";
// Raised by the fit alone of the two pseudo-likelihood routines that take cells, since the profile
// needs no subjects.
constexpr const char pseudo_subjects[] = "cell_subject must have one entry per column of X.";
// Indices count from 0 here, so with n_grid 5 the last valid grid time is 4. A count of zero is
// valid.
constexpr const char pseudo_cells[] =
    "Every cell must lie within n_grid and belong to a subject below n_subjects, and every "
    "count be finite and non-negative.";
// The bounds come from the fit's state: iterations is held in an unsigned int, and pseudo_fit()
// keeps the last ten coefficient vectors.
constexpr const char pseudo_state[] =
    "iterations must be a whole non-negative value below 2^32, and trail hold one row per "
    "coefficient and at most ten columns.";
// Raised before any step is taken, when the profile at the coefficients handed in is not ok.
constexpr const char pseudo_start[] =
    "The starting coefficients make the linear predictor overflow; give a smaller `start`.";
constexpr const char segment_lengths[] =
    "seg_start, seg_end and seg_panel must have one entry per row of Z.";
// Start and end may be equal, so a segment can begin and end at the same position.
constexpr const char segment_positions[] =
    "Every segment must end no earlier than it starts and within n_grid, "
    "belong to a panel, and every panel count be finite and non-negative.";
// Z is laid out the other way round from X: its columns are the coefficients and its rows the
// segments.
constexpr const char segment_beta[] = "beta must have one entry per column of Z.";
// Support points count from 1, unlike cell_grid, which counts from 0. Equal neighbouring levels
// are accepted, equal support points are not.
constexpr const char segment_support[] =
    "support must increase strictly within 1..n_grid, with one level per point, "
    "the levels finite, non-negative and non-decreasing.";
constexpr const char segment_start[] =
    "The likelihood is not finite at the given point: a rate overflows, or a "
    "panel with events has no mean.";
// The same limits as pseudo_state, but with two counters in place of one.
constexpr const char segment_state[] =
    "counts must hold two whole non-negative values below 2^32, and trail one row "
    "per coefficient and at most ten columns.";
constexpr const char pieces_subjects[] =
    "panel_subject must have one entry per panel count.";
constexpr const char pieces_singular_levels[] =
    "the information of the baseline's levels is singular";
constexpr const char pieces_singular_block[] =
    "a subject's block of the small-sample correction is singular";
// lambda holds increments, which may rise and fall from one interval to the next, whereas the
// levels that go with a support may not decrease.
constexpr const char segment_lambda[] =
    "lambda must hold one finite, non-negative increment per grid interval.";
// Subjects 0, 0, 1 are accepted; 0, 1, 0 is not, because subject 0 is split.
constexpr const char panel_subject_order[] =
    "panel_subject must give each panel a subject below n_subjects, a subject's "
    "panels consecutive.";
// A forward difference divides by h, so zero is ruled out as well as negative values.
constexpr const char profile_h[] = "h must be positive and finite.";
// Moving coefficient k by h adds h times covariate k to the linear predictor, so a smaller h
// shrinks the change that overflowed.
constexpr const char profile_moved_overflow[] =
    "The linear predictor overflowed at a coefficient moved by `h`; use a smaller `h`.";
constexpr const char leverage_shapes[] =
    "K_Dt must have the shape of Dt, K_e and subject one entry per row of Dt, Q be square "
    "and floor hold one entry per column of Dt, and every subject lie below n_subjects.";
constexpr const char grouped_shapes[] =
    "subject, group, y and mu must have one entry per column of X, every group lie below "
    "n_groups and every mean not be infinite.";
constexpr const char covariate_shapes[] =
    "value and subject must have one entry per column of X, and every row lie below it.";
// One value per knot interval is one fewer than the knots: knots 0, 1, 3 bound two intervals, so
// eta_start holds two values.
constexpr const char shape_arguments[] =
    "left, right, count and subject must have one entry per interval, every subject lie "
    "below n_subjects and have a column of Z, the knots rise from 0 to at least every right "
    "end, eta_start hold one value per knot interval, each interval end after it starts and "
    "every count be finite and not negative.";
constexpr const char segment_singular[] =
    "The likelihood fit met a singular information matrix.";
}  // namespace routine_messages

// Refuses a number of subjects beyond R's matrix dimensions, before
// anything with a row per subject is allocated: a fact about R's matrices,
// which hold at most INT_MAX rows.
void require_matrix_rows(unsigned int n_subjects);

// The starting values are passed by value, so the routine has its own copies to work on. Arguments
// named cell_ run along the columns of X, while panel_count and panel_subject have one entry per
// panel; cell_panel links the two.
Rcpp::List em_fit_cpp(const arma::mat& X, const voskam::index_vec& cell_subject,
                      const voskam::index_vec& cell_grid,
                      const voskam::index_vec& cell_panel,
                      const arma::vec& panel_count,
                      const voskam::index_vec& panel_subject,
                      unsigned int n_subjects, unsigned int n_grid,
                      arma::vec beta_start, arma::vec lambda_start,
                      unsigned int max_iter, double tol, bool accelerate);

// beta and lambda are const here, in contrast to the starting values of em_fit_cpp(): the point is
// given, not sought.
Rcpp::List covariance_cpp(const arma::mat& X,
                          const voskam::index_vec& cell_subject,
                          const voskam::index_vec& cell_grid,
                          const voskam::index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const voskam::index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid,
                          const arma::vec& beta, const arma::vec& lambda);

// In the core, max_iter and tol apply to each profiling of the baseline separately, and there is
// one at beta and one per coefficient. With 3 coefficients and max_iter 100 that allows up to 400
// cycles.
Rcpp::List profile_gradient_cpp(
    const arma::mat& X, const voskam::index_vec& cell_subject,
    const voskam::index_vec& cell_grid, const voskam::index_vec& cell_panel,
    const arma::vec& panel_count, const voskam::index_vec& panel_subject,
    unsigned int n_subjects, unsigned int n_grid, const arma::vec& beta,
    const arma::vec& lambda, double h, unsigned int max_iter, double tol);

// Counts belong to cells here, so there is no cell_panel or panel_count as in the routines above.
Rcpp::List mean_fit_cpp(const arma::mat& X,
                        const voskam::index_vec& cell_subject,
                        const voskam::index_vec& cell_grid,
                        const arma::vec& cell_count, unsigned int n_subjects,
                        unsigned int n_grid, arma::vec beta_start,
                        unsigned int max_iter, double tol);

Rcpp::List isotonic_blocks_cpp(const arma::vec& total, const arma::vec& weight);

// Overflow and a vanished risk total come back in the list's status and are not raised as errors,
// so the caller has to read status before the other entries.
Rcpp::List pseudo_profile_cpp(const arma::mat& X, const voskam::index_vec& cell_grid,
                              const arma::vec& cell_count, unsigned int n_grid,
                              const arma::vec& beta);

// iterations, converged, criterion, trail and spread are the state of an earlier round. With 7
// iterations handed in and a max_iter of 20, up to 13 steps remain. The fit raises an error where
// the start fails, unlike pseudo_profile_cpp().
Rcpp::List pseudo_fit_cpp(const arma::mat& X, const voskam::index_vec& cell_subject,
                          const voskam::index_vec& cell_grid, const arma::vec& cell_count,
                          unsigned int n_subjects, unsigned int n_grid, arma::vec beta,
                          const voskam::PseudoSettings& settings, double iterations,
                          bool converged, double criterion, const arma::mat& trail,
                          const arma::vec& spread);

// support and level go together entry by entry: level(i) is the baseline's value at support(i).
Rcpp::List segment_point_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                             const voskam::index_vec& support, const arma::vec& level);

Rcpp::List segment_certificate_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                                   const voskam::index_vec& support, const arma::vec& level,
                                   double loglik_tol);

// counts, trail and spread carry the state between calls, as the loose arguments of
// pseudo_fit_cpp() do.
Rcpp::List support_newton_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const voskam::index_vec& support, const arma::vec& level,
                              const voskam::NewtonSettings& settings, const arma::vec& counts,
                              const arma::mat& trail, const arma::vec& spread);

Rcpp::List support_pieces_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const voskam::index_vec& support, const arma::vec& level,
                              const voskam::index_vec& panel_subject);

Rcpp::List segment_derivatives_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                                   const voskam::index_vec& support, const arma::vec& level,
                                   bool observed);

// Takes the baseline as increments per grid interval, where the routines above take it as a
// support with levels.
Rcpp::List fitted_support_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const arma::vec& lambda);

Rcpp::List segment_covariance_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                                  const arma::vec& lambda, const voskam::index_vec& panel_subject,
                                  unsigned int n_subjects);

Rcpp::List profile_scores_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const voskam::index_vec& support, const arma::vec& level, double h,
                              const voskam::NewtonSettings& settings,
                              const voskam::index_vec& panel_subject, unsigned int n_subjects);

Rcpp::List score_products_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const voskam::index_vec& support, const arma::vec& level,
                              const voskam::index_vec& panel_subject, unsigned int n_subjects);

// A Dt of 6 rows and 2 columns needs a K_Dt of the same shape, 6 entries in K_e and in subject,
// and 2 in floor.
Rcpp::List leverage_sandwich_cpp(const arma::mat& Dt, const arma::mat& K_Dt, const arma::vec& K_e,
                                 const arma::mat& Q, const arma::vec& floor,
                                 const voskam::index_vec& subject, unsigned int n_subjects);

Rcpp::List grouped_pieces_cpp(const arma::mat& X, const voskam::index_vec& subject,
                              const voskam::index_vec& group, const arma::vec& y,
                              const arma::vec& mu, unsigned int n_groups);

// Z has one column per subject here, unlike the Z of the segment routines, whose columns are the
// coefficients.
Rcpp::List shape_fit_cpp(const arma::vec& left, const arma::vec& right, const arma::vec& count,
                         const voskam::index_vec& subject, unsigned int n_subjects,
                         const arma::vec& knots, const arma::mat& Z, arma::vec eta_start,
                         unsigned int max_iter, double tol);

// rows picks rows of X, which are covariates, while value and subject run along its columns.
Rcpp::List covariate_summary_cpp(const arma::mat& X, const voskam::index_vec& rows,
                                 const arma::vec& value, const voskam::index_vec& subject);

#endif
