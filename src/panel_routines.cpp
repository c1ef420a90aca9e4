// Routines on panel intervals, reachable from R: the maximum-likelihood EM
// fit, the covariance pieces at given (beta, lambda), and per-subject
// profile-likelihood gradients. Each checks what R's arguments must satisfy
// beyond their conversion, runs the core (voskam.h), turns a failed status
// into its fixed message and builds the named result list.
#include "routines.h"

using voskam::index_vec;

// The start vectors arrive by value because they are moved into the Parameters record that em_fit
// starts from. Both tests on `beta_start` therefore have to stay ahead of that move.
Rcpp::List em_fit_cpp(const arma::mat& X, const index_vec& cell_subject,
                      const index_vec& cell_grid, const index_vec& cell_panel,
                      const arma::vec& panel_count,
                      const index_vec& panel_subject, unsigned int n_subjects,
                      unsigned int n_grid, arma::vec beta_start,
                      arma::vec lambda_start, unsigned int max_iter, double tol,
                      bool accelerate) {
  voskam::require_coefficients(beta_start, X, "beta_start");
  // require_coefficients cannot catch this case, since it throws only when there are fewer entries
  // than rows, and no length is below zero.
  if (X.n_rows == 0 && !beta_start.is_empty()) {
    // Without covariates the stacked parameter vector of the extrapolation
    // is all baseline, so stray coefficients would become increments.
    throw voskam::coefficient_count_error(beta_start, X, "beta_start");
  }
  const voskam::PanelData data =
      voskam::make_panel_data(X, cell_subject, cell_grid, cell_panel,
                              panel_count, panel_subject, n_subjects, n_grid);
  const voskam::EmFit fit = voskam::em_fit(
      data, voskam::Parameters{std::move(beta_start), std::move(lambda_start)},
      max_iter, tol, accelerate);
  // Rcpp::stop throws, so the failure cases need no break and no partial result reaches R.
  switch (fit.status) {
    case voskam::EmFit::Status::pass_failed:
      Rcpp::stop(routine_messages::em_pass_failed);
    case voskam::EmFit::Status::second_pass_failed:
      Rcpp::stop(routine_messages::em_second_pass_failed);
    // Stopping without convergence is not an error here: the list is still returned, and the R
    // side has to read `converged` to tell the two apart.
    case voskam::EmFit::Status::converged_or_stopped:
      break;
  }
  return Rcpp::List::create(
      Rcpp::Named("beta") = fit.params.beta, Rcpp::Named("lambda") = fit.params.lambda,
      Rcpp::Named("loglik") = fit.loglik,
      Rcpp::Named("iterations") = static_cast<double>(fit.iterations),
      Rcpp::Named("passes") = static_cast<double>(fit.passes),
      Rcpp::Named("converged") = fit.converged,
      Rcpp::Named("criterion") = fit.criterion);
}

// Evaluates the pieces at the given `beta` and `lambda` without refitting, so they describe the
// maximum-likelihood fit only if the caller passes its estimates. Both vectors are read by const
// reference and stay unchanged.
Rcpp::List covariance_cpp(const arma::mat& X, const index_vec& cell_subject,
                          const index_vec& cell_grid,
                          const index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid,
                          const arma::vec& beta, const arma::vec& lambda) {
  voskam::require_coefficients(beta, X, "beta");
  // Checked before the core runs, so that an unacceptable number of subjects is reported before
  // any of the work is done.
  require_matrix_rows(n_subjects);
  const voskam::PanelData data =
      voskam::make_panel_data(X, cell_subject, cell_grid, cell_panel,
                              panel_count, panel_subject, n_subjects, n_grid);
  const voskam::Covariance out = voskam::covariance(data, beta, lambda);
  // Overflow is the one failure singled out here; any other status goes on to the result list.
  if (out.status == voskam::Covariance::Status::overflow) {
    Rcpp::stop(routine_messages::covariance_overflow);
  }
  return Rcpp::List::create(Rcpp::Named("Omega") = out.omega,
                            Rcpp::Named("S") = out.outer,
                            Rcpp::Named("scores") = out.scores);
}

// Passes `h`, `max_iter` and `tol` straight to profile_gradient and makes no check of them here.
// The coefficient and subject checks come first, as in covariance_cpp.
Rcpp::List profile_gradient_cpp(
    const arma::mat& X, const index_vec& cell_subject,
    const index_vec& cell_grid, const index_vec& cell_panel,
    const arma::vec& panel_count, const index_vec& panel_subject,
    unsigned int n_subjects, unsigned int n_grid, const arma::vec& beta,
    const arma::vec& lambda, double h, unsigned int max_iter, double tol) {
  voskam::require_coefficients(beta, X, "beta");
  require_matrix_rows(n_subjects);
  const voskam::PanelData data =
      voskam::make_panel_data(X, cell_subject, cell_grid, cell_panel,
                              panel_count, panel_subject, n_subjects, n_grid);
  const voskam::ProfileGradient out =
      voskam::profile_gradient(data, beta, lambda, h, max_iter, tol);
  // The two overflow cases keep separate messages, so the user can tell a failure at the supplied
  // coefficients from one at perturbed values, where a different `h` may matter.
  switch (out.status) {
    case voskam::ProfileGradient::Status::overflow:
      Rcpp::stop(routine_messages::profile_overflow);
    case voskam::ProfileGradient::Status::perturbed_overflow:
      Rcpp::stop(routine_messages::profile_perturbed_overflow);
    case voskam::ProfileGradient::Status::ok:
      break;
  }
  // The step `h` is returned beside the gradient so the result records the setting it was computed
  // with. `converged` is passed on without a test, so a lack of convergence raises no error here.
  return Rcpp::List::create(Rcpp::Named("gradient") = out.gradient,
                            Rcpp::Named("h") = h,
                            Rcpp::Named("iterations") = out.iterations,
                            Rcpp::Named("converged") = out.converged);
}
