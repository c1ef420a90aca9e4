// Relative risks exp(x'beta) of the cells and their sums per grid interval:
// the only way the coefficients enter the model.
#include "voskam.h"

#include <cfloat>
#include <cmath>

namespace voskam {

// Overflow is not refused here: exp() then leaves Inf in `risk`, and callers must test the result
// before they sum it. With no coefficients each risk is exp(0) = 1.
void cell_risk_into(const arma::mat& X, const arma::vec& beta,
                    arma::vec& risk) {
  // The loop below reads beta through a bare pointer, so its length has to be checked first.
  require_coefficients(beta, X, "beta");
  const arma::uword p = X.n_rows, n = X.n_cols;
  const double* b = beta.memptr();
  risk.set_size(n);
  double* r = risk.memptr();
  for (arma::uword c = 0; c < n; ++c) {
    const double* x = column(X, c);
    double eta = 0.0;
    for (arma::uword k = 0; k < p; ++k) eta += b[k] * x[k];
    r[c] = std::exp(eta);
  }
}

arma::vec cell_risk(const arma::mat& X, const arma::vec& beta) {
  arma::vec risk;
  cell_risk_into(X, beta, risk);
  return risk;
}

// On false `risk` is already overwritten, but both totals still hold what they held before the
// call.
bool risks_and_totals(const arma::mat& X, const arma::vec& beta,
                      const index_vec& cell_grid, unsigned int n_grid,
                      arma::vec& risk, arma::vec& risk_total,
                      arma::mat& risk_x_total) {
  cell_risk_into(X, beta, risk);
  if (!all_finite(risk)) return false;
  risk_totals(X, cell_grid, n_grid, risk, risk_total, risk_x_total);
  return true;
}

// Both outputs are reset first, so nothing carries over from an earlier call. Two cells at one
// grid time with risks 2 and 1 and covariate values 3 and 0 give a risk total of 3 and a weighted
// covariate total of 6.
void risk_totals(const arma::mat& X, const index_vec& cell_grid,
                 unsigned int n_grid, const arma::vec& risk,
                 arma::vec& risk_total, arma::mat& risk_x_total) {
  const arma::uword p = X.n_rows, n = X.n_cols;
  risk_total.zeros(n_grid);
  risk_x_total.zeros(p, n_grid);
  for (arma::uword c = 0; c < n; ++c) {
    const unsigned int j = cell_grid(c);
    const double r = risk(c);
    risk_total(j) += r;
    const double* x = column(X, c);
    double* s1 = column(risk_x_total, j);
    for (arma::uword k = 0; k < p; ++k) s1[k] += r * x[k];
  }
}

arma::vec grid_risk_total(const index_vec& cell_grid, unsigned int n_grid,
                          const arma::vec& risk) {
  arma::vec risk_total(n_grid, arma::fill::zeros);
  for (arma::uword c = 0; c < risk.n_elem; ++c) {
    risk_total(cell_grid(c)) += risk[c];
  }
  return risk_total;
}

arma::mat interval_mean(const arma::vec& risk_total,
                        const arma::mat& risk_x_total) {
  arma::mat mean(risk_x_total.n_rows, risk_x_total.n_cols, arma::fill::zeros);
  for (arma::uword j = 0; j < risk_x_total.n_cols; ++j) {
    const double s = risk_total(j);
    // A total that is zero, subnormal or NaN is no usable divisor, so its column stays at zero.
    // Otherwise totals 3 and 6 give a mean of 2.
    if (!(s >= DBL_MIN)) continue;
    for (arma::uword k = 0; k < risk_x_total.n_rows; ++k) {
      mean(k, j) = risk_x_total(k, j) / s;
    }
  }
  return mean;
}

}  // namespace voskam
