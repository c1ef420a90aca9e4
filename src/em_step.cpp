// One EM pass for panel counts: the baseline gets its closed-form EM update
// at the current coefficients, then the coefficients one Newton step on the
// expected complete-data log-likelihood with the baseline profiled out,
// taken with the E-step of the new baseline (an ECM step: Meng & Rubin 1993,
// Biometrika 80, 267-278).
#include "voskam.h"

namespace voskam {

bool em_step(const PanelData& data, const Parameters& in, Parameters& out) {
  Workspace work;
  return em_step(data, in, out, work);
}

bool em_step(const PanelData& data, const Parameters& in, Parameters& out,
             Workspace& work) {
  const arma::uword p = data.X.n_rows;
  if (!risks_and_totals(data.X, in.beta, data.cell_grid, data.n_grid,
                        work.risk, work.risk_total, work.risk_x_total)) {
    return false;
  }

  panel_totals_into(data, work.risk, in.lambda, work.mu);
  // `out` may be `in`: the old beta is still intact after this update.
  baseline_update(data, work.risk, in.lambda, work.mu, work.risk_total,
                  work.expected_total, out.lambda);
  if (&out != &in) out.beta = in.beta;

  if (p > 0) {
    panel_totals_into(data, work.risk, out.lambda, work.mu);
    estep_into(data, work.risk, out.lambda, work.mu, work.expected);
    weighted_score(data.X, data.cell_grid, data.n_grid, work.risk,
                   work.expected, work.risk_total, work.risk_x_total,
                   work.score, work.info);
    if (!solve_newton(work.info, work.score, work.delta)) return false;
    if (!all_finite(work.delta)) return false;
    out.beta = in.beta + work.delta;
  }
  return all_finite(out.lambda) && all_finite(out.beta);
}

}  // namespace voskam
