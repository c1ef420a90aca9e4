// One EM pass: baseline update, one Newton step for the coefficients, and
// numerical failure reported as false.
#include "support.h"

#include <cmath>
#include <limits>

using voskam::index_vec;
using voskam::Parameters;
using vtest::Panel;
using vtest::same_values;

namespace {
const double kInf = std::numeric_limits<double>::infinity();

// Beta first, then lambda, so that one convergence criterion covers both.
arma::vec joined(const Parameters& th) { return arma::join_cols(th.beta, th.lambda); }

// Runs em_step until the relative change of (beta, lambda) is below tol.
Parameters iterate_em(const voskam::PanelData& d, Parameters th, int max_passes,
                      double tol) {
  for (int i = 0; i < max_passes; ++i) {
    Parameters next;
    EXPECT_TRUE(voskam::em_step(d, th, next)) << "pass " << i;
    // The criterion compares the pass's input with its output, so it has to be taken before th is
    // overwritten. A NaN criterion fails the comparison with tol and the loop runs on to the
    // reported failure.
    const double crit = voskam::rel_change(joined(th), joined(next), tol);
    th = next;
    if (crit < tol) return th;
  }
  ADD_FAILURE() << "no convergence in " << max_passes << " passes";
  return th;
}
}  // namespace

TEST(EmStep, NoCovariatesUpdatesOnlyTheBaseline) {
  Panel p = vtest::small_panel();
  // Drops the covariate row but keeps ten columns, since the columns of X are the cells.
  p.X.set_size(0, 10);
  const voskam::PanelData d = p.data();
  const Parameters in{arma::vec(), arma::vec{0.5, 1.5, 2.0}};
  // Both vectors start with the wrong length, so the checks also show that em_step resizes its
  // output.
  Parameters out{arma::vec{3.0}, arma::vec{9.0}};
  ASSERT_TRUE(voskam::em_step(d, in, out));
  EXPECT_EQ(out.beta.n_elem, 0u);
  // Without covariates each cell has risk exp(0) = 1, so S is the number of cells per interval: 3,
  // 4 and 3.
  const arma::vec risk(10, arma::fill::ones);
  const arma::vec S = voskam::grid_risk_total(p.cell_grid, 3, risk);
  EXPECT_TRUE(same_values(out.lambda, vtest::baseline_em_map(d, risk, S, in.lambda)));

  // The result is true exactly when the new baseline is finite.
  EXPECT_FALSE(voskam::em_step(d, {arma::vec(), arma::vec{kInf, 1, 1}}, out));
}

// With no covariates and one cell per panel interval the maximum-likelihood
// baseline is the count total over the number of cells of each interval.
TEST(EmStep, ClosedFormMaximumWithoutCovariates) {
  const Panel p = vtest::one_cell_per_panel(arma::mat(0, 7), index_vec{0, 1, 0, 2, 1, 0, 2},
                                            arma::vec{3, 1, 4, 0, 2, 5, 7}, 3);
  const voskam::PanelData d = p.data();
  Parameters th{arma::vec(), arma::vec{1, 1, 1}};
  // Interval 0 holds cells 0, 2 and 5 with counts 3 + 4 + 5 = 12 over 3 cells. A panel of one cell
  // hands its whole count to that cell whatever lambda is, so the first pass lands on the maximum
  // and the second must stay there.
  const arma::vec mle = {12.0 / 3, 3.0 / 2, 7.0 / 2};
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(voskam::em_step(d, th, th));
    for (arma::uword j = 0; j < 3; ++j) EXPECT_NEAR(th.lambda[j], mle[j], 1e-15);
  }
}

TEST(EmStep, RepeatedPassesReachTheMaximumLikelihoodPoint) {
  const Panel p = vtest::small_panel();
  const voskam::PanelData d = p.data();
  const Parameters start{arma::vec{0.0}, arma::vec{1, 1, 1}};
  const Parameters th = iterate_em(d, start, 20000, 1e-13);
  // Needed before the gradient, which divides by lambda and vanishes only at an interior maximum,
  // not necessarily on the boundary lambda = 0.
  ASSERT_TRUE(arma::all(th.lambda > 0));
  // The gradient of the observed-data log-likelihood vanishes at an
  // interior maximum.
  const arma::vec grad = vtest::loglik_gradient(d, th.beta, th.lambda);
  for (arma::uword i = 0; i < grad.n_elem; ++i) EXPECT_NEAR(grad[i], 0.0, 1e-8) << i;
  const double best = voskam::loglik_at(d, th);
  EXPECT_GT(best, voskam::loglik_at(d, start));
  // Beta moves by h itself, lambda by the factor 1 + h, which keeps it positive. Each coordinate
  // is moved alone in both directions.
  for (const double h : {-1e-3, 1e-3}) {
    EXPECT_LT(voskam::loglik_at(d, {th.beta + h, th.lambda}), best);
    for (arma::uword j = 0; j < 3; ++j) {
      Parameters moved = th;
      moved.lambda[j] *= 1 + h;
      EXPECT_LT(voskam::loglik_at(d, moved), best);
    }
  }
}

TEST(EmStep, OverflowOrNaNLeavesOutUntouched) {
  Panel p = vtest::small_panel();
  // With beta = 1 the risk of cell 4 is exp(1000), which overflows to infinity; the NaN case
  // spoils the risks of all cells instead.
  p.X(0, 4) = 1000.0;
  // The lengths 2 and 1 differ from those of a real result, 1 and 3, so even a resize of out would
  // be noticed.
  const Parameters sentinel{arma::vec{7, 7}, arma::vec{9}};
  struct Case {
    const char* name;
    double beta;
  };
  for (const Case c : {Case{"overflow", 1.0}, Case{"NaN beta", std::nan("")}}) {
    Parameters out = sentinel;
    EXPECT_FALSE(voskam::em_step(p.data(), {arma::vec{c.beta}, arma::vec{1, 1, 1}}, out))
        << c.name;
    EXPECT_TRUE(same_values(out.beta, sentinel.beta)) << c.name;
    EXPECT_TRUE(same_values(out.lambda, sentinel.lambda)) << c.name;
  }
}

TEST(EmStep, CollinearCovariatesFail) {
  Panel p = vtest::small_panel();
  // Two equal rows give an information matrix with four equal entries. It is singular, so the
  // Newton step has no unique solution.
  p.X = arma::join_cols(p.X, p.X);
  Parameters out;
  EXPECT_FALSE(voskam::em_step(p.data(), {arma::vec{0.1, 0.1}, arma::vec{1, 1, 1}}, out));
}

TEST(EmStep, OutMayBeIn) {
  const Panel p = vtest::small_panel();
  Panel q = p;
  q.X.set_size(0, 10);
  struct Case {
    const Panel* panel;
    Parameters start;
  };
  // One case with a covariate and one without, because only the first takes a Newton step. Exact
  // equality with the separate run shows that no input is overwritten while still needed.
  const Case cases[] = {{&p, {arma::vec{0.3}, arma::vec{0.5, 1.2, 0.9}}},
                        {&q, {arma::vec(), arma::vec{0.5, 1.2, 0.9}}}};
  for (const auto& c : cases) {
    const voskam::PanelData d = c.panel->data();
    Parameters separate;
    ASSERT_TRUE(voskam::em_step(d, c.start, separate));
    Parameters same = c.start;
    ASSERT_TRUE(voskam::em_step(d, same, same));
    EXPECT_TRUE(same_values(same.beta, separate.beta));
    EXPECT_TRUE(same_values(same.lambda, separate.lambda));
  }
}

TEST(EmStep, BaselineFixedPointStaysAndOnlyBetaMoves) {
  const Panel p = vtest::small_panel();
  const voskam::PanelData d = p.data();
  const arma::vec beta = {0.6};
  const arma::vec risk = voskam::cell_risk(p.X, beta);
  const arma::vec S = voskam::grid_risk_total(p.cell_grid, 3, risk);
  arma::vec lambda = {1, 1, 1};
  // Brings lambda to the fixed point of the baseline map for this beta, with the risks held
  // constant throughout.
  for (int i = 0; i < 100000; ++i) {
    const arma::vec next = vtest::baseline_em_map(d, risk, S, lambda);
    const double crit = voskam::rel_change(lambda, next, 0.0);
    lambda = next;
    if (crit < 1e-15) break;
  }
  Parameters out;
  ASSERT_TRUE(voskam::em_step(d, {beta, lambda}, out));
  // Lambda can stay put only if em_step updates it with the risks of the incoming beta; risks from
  // the moved beta would shift it.
  for (arma::uword j = 0; j < 3; ++j) {
    EXPECT_NEAR(out.lambda[j], lambda[j], 1e-13 * lambda[j]);
  }
  EXPECT_GT(std::fabs(out.beta[0] - beta[0]), 1e-3);
}

TEST(EmStep, ErrorsOnInconsistentInput) {
  Panel p = vtest::small_panel();
  Parameters out;
  vtest::expect_error<std::invalid_argument>(
      [&] { voskam::em_step(p.data(), {arma::vec(), arma::vec{1, 1, 1}}, out); },
      "beta has 0 entries but X has 1 row; give one coefficient per row of X.");
  // A beta that is too long passes the coefficient check, which refuses only short ones, and fails
  // when the 2x1 beta meets the 1x1 Newton step.
  vtest::expect_error<std::logic_error>(
      [&] { voskam::em_step(p.data(), {arma::vec{0.1, 0.0}, arma::vec{1, 1, 1}}, out); },
      "addition: incompatible matrix dimensions: 2x1 and 1x1");
  // Index 3 equals n_grid and is the first invalid one. Lambda gets four entries below, so its own
  // lookup stays in range and the error has to come from the bound n_grid.
  p.cell_grid[9] = 3;
  vtest::expect_index_error(
      [&] { voskam::em_step(p.data(), {arma::vec{0.1}, arma::vec{1, 1, 1, 1}}, out); });
}
