/*
 * Supplies the core tests with an interrupt check they can arm, ready-made panel data and
 * reference values. The call counter and the armed call number are globals that outlive a single
 * test, so reset_interrupts() has to run before the calls a test wants counted. The baseline
 * helpers chain the library's own steps, while loglik_gradient() works from the model formula
 * without them and so can contradict them.
 */
#include "support.h"

#include <cmath>

namespace {
unsigned int calls = 0;
unsigned int throw_on = 0;
}  // namespace

namespace voskam {
void check_interrupt() {
  ++calls;
  // The count goes up first, so throw_on = 1 throws on the very first call. The match is exact, so
  // calls after the throwing one pass again.
  if (throw_on != 0 && calls == throw_on) throw vtest::TestInterrupt();
}
}  // namespace voskam

namespace vtest {

void reset_interrupts(unsigned int throw_on_call) {
  calls = 0;
  throw_on = throw_on_call;
}

unsigned int interrupt_calls() { return calls; }

Panel one_cell_per_panel(const arma::mat& X, const index_vec& cell_grid,
                         const arma::vec& count, unsigned int n_grid) {
  Panel p;
  const unsigned int n = cell_grid.n_elem;
  p.X = X;
  p.cell_grid = cell_grid;
  p.cell_subject.set_size(n);
  for (unsigned int c = 0; c < n; ++c) p.cell_subject[c] = c;
  p.cell_panel = p.cell_subject;
  p.panel_subject = p.cell_subject;
  // The length of count fixes the number of panels; a caller passing fewer counts than cells has
  // to remap cell_panel and panel_subject afterwards.
  p.panel_count = count;
  p.n_subjects = n;
  p.n_grid = n_grid;
  return p;
}

Panel small_panel() {
  Panel p;
  // Panels: 0 = {c0 g0, c1 g1}, 1 = {c2 g2}, 2 = {c3 g0, c4 g1, c5 g2},
  // 3 = {c6 g1}, 4 = {c7 g0, c8 g1}, 5 = {c9 g2}.
  p.X = arma::mat(arma::rowvec{0.3, -0.2, 0.5, 1.0, 0.1, -0.4, 0.7, -1.0, 0.2, 0.6});
  p.cell_grid = index_vec{0, 1, 2, 0, 1, 2, 1, 0, 1, 2};
  p.cell_panel = index_vec{0, 0, 1, 2, 2, 2, 3, 4, 4, 5};
  p.panel_subject = index_vec{0, 0, 1, 2, 3, 3};
  p.panel_count = arma::vec{2, 1, 5, 1, 3, 2};
  p.cell_subject = index_vec{0, 0, 0, 1, 1, 1, 2, 3, 3, 3};
  p.n_subjects = 4;
  p.n_grid = 3;
  return p;
}

arma::vec baseline_em_map(const voskam::PanelData& d, const arma::vec& risk,
                          const arma::vec& risk_total,
                          const arma::vec& lambda) {
  const arma::vec mu = voskam::panel_totals(d, risk, lambda);
  return voskam::mstep_lambda(d, voskam::estep(d, risk, lambda, mu),
                              risk_total);
}

double baseline_loglik(const voskam::PanelData& d, const arma::vec& risk,
                       const arma::vec& lambda) {
  return voskam::total_loglik(
      voskam::subject_loglik(d, voskam::panel_totals(d, risk, lambda)));
}

arma::vec loglik_gradient(const voskam::PanelData& d, const arma::vec& beta,
                          const arma::vec& lambda) {
  // log L = sum_k N_k log mu_k - mu_k, mu_k = sum_c lambda_g exp(x_c' beta).
  const arma::uword p = d.X.n_rows, n = d.X.n_cols;
  arma::vec mu(d.n_panels, arma::fill::zeros);
  arma::vec m(n);
  for (arma::uword c = 0; c < n; ++c) {
    m[c] = lambda[d.cell_grid[c]] *
           std::exp(arma::dot(d.X.col(c), beta.head(p)));
    mu[d.cell_panel[c]] += m[c];
  }
  arma::vec grad(p + d.n_grid, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) {
    const arma::uword k = d.cell_panel[c];
    // d log L / d mu_k, which needs the complete mu_k of the pass above and mu_k > 0. A count of 6
    // with mu 4 gives 0.5.
    const double w = d.panel_count[k] / mu[k] - 1.0;
    grad.head(p) += w * m[c] * d.X.col(c);
    // m[c] / lambda is the cell's risk, the derivative of mu_k in lambda; a zero lambda would turn
    // it into 0/0.
    grad[p + d.cell_grid[c]] += w * m[c] / lambda[d.cell_grid[c]];
  }
  return grad;
}

::testing::AssertionResult same_values(const arma::vec& a, const arma::vec& b) {
  if (a.n_elem != b.n_elem) {
    return ::testing::AssertionFailure()
           << "lengths " << a.n_elem << " and " << b.n_elem;
  }
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    // NaN does not equal itself and needs its own test. Infinities of one sign match, and so do 0
    // and -0.
    if (!(a[i] == b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) {
      return ::testing::AssertionFailure()
             << "entry " << i << ": " << a[i] << " vs " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vtest
