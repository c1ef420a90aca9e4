// Core of the panel count model: expected count of a cell =
// lambda[grid interval] * exp(x' beta); the count of a panel interval is
// Poisson with the sum of its cells' expected counts.
//
// Pure numerical functions on a read-only view of the expanded data. Indices
// are zero-based and every access through one is bounds-checked, so bad
// indices end a call with Armadillo's out-of-range error. Numerical trouble
// is a value (false, -Inf); the routine that owns the loop decides.
#ifndef VOSKAM_VOSKAM_H
#define VOSKAM_VOSKAM_H

#include "arma_config.h"

#include <cfloat>
#include <stdexcept>

namespace voskam {

using index_vec = arma::Col<unsigned int>;

// Column c of a matrix. Armadillo's colptr() binds a reference to
// mem[c * n_rows], undefined behaviour for a matrix without rows (no
// covariates), whose memory pointer is null; the pointer sum is defined.
inline const double* column(const arma::mat& m, arma::uword c) {
  return m.memptr() + c * m.n_rows;
}
inline double* column(arma::mat& m, arma::uword c) {
  return m.memptr() + c * m.n_rows;
}

// A view of the expanded panel data; owns nothing.
struct PanelData {
  const arma::mat& X;               // p x n_cells covariates, one column per cell
  const index_vec& cell_subject;    // subject of each cell
  const index_vec& cell_grid;       // grid interval of each cell
  const index_vec& cell_panel;      // panel interval of each cell
  const arma::vec& panel_count;     // observed count of each panel interval
  const index_vec& panel_subject;   // subject of each panel interval
  unsigned int n_subjects;
  unsigned int n_grid;
  unsigned int n_panels;            // always panel_count.n_elem
};

PanelData make_panel_data(const arma::mat& X, const index_vec& cell_subject,
                          const index_vec& cell_grid, const index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid);

struct Parameters {
  arma::vec beta;    // one per row of X
  arma::vec lambda;  // one per grid interval
};

// Working vectors of the passes over the cells, kept by a fit from pass to
// pass so that it allocates them once rather than once per pass.
struct Workspace {
  arma::vec risk, risk_total, mu, num, expected, score, delta, loglik;
  arma::mat risk_x_total, info;
  // lgamma(N_k + 1) of every panel, constant for a fit; used by the
  // log-likelihood when it has one entry per panel interval.
  arma::vec log_factorial;
};

// max|curr - prev| / (eps + max|prev|)
double rel_change(const arma::vec& prev, const arma::vec& curr, double eps);

// True when every entry is finite (|x| <= DBL_MAX).
bool all_finite(const arma::vec& v);

// Refuses a coefficient vector too short for X, which would otherwise be
// read past its end.
void require_coefficients(const arma::vec& beta, const arma::mat& X,
                          const char* name);
// The error it raises, for callers with stricter rules.
std::invalid_argument coefficient_count_error(const arma::vec& beta,
                                              const arma::mat& X,
                                              const char* name);

// Refuses a number of subjects beyond R's matrix dimensions, before
// anything with a row per subject is allocated.
void require_matrix_rows(unsigned int n_subjects);

// r_c = exp(x_c' beta), the linear predictor summed in increasing k.
arma::vec cell_risk(const arma::mat& X, const arma::vec& beta);
void cell_risk_into(const arma::mat& X, const arma::vec& beta, arma::vec& risk);

// cell_risk, then risk_totals unless a risk is not finite (false).
bool risks_and_totals(const arma::mat& X, const arma::vec& beta,
                      const index_vec& cell_grid, unsigned int n_grid,
                      arma::vec& risk, arma::vec& risk_total,
                      arma::mat& risk_x_total);

// S_j = sum of r_c and S1_j = sum of r_c x_c over the cells of interval j.
void risk_totals(const arma::mat& X, const index_vec& cell_grid,
                 unsigned int n_grid, const arma::vec& risk,
                 arma::vec& risk_total, arma::mat& risk_x_total);

// S_j alone, for callers that need no covariate sums.
arma::vec grid_risk_total(const index_vec& cell_grid, unsigned int n_grid,
                          const arma::vec& risk);

// E_j = S1_j / S_j, or a zero column when S_j < DBL_MIN.
arma::mat interval_mean(const arma::vec& risk_total,
                        const arma::mat& risk_x_total);

arma::vec panel_totals(const PanelData& data, const arma::vec& risk,
                       const arma::vec& lambda);
void panel_totals_into(const PanelData& data, const arma::vec& risk,
                       const arma::vec& lambda, arma::vec& mu);
arma::vec estep(const PanelData& data, const arma::vec& risk,
                const arma::vec& lambda, const arma::vec& mu);
void estep_into(const PanelData& data, const arma::vec& risk,
                const arma::vec& lambda, const arma::vec& mu,
                arma::vec& expected);
arma::vec mstep_lambda(const PanelData& data, const arma::vec& expected,
                       const arma::vec& risk_total);

// The E-step's expected count of cell c: its panel's count split in
// proportion to r * lambda; nothing when the panel mean is (numerically) 0.
inline double expected_count(const PanelData& data, const arma::vec& risk,
                             const arma::vec& lambda, const arma::vec& mu,
                             arma::uword c) {
  const unsigned int k = data.cell_panel(c);
  const double m = mu(k);
  if (!(m >= DBL_MIN)) return 0.0;
  const double count = data.panel_count(k);
  if (!(count > 0)) return 0.0;
  const double r = risk(c);
  const double l = lambda(data.cell_grid(c));
  return ((r * l) * count) / m;
}

// estep followed by mstep_lambda, without storing the per-cell expected
// counts: `num` receives their sums per grid interval. `lambda_out` may be
// `lambda`.
void baseline_update(const PanelData& data, const arma::vec& risk,
                     const arma::vec& lambda, const arma::vec& mu,
                     const arma::vec& risk_total, arma::vec& num,
                     arma::vec& lambda_out);

arma::vec subject_loglik(const PanelData& data, const arma::vec& mu);
void subject_loglik_into(const PanelData& data, const arma::vec& mu,
                         arma::vec& loglik,
                         const arma::vec& log_factorial = arma::vec());
arma::vec log_factorials(const PanelData& data);
double loglik_at(const PanelData& data, const Parameters& params);
double loglik_at(const PanelData& data, const Parameters& params,
                 Workspace& work);

// Sum of per-subject log-likelihoods in Armadillo's order (even and odd
// positions apart, then added).
double total_loglik(const arma::vec& ll);

void weighted_score(const arma::mat& X, const index_vec& cell_grid,
                    unsigned int n_grid, const arma::vec& risk,
                    const arma::vec& expected, const arma::vec& risk_total,
                    const arma::mat& risk_x_total, arma::vec& score,
                    arma::mat& info);

// (1/N) sum_i u_i u_i' over the rows u_i of an N x p matrix of per-subject
// contributions (N = its number of rows).
arma::mat mean_outer_product(const arma::mat& scores);

// Newton step info * delta = score; never an approximate solution.
bool solve_newton(const arma::mat& info, const arma::vec& score,
                  arma::vec& delta);

bool em_step(const PanelData& data, const Parameters& in, Parameters& out);
bool em_step(const PanelData& data, const Parameters& in, Parameters& out,
             Workspace& work);

arma::vec profile_lambda(const PanelData& data, const arma::vec& risk,
                         const arma::vec& risk_total, arma::vec lambda,
                         unsigned int max_iter, double tol,
                         unsigned int& iterations, bool& converged);

// Returns when no user interrupt is pending and throws otherwise. Defined
// by the host (the R entry layer, or the C++ test program).
void check_interrupt();

}  // namespace voskam

#endif
