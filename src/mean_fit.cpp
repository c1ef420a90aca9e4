// Estimating-equation fit of the mean model: with each baseline increment
// profiled out (count total / risk total of its grid interval),
//   U(beta) = sum_c y_c (x_c - E_g(c)(beta)) = 0
// is solved by Newton-Raphson, and the pieces of the sandwich variance are
// evaluated at the solution.
#include "routines.h"

#include <cfloat>
#include <cmath>
#include <limits>

using voskam::index_vec;

Rcpp::List mean_fit_cpp(const arma::mat& X, const index_vec& cell_subject,
                        const index_vec& cell_grid, const arma::vec& cell_count,
                        unsigned int n_subjects, unsigned int n_grid,
                        arma::vec beta_start, unsigned int max_iter,
                        double tol) {
  voskam::require_coefficients(beta_start, X, "beta_start");
  voskam::require_matrix_rows(n_subjects);
  const arma::uword p = X.n_rows, n = X.n_cols;
  arma::vec beta = std::move(beta_start);
  unsigned int iterations = 0;
  bool converged = false;
  double criterion = std::numeric_limits<double>::infinity();

  arma::vec risk, risk_total, score, delta;
  arma::mat risk_x_total, info;
  while (iterations < max_iter) {
    if (iterations % 20 == 0) voskam::check_interrupt();
    if (!voskam::risks_and_totals(X, beta, cell_grid, n_grid, risk,
                                  risk_total, risk_x_total)) {
      Rcpp::stop(
          "The linear predictor overflowed; check for collinear or badly "
          "scaled covariates.");
    }
    if (p == 0) {
      converged = true;
      criterion = 0;
      break;
    }
    voskam::weighted_score(X, cell_grid, n_grid, risk, cell_count, risk_total,
                           risk_x_total, score, info);
    if (!voskam::solve_newton(info, score, delta) ||
        !voskam::all_finite(delta)) {
      Rcpp::stop(
          "The estimating equation has a singular derivative; the covariates "
          "may be collinear.");
    }
    const arma::vec updated = beta + delta;
    criterion = arma::max(arma::abs(updated - beta)) /
                (arma::max(arma::abs(beta)) + tol);
    beta = updated;
    ++iterations;
    if (tol > criterion) {
      converged = true;
      break;
    }
  }

  if (!voskam::risks_and_totals(X, beta, cell_grid, n_grid, risk, risk_total,
                                risk_x_total)) {
    Rcpp::stop("The linear predictor overflowed at the solution.");
  }
  const arma::mat mean = voskam::interval_mean(risk_total, risk_x_total);
  if (p > 0) {
    voskam::weighted_score(X, cell_grid, n_grid, risk, cell_count, risk_total,
                           risk_x_total, score, info);
  } else {
    info.reset();
  }

  // Baseline increments: count total over risk total of each interval.
  arma::vec count_total(n_grid, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) count_total(cell_grid(c)) += cell_count(c);
  arma::vec mu(n_grid, arma::fill::zeros);
  for (arma::uword j = 0; j < n_grid; ++j) {
    if (risk_total(j) >= DBL_MIN) mu(j) = count_total(j) / risk_total(j);
  }

  arma::mat scores(n_subjects, p, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) {
    const unsigned int j = cell_grid(c);
    const double residual = cell_count(c) - risk(c) * mu(j);
    for (arma::uword k = 0; k < p; ++k) {
      scores(cell_subject(c), k) += (X(k, c) - mean(k, j)) * residual;
    }
  }

  const arma::mat S = voskam::mean_outer_product(scores);
  const arma::mat omega = -info / static_cast<double>(n_subjects);

  return Rcpp::List::create(
      Rcpp::Named("beta") = beta, Rcpp::Named("mu") = mu,
      Rcpp::Named("Omega") = omega, Rcpp::Named("S") = S,
      Rcpp::Named("scores") = scores,
      Rcpp::Named("iterations") = static_cast<double>(iterations),
      Rcpp::Named("converged") = converged,
      Rcpp::Named("criterion") = criterion);
}
