// One EM pass: the baseline gets its closed-form EM update at the current
// coefficients, then the coefficients one Newton step on the expected
// complete-data log-likelihood with the baseline profiled out, taken with the
// E-step of the new baseline.
#include "voskam.h"

namespace voskam {

bool solve_newton(const arma::mat& info, const arma::vec& score,
                  arma::vec& delta) {
  using arma::solve_opts::likely_sympd;
  using arma::solve_opts::no_approx;
  if (arma::solve(delta, info, score, likely_sympd + no_approx)) return true;
  delta.reset();
  return arma::solve(delta, info, score, no_approx);
}

bool em_step(const PanelData& data, const Parameters& in, Parameters& out) {
  const arma::uword p = data.X.n_rows;
  const arma::vec risk = cell_risk(data.X, in.beta);
  if (!all_finite(risk)) return false;

  arma::vec risk_total;
  arma::mat risk_x_total;
  risk_totals(data.X, data.cell_grid, data.n_grid, risk, risk_total,
              risk_x_total);

  arma::vec mu = panel_totals(data, risk, in.lambda);
  arma::vec expected = estep(data, risk, in.lambda, mu);
  // `out` may be `in`: the old beta is still intact after this assignment.
  out.lambda = mstep_lambda(data, expected, risk_total);
  if (&out != &in) out.beta = in.beta;

  if (p > 0) {
    mu = panel_totals(data, risk, out.lambda);
    expected = estep(data, risk, out.lambda, mu);
    arma::vec score, delta;
    arma::mat info;
    weighted_score(data.X, data.cell_grid, data.n_grid, risk, expected,
                   risk_total, risk_x_total, score, info);
    if (!solve_newton(info, score, delta)) return false;
    if (!all_finite(delta)) return false;
    out.beta = in.beta + delta;
  }
  return all_finite(out.lambda) && all_finite(out.beta);
}

}  // namespace voskam
