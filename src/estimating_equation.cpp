// The estimating-equation fit of the mean model on running totals (Sun & Wei
// 2000, J. R. Statist. Soc. B 62, 293-302; Zhang 2002, Biometrika 89,
// 39-48): with each baseline increment profiled out (count total / risk
// total of its grid interval),
//   U(beta) = sum_c y_c (x_c - E_g(c)(beta)) = 0
// is solved by Newton-Raphson, and the pieces of the sandwich variance are
// evaluated at the solution.
#include "voskam.h"

#include <limits>

namespace voskam {

MeanFit mean_fit(const CountData& data, arma::vec beta_start, unsigned int max_iter,
                 double tol) {
  const arma::mat& X = data.X;
  const arma::uword p = X.n_rows, n = X.n_cols;
  MeanFit fit;
  arma::vec& beta = fit.beta;
  beta = std::move(beta_start);
  fit.criterion = std::numeric_limits<double>::infinity();

  Workspace work;
  while (fit.iterations < max_iter) {
    if (fit.iterations % mean_fit_interrupt_period == 0) check_interrupt();
    if (!risks_and_totals(X, beta, data.cell_grid, data.n_grid, work.risk,
                          work.risk_total, work.risk_x_total)) {
      fit.status = MeanFit::Status::overflow;
      return fit;
    }
    if (p == 0) {
      fit.converged = true;
      fit.criterion = 0;
      break;
    }
    weighted_score(X, data.cell_grid, data.n_grid, work.risk, data.cell_count,
                   work.risk_total, work.risk_x_total, work.score, work.info);
    if (!solve_newton(work.info, work.score, work.delta) || !all_finite(work.delta)) {
      fit.status = MeanFit::Status::singular;
      return fit;
    }
    const arma::vec updated = beta + work.delta;
    fit.criterion = rel_change(beta, updated, tol);
    beta = updated;
    ++fit.iterations;
    if (tol > fit.criterion) {
      fit.converged = true;
      break;
    }
  }

  if (!risks_and_totals(X, beta, data.cell_grid, data.n_grid, work.risk,
                        work.risk_total, work.risk_x_total)) {
    fit.status = MeanFit::Status::overflow_at_solution;
    return fit;
  }
  const arma::mat mean = interval_mean(work.risk_total, work.risk_x_total);
  if (p > 0) {
    weighted_score(X, data.cell_grid, data.n_grid, work.risk, data.cell_count,
                   work.risk_total, work.risk_x_total, work.score, work.info);
  } else {
    work.info.reset();
  }

  // Baseline: each interval's count total over its risk total.
  arma::vec count_total(data.n_grid, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) count_total(data.cell_grid(c)) += data.cell_count(c);
  divide_by_risk_total(count_total, work.risk_total, fit.baseline);

  arma::vec residual(n);
  for (arma::uword c = 0; c < n; ++c) {
    residual(c) = data.cell_count(c) - work.risk(c) * fit.baseline(data.cell_grid(c));
  }
  fit.scores.zeros(data.n_subjects, p);
  add_centred_scores(X, data.cell_subject, data.cell_grid, mean, residual, fit.scores);
  fit.outer = mean_outer_product(fit.scores);
  fit.omega = -work.info / static_cast<double>(data.n_subjects);
  return fit;
}

}  // namespace voskam
