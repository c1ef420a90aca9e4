// The records every core function works on, and the checks and criteria
// that belong to them rather than to one algorithm.
#include "voskam.h"

#include <cfloat>
#include <cmath>
#include <string>

namespace voskam {

// The braces fill the record by position, so this order must follow the member order of PanelData.
// The number of panels is not passed in but taken from the length of `panel_count`.
PanelData make_panel_data(const arma::mat& X, const index_vec& cell_subject,
                          const index_vec& cell_grid, const index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid) {
  return PanelData{X,          cell_subject, cell_grid,
                   cell_panel, panel_count,  panel_subject,
                   n_subjects, n_grid,       panel_count.n_elem};
}

// Largest absolute change over the largest previous absolute value, with `eps` keeping the divisor
// above zero when `prev` is all zeros. From (2, -4) to (2.1, -4) with eps 0.001 it is 0.1 / 4.001,
// about 0.025.
double rel_change(const arma::vec& prev, const arma::vec& curr, double eps) {
  const double m_prev = arma::max(arma::abs(prev));
  const double m_diff = arma::max(arma::abs(curr - prev));
  return m_diff / (eps + m_prev);
}

bool all_finite(const arma::vec& v) {
  const double* x = v.memptr();
  for (arma::uword i = 0; i < v.n_elem; ++i) {
    // The negated comparison also catches NaN, for which every ordered comparison is false; x >
    // DBL_MAX would let it through.
    if (!(std::fabs(x[i]) <= DBL_MAX)) return false;
  }
  return true;
}

// Only builds the exception, leaving the throw to the caller, so that em_fit_cpp can reuse the
// wording for its own test. One coefficient against two rows reads "1 entry but X has 2 rows".
std::invalid_argument coefficient_count_error(const arma::vec& beta,
                                              const arma::mat& X,
                                              const char* name) {
  const auto count = [](arma::uword n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
  };
  return std::invalid_argument(std::string(name) + " has " +
                               count(beta.n_elem, " entry", " entries") +
                               " but X has " + count(X.n_rows, " row", " rows") +
                               "; give one coefficient per row of X.");
}

void require_coefficients(const arma::vec& beta, const arma::mat& X,
                          const char* name) {
  if (beta.n_elem >= X.n_rows) return;
  throw coefficient_count_error(beta, X, name);
}

}  // namespace voskam
