// Baseline half of the EM algorithm: expected panel counts (mu), the E-step
// that splits each observed panel count among its cells in proportion to
// their expected counts, and the closed-form M-step of the baseline.
#include "voskam.h"

#include <cfloat>

namespace voskam {

PanelData make_panel_data(const arma::mat& X, const index_vec& cell_subject,
                          const index_vec& cell_grid, const index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid) {
  return PanelData{X,          cell_subject, cell_grid,
                   cell_panel, panel_count,  panel_subject,
                   n_subjects, n_grid,       panel_count.n_elem};
}

double rel_change(const arma::vec& prev, const arma::vec& curr, double eps) {
  const double m_prev = arma::max(arma::abs(prev));
  const double m_diff = arma::max(arma::abs(curr - prev));
  return m_diff / (eps + m_prev);
}

arma::vec panel_totals(const PanelData& data, const arma::vec& risk,
                       const arma::vec& lambda) {
  arma::vec mu(data.n_panels, arma::fill::zeros);
  const arma::uword n = data.X.n_cols;
  for (arma::uword c = 0; c < n; ++c) {
    const double r = risk(c);
    const double t = r * lambda(data.cell_grid(c));
    mu(data.cell_panel(c)) += t;
  }
  return mu;
}

arma::vec estep(const PanelData& data, const arma::vec& risk,
                const arma::vec& lambda, const arma::vec& mu) {
  const arma::uword n = data.X.n_cols;
  arma::vec expected(n, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) {
    const unsigned int k = data.cell_panel(c);
    const double m = mu(k);
    // A panel with (numerically) zero mean gives its count to no cell.
    if (!(m >= DBL_MIN)) continue;
    const double count = data.panel_count(k);
    if (!(count > 0)) continue;
    const double r = risk(c);
    const double l = lambda(data.cell_grid(c));
    expected(c) = ((r * l) * count) / m;
  }
  return expected;
}

arma::vec mstep_lambda(const PanelData& data, const arma::vec& expected,
                       const arma::vec& risk_total) {
  const unsigned int G = data.n_grid;
  const arma::uword n = data.X.n_cols;
  arma::vec num(G, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) {
    const double z = expected(c);
    num(data.cell_grid(c)) += z;
  }
  arma::vec lambda(G, arma::fill::zeros);
  for (arma::uword j = 0; j < G; ++j) {
    const double s = risk_total(j);
    if (s >= DBL_MIN) lambda(j) = num(j) / s;
  }
  return lambda;
}

}  // namespace voskam
