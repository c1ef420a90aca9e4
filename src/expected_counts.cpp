// Baseline half of the EM algorithm for panel counts: expected panel counts
// (mu), the E-step that splits each observed panel count among its cells in
// proportion to their expected counts, and the closed-form M-step of the
// baseline (the EM of Wellner & Zhang 2007, Ann. Statist. 35, 2106-2142,
// with the Poisson panel likelihood).
#include "voskam.h"

#include <cfloat>

namespace voskam {

void panel_totals_into(const PanelData& data, const arma::vec& risk,
                       const arma::vec& lambda, arma::vec& mu) {
  mu.zeros(data.n_panels);
  const arma::uword n = data.X.n_cols;
  for (arma::uword c = 0; c < n; ++c) {
    const double r = risk(c);
    const double t = r * lambda(data.cell_grid(c));
    mu(data.cell_panel(c)) += t;
  }
}

arma::vec panel_totals(const PanelData& data, const arma::vec& risk,
                       const arma::vec& lambda) {
  arma::vec mu;
  panel_totals_into(data, risk, lambda, mu);
  return mu;
}

void estep_into(const PanelData& data, const arma::vec& risk,
                const arma::vec& lambda, const arma::vec& mu,
                arma::vec& expected) {
  const arma::uword n = data.X.n_cols;
  expected.set_size(n);
  for (arma::uword c = 0; c < n; ++c) {
    expected[c] = expected_count(data, risk, lambda, mu, c);
  }
}

arma::vec estep(const PanelData& data, const arma::vec& risk,
                const arma::vec& lambda, const arma::vec& mu) {
  arma::vec expected;
  estep_into(data, risk, lambda, mu, expected);
  return expected;
}

// lambda'_j = total_j / S_j, or 0 where the risk total is (numerically) 0.
void divide_by_risk_total(const arma::vec& total, const arma::vec& risk_total,
                          arma::vec& lambda) {
  const arma::uword G = total.n_elem;
  lambda.zeros(G);
  for (arma::uword j = 0; j < G; ++j) {
    const double s = risk_total(j);
    if (s >= DBL_MIN) lambda(j) = total(j) / s;
  }
}

arma::vec mstep_lambda(const PanelData& data, const arma::vec& expected,
                       const arma::vec& risk_total) {
  const arma::uword n = data.X.n_cols;
  arma::vec expected_total(data.n_grid, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) {
    const double z = expected(c);
    expected_total(data.cell_grid(c)) += z;
  }
  arma::vec lambda;
  divide_by_risk_total(expected_total, risk_total, lambda);
  return lambda;
}

void baseline_update(const PanelData& data, const arma::vec& risk,
                     const arma::vec& lambda, const arma::vec& mu,
                     const arma::vec& risk_total, arma::vec& expected_total,
                     arma::vec& lambda_out) {
  const arma::uword n = data.X.n_cols;
  expected_total.zeros(data.n_grid);
  for (arma::uword c = 0; c < n; ++c) {
    const double z = expected_count(data, risk, lambda, mu, c);
    expected_total(data.cell_grid(c)) += z;
  }
  // Only now may `lambda_out` overwrite `lambda`.
  divide_by_risk_total(expected_total, risk_total, lambda_out);
}

}  // namespace voskam
