// The pieces of the sandwich variance of beta in the panel count model at
// given (beta, lambda): each subject's score, every cell's covariates
// centred at the risk-weighted mean of its grid interval (the efficient
// score with the baseline profiled out), their average outer product, and
// minus the subject-averaged Fisher information so centred.
#include "voskam.h"

#include <cfloat>

namespace voskam {

arma::mat mean_outer_product(const arma::mat& scores) {
  const arma::uword N = scores.n_rows, p = scores.n_cols;
  arma::mat outer(p, p, arma::fill::zeros);
  for (arma::uword i = 0; i < N; ++i) {
    for (arma::uword b = 0; b < p; ++b) {
      const double ub = scores(i, b);
      double* col = column(outer, b);
      for (arma::uword a = 0; a <= b; ++a) col[a] += scores(i, a) * ub;
    }
  }
  return arma::symmatu(outer) / static_cast<double>(N);
}

void add_centred_scores(const arma::mat& X, const index_vec& cell_subject,
                        const index_vec& cell_grid, const arma::mat& mean,
                        const arma::vec& residual, arma::mat& scores) {
  const arma::uword p = X.n_rows, n = X.n_cols;
  if (p == 0) return;
  for (arma::uword c = 0; c < n; ++c) {
    const unsigned int j = cell_grid(c);
    const unsigned int i = cell_subject(c);
    const double e = residual(c);
    for (arma::uword a = 0; a < p; ++a) scores(i, a) += e * (X(a, c) - mean(a, j));
  }
}

Covariance covariance(const PanelData& data, const arma::vec& beta,
                      const arma::vec& lambda) {
  const arma::mat& X = data.X;
  const arma::uword p = X.n_rows, n = X.n_cols, K = data.n_panels;
  Covariance out;

  arma::vec risk, risk_total;
  arma::mat risk_x_total;
  if (!risks_and_totals(X, beta, data.cell_grid, data.n_grid, risk, risk_total,
                        risk_x_total)) {
    out.status = Covariance::Status::overflow;
    return out;
  }
  const arma::mat mean = interval_mean(risk_total, risk_x_total);
  const arma::vec mu = panel_totals(data, risk, lambda);
  const arma::vec expected = estep(data, risk, lambda, mu);

  // Per panel: the derivative of its mean in beta; per cell: the residual
  // of its expected count, for the subjects' scores.
  arma::mat panel_gradient(p, K, arma::fill::zeros);
  out.scores.zeros(data.n_subjects, p);
  arma::vec residual(n);
  for (arma::uword c = 0; c < n; ++c) {
    const unsigned int j = data.cell_grid(c);
    const double t = risk(c) * lambda(j);
    const unsigned int k = data.cell_panel(c);
    residual(c) = expected(c) - t;
    for (arma::uword a = 0; a < p; ++a) {
      panel_gradient(a, k) += (X(a, c) - mean(a, j)) * t;
    }
  }
  add_centred_scores(X, data.cell_subject, data.cell_grid, mean, residual, out.scores);

  arma::mat info(p, p, arma::fill::zeros);
  for (arma::uword k = 0; k < K; ++k) {
    if (!(mu(k) >= DBL_MIN)) continue;
    const double f = -1.0 / mu(k);
    const double* g = column(panel_gradient, k);
    for (arma::uword b = 0; b < p; ++b) {
      const double h = g[b] * f;
      double* col = column(info, b);
      for (arma::uword a = 0; a <= b; ++a) col[a] += g[a] * h;
    }
  }
  out.omega = arma::symmatu(info) / static_cast<double>(data.n_subjects);
  out.outer = mean_outer_product(out.scores);
  return out;
}

}  // namespace voskam
