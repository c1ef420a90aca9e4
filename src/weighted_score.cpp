// Score and information of beta in the cell-level Poisson model with each
// baseline increment profiled out (count total / risk total of its
// interval), the Newton step of the EM pass and of the estimating equation
// (Sun & Wei 2000, J. R. Statist. Soc. B 62, 293-302; Zhang 2002,
// Biometrika 89, 39-48):
//   score = sum_c z_c (x_c - E_g(c)),
//   info  = sum_j Z_j sum_{c in j} (r_c / S_j)(x_c - E_j)(x_c - E_j)',
// the information formed as weighted second moments minus the outer product
// of the interval means, upper triangle first and mirrored once.
#include "voskam.h"

#include <cfloat>

namespace voskam {

void weighted_score(const arma::mat& X, const index_vec& cell_grid,
                    unsigned int n_grid, const arma::vec& risk,
                    const arma::vec& expected, const arma::vec& risk_total,
                    const arma::mat& risk_x_total, arma::vec& score,
                    arma::mat& info) {
  const arma::uword p = X.n_rows, n = X.n_cols;

  // The count totals need no covariates; with them known first, the
  // covariate sums of the score and the cell part of the information can
  // share one pass over X. Every sum still runs over the cells in order.
  arma::vec expected_total(n_grid, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) {
    const unsigned int j = cell_grid(c);
    expected_total(j) += expected(c);
  }
  const arma::mat mean = interval_mean(risk_total, risk_x_total);

  arma::vec u1(p, arma::fill::zeros);
  info.zeros(p, p);
  for (arma::uword c = 0; c < n; ++c) {
    const double z = expected[c];
    const double* x = column(X, c);
    for (arma::uword k = 0; k < p; ++k) u1[k] += z * x[k];
    const unsigned int j = cell_grid[c];
    const double s = risk_total(j);
    const double zj = expected_total[j];
    if (!(s >= DBL_MIN && zj > 0)) continue;
    const double w = (zj / s) * risk(c);
    for (arma::uword a = 0; a < p; ++a) {
      const double t = x[a] * w;
      double* col = column(info, a);
      for (arma::uword b = 0; b <= a; ++b) col[b] += x[b] * t;
    }
  }

  score = u1;
  for (arma::uword j = 0; j < n_grid; ++j) {
    const double zj = expected_total[j];
    const double* e = column(mean, j);
    for (arma::uword k = 0; k < p; ++k) score[k] -= zj * e[k];
  }

  for (arma::uword j = 0; j < n_grid; ++j) {
    const double zj = expected_total[j];
    if (!(zj > 0)) continue;
    const double* e = column(mean, j);
    for (arma::uword a = 0; a < p; ++a) {
      const double t = e[a] * (-zj);
      double* col = column(info, a);
      for (arma::uword b = 0; b <= a; ++b) col[b] += e[b] * t;
    }
  }
  info = arma::symmatu(info);
}

}  // namespace voskam
