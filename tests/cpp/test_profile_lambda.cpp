// The likelihood-maximising baseline at fixed coefficients: cycle count,
// convergence flag, interrupt period, the accelerated cycle, and errors.
#include "support.h"

#include "squarem.h"

#include <cmath>
#include <limits>

using voskam::index_vec;
using vtest::Panel;
using vtest::same_values;

namespace {

// The small panel data at beta = 0.4 with its risks and risk totals.
struct Profile : ::testing::Test {
  Panel panel = vtest::small_panel();
  arma::vec risk = voskam::cell_risk(panel.X, arma::vec{0.4});
  arma::vec risk_total = voskam::grid_risk_total(panel.cell_grid, 3, risk);
  unsigned int iterations = 99;
  bool converged = true;

  void SetUp() override { vtest::reset_interrupts(); }

  arma::vec run(const arma::vec& start, unsigned int max_iter, double tol) {
    return voskam::profile_lambda(panel.data(), risk, risk_total, start, max_iter,
                                  tol, iterations, converged);
  }
  arma::vec em_map(const arma::vec& lambda) const {
    return vtest::baseline_em_map(panel.data(), risk, risk_total, lambda);
  }
};

}  // namespace

TEST_F(Profile, NoCyclesReturnsTheStart) {
  const arma::vec start = {0.3, 2.0, 0.7};
  EXPECT_TRUE(same_values(run(start, 0, 1e-8), start));
  EXPECT_EQ(iterations, 0u);
  EXPECT_FALSE(converged);
  EXPECT_EQ(vtest::interrupt_calls(), 0u);
}

TEST_F(Profile, FixedPointStartConvergesInOneCycle) {
  // One cell per panel, risks 1: M(lambda) = count total / cells per
  // interval, exactly (3, 2) here, and M(3, 2) = (3, 2) bit for bit.
  panel = vtest::one_cell_per_panel(arma::mat(0, 4), index_vec{0, 0, 1, 1},
                                    arma::vec{2, 4, 1, 3}, 2);
  risk.ones(4);
  risk_total = arma::vec{2, 2};
  const arma::vec start = {3, 2};
  EXPECT_TRUE(same_values(run(start, 50, 1e-8), start));
  EXPECT_EQ(iterations, 1u);
  EXPECT_TRUE(converged);
  EXPECT_EQ(vtest::interrupt_calls(), 1u);
}

TEST_F(Profile, ZeroToleranceRunsEveryCycle) {
  run(arma::vec{1, 1, 1}, 7, 0.0);
  EXPECT_EQ(iterations, 7u);
  EXPECT_FALSE(converged);
}

TEST_F(Profile, ConvergenceOnTheLastAllowedCycle) {
  const arma::vec start = {1, 1, 1};
  const arma::vec free_run = run(start, 1000, 1e-10);
  ASSERT_TRUE(converged);
  const unsigned int needed = iterations;
  ASSERT_GE(needed, 2u);

  EXPECT_TRUE(same_values(run(start, needed, 1e-10), free_run));
  EXPECT_EQ(iterations, needed);
  EXPECT_TRUE(converged);

  run(start, needed - 1, 1e-10);
  EXPECT_EQ(iterations, needed - 1);
  EXPECT_FALSE(converged);
}

TEST_F(Profile, ResultMaximisesTheLikelihoodInLambda) {
  const arma::vec lambda = run(arma::vec{5, 0.01, 2}, 1000, 1e-13);
  ASSERT_TRUE(converged);
  ASSERT_TRUE(arma::all(lambda > 0));
  // Stationary in every increment of the baseline (beta held fixed).
  const arma::vec grad = vtest::loglik_gradient(panel.data(), arma::vec{0.4}, lambda);
  for (arma::uword j = 0; j < 3; ++j) EXPECT_NEAR(grad[1 + j], 0.0, 1e-8) << j;
  // Plain EM reaches the same point, only more slowly.
  arma::vec plain = {5, 0.01, 2};
  for (int i = 0; i < 200000; ++i) plain = em_map(plain);
  for (arma::uword j = 0; j < 3; ++j) EXPECT_NEAR(lambda[j], plain[j], 1e-9 * plain[j]);
  // Every iterate on the way is non-negative.
  for (unsigned int cycles = 1; cycles <= 15; ++cycles) {
    EXPECT_TRUE(arma::all(run(arma::vec{5, 0.01, 2}, cycles, 0.0) >= 0)) << cycles;
  }
}

// One cycle: two EM maps, then the extrapolation step with the summed
// log-likelihood as objective and every entry clamped at zero.
TEST_F(Profile, OneCycleIsTwoMapsAndOneExtrapolation) {
  const voskam::PanelData d = panel.data();
  const arma::vec start = {5, 0.01, 2};
  const arma::vec l1 = em_map(start), l2 = em_map(l1);
  const auto map = [&](const arma::vec& l, arma::vec& image) {
    image = em_map(l);
    return true;
  };
  const auto objective = [&](const arma::vec& l) {
    return vtest::baseline_loglik(d, risk, l);
  };
  const voskam::SquaremResult expected = voskam::squarem_step(
      start, l1, l2, vtest::baseline_loglik(d, risk, l2), map, objective, 0);
  ASSERT_GT(expected.evaluations, 0u);
  ASSERT_FALSE(same_values(expected.theta, l2));  // the extrapolation was kept
  EXPECT_TRUE(same_values(run(start, 1, 1e-8), expected.theta));
}

// A positive count on a panel whose cells all lie in an interval with zero
// baseline: the log-likelihood is -Inf, so every cycle is two plain maps.
TEST_F(Profile, MinusInfinityLikelihoodSkipsExtrapolation) {
  const arma::vec start = {5, 0.01, 0};
  ASSERT_EQ(vtest::baseline_loglik(panel.data(), risk, em_map(em_map(start))),
            -std::numeric_limits<double>::infinity());
  arma::vec plain = start;
  for (unsigned int cycles = 1; cycles <= 3; ++cycles) {
    plain = em_map(em_map(plain));
    EXPECT_TRUE(same_values(run(start, cycles, 0.0), plain)) << cycles;
  }
}

TEST_F(Profile, InterruptCheckedBeforeCycles1And21And41) {
  struct Case {
    unsigned int max_iter, checks;
  };
  for (const Case c : {Case{1, 1}, Case{20, 1}, Case{21, 2}, Case{40, 2}, Case{41, 3},
                       Case{45, 3}}) {
    vtest::reset_interrupts();
    run(arma::vec{1, 1, 1}, c.max_iter, 0.0);
    EXPECT_EQ(iterations, c.max_iter);
    EXPECT_EQ(vtest::interrupt_calls(), c.checks) << "max_iter " << c.max_iter;
  }
}

TEST_F(Profile, InterruptPropagates) {
  vtest::reset_interrupts(2);
  EXPECT_THROW(run(arma::vec{1, 1, 1}, 30, 0.0), vtest::TestInterrupt);
  EXPECT_EQ(vtest::interrupt_calls(), 2u);
}

TEST_F(Profile, ErrorsOfTheBuildingBlocksPropagate) {
  vtest::expect_error<std::logic_error>(
      [&] { run(arma::vec{1, 1, 1, 1}, 5, 1e-8); },
      "subtraction: incompatible matrix dimensions: 3x1 and 4x1");
  vtest::expect_index_error([&] { run(arma::vec{1, 1}, 5, 1e-8); });
  risk = risk.head(9);
  vtest::expect_index_error([&] { run(arma::vec{1, 1, 1}, 5, 1e-8); });

  // No grid intervals (and so no cells): nothing to take a maximum of.
  Panel none;
  none.X.set_size(1, 0);
  none.panel_count = arma::vec{0};
  none.panel_subject = index_vec{0};
  none.n_subjects = 1;
  panel = none;
  risk.reset();
  risk_total.reset();
  vtest::expect_error<std::logic_error>([&] { run(arma::vec(), 1, 1e-8); },
                                        "max(): object has no elements");
  EXPECT_EQ(run(arma::vec(), 0, 1e-8).n_elem, 0u);
}
