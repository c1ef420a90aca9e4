// The four routines reachable from R. Each builds its named result list and
// raises its own failures with fixed messages.
#ifndef VOSKAM_ROUTINES_H
#define VOSKAM_ROUTINES_H

#include "voskam.h"

Rcpp::List em_fit_cpp(const arma::mat& X, const voskam::index_vec& cell_subject,
                      const voskam::index_vec& cell_grid,
                      const voskam::index_vec& cell_panel,
                      const arma::vec& panel_count,
                      const voskam::index_vec& panel_subject,
                      unsigned int n_subjects, unsigned int n_grid,
                      arma::vec beta_start, arma::vec lambda_start,
                      unsigned int max_iter, double tol, bool accelerate);

Rcpp::List covariance_cpp(const arma::mat& X,
                          const voskam::index_vec& cell_subject,
                          const voskam::index_vec& cell_grid,
                          const voskam::index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const voskam::index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid,
                          const arma::vec& beta, const arma::vec& lambda);

Rcpp::List profile_gradient_cpp(
    const arma::mat& X, const voskam::index_vec& cell_subject,
    const voskam::index_vec& cell_grid, const voskam::index_vec& cell_panel,
    const arma::vec& panel_count, const voskam::index_vec& panel_subject,
    unsigned int n_subjects, unsigned int n_grid, const arma::vec& beta,
    const arma::vec& lambda, double h, unsigned int max_iter, double tol);

Rcpp::List mean_fit_cpp(const arma::mat& X,
                        const voskam::index_vec& cell_subject,
                        const voskam::index_vec& cell_grid,
                        const arma::vec& cell_count, unsigned int n_subjects,
                        unsigned int n_grid, arma::vec beta_start,
                        unsigned int max_iter, double tol);

#endif
