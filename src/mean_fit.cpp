// The estimating-equation routine reachable from R: checks what R's
// arguments must satisfy beyond their conversion, runs the core fit
// (estimating_equation.cpp), turns a failed status into its fixed message
// and builds the named result list.
#include "routines.h"

using voskam::index_vec;

Rcpp::List mean_fit_cpp(const arma::mat& X, const index_vec& cell_subject,
                        const index_vec& cell_grid, const arma::vec& cell_count,
                        unsigned int n_subjects, unsigned int n_grid,
                        arma::vec beta_start, unsigned int max_iter,
                        double tol) {
  voskam::require_coefficients(beta_start, X, "beta_start");
  require_matrix_rows(n_subjects);
  const voskam::CountData data{X, cell_subject, cell_grid, cell_count, n_subjects, n_grid};
  const voskam::MeanFit fit = voskam::mean_fit(data, std::move(beta_start), max_iter, tol);
  switch (fit.status) {
    case voskam::MeanFit::Status::overflow:
      Rcpp::stop(routine_messages::mean_overflow);
    case voskam::MeanFit::Status::singular:
      Rcpp::stop(routine_messages::mean_singular);
    case voskam::MeanFit::Status::overflow_at_solution:
      Rcpp::stop(routine_messages::mean_overflow_at_solution);
    case voskam::MeanFit::Status::ok:
      break;
  }
  return Rcpp::List::create(
      Rcpp::Named("beta") = fit.beta, Rcpp::Named("mu") = fit.baseline,
      Rcpp::Named("Omega") = fit.omega, Rcpp::Named("S") = fit.outer,
      Rcpp::Named("scores") = fit.scores,
      Rcpp::Named("iterations") = static_cast<double>(fit.iterations),
      Rcpp::Named("converged") = fit.converged,
      Rcpp::Named("criterion") = fit.criterion);
}
