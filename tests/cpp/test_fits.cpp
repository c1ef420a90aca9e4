// The loops of the four algorithms, reached without R: the EM fit, the
// covariance pieces, the profile-likelihood gradient and the estimating
// equation. Their outcomes, their failure statuses and their interrupt
// periods.
#include "support.h"

#include <cmath>
#include <limits>

using voskam::index_vec;
using vtest::Panel;
using vtest::same_values;

namespace {

struct Fits : ::testing::Test {
  Panel panel = vtest::small_panel();
  void SetUp() override { vtest::reset_interrupts(); }

  voskam::EmFit em(unsigned int max_iter, double tol, bool accelerate,
                   arma::vec beta = arma::vec{0.0}) const {
    return voskam::em_fit(panel.data(), voskam::Parameters{beta, arma::vec{0.5, 0.5, 0.5}},
                          max_iter, tol, accelerate);
  }
  // The cells of the small panel read as cells with counts.
  voskam::MeanFit mean(unsigned int max_iter, arma::vec beta = arma::vec{0.0}) {
    count = panel.panel_count.elem(panel.cell_panel);
    const voskam::CountData data{panel.X, panel.cell_subject, panel.cell_grid, count,
                                 panel.n_subjects, panel.n_grid};
    return voskam::mean_fit(data, beta, max_iter, 1e-12);
  }
  arma::vec count;
};

}  // namespace

TEST_F(Fits, EmFitReachesAStationaryPoint) {
  const voskam::EmFit fit = em(5000, 1e-12, true);
  ASSERT_EQ(fit.status, voskam::EmFit::Status::converged_or_stopped);
  EXPECT_TRUE(fit.converged);
  EXPECT_LT(fit.criterion, 1e-12);
  const arma::vec grad = vtest::loglik_gradient(panel.data(), fit.params.beta, fit.params.lambda);
  EXPECT_LT(arma::max(arma::abs(grad)), 1e-6);
  EXPECT_DOUBLE_EQ(fit.loglik, voskam::loglik_at(panel.data(), fit.params));
}

TEST_F(Fits, EmFitAcceleratesWithoutChangingTheMaximum) {
  const voskam::EmFit plain = em(20000, 1e-13, false);
  const voskam::EmFit fast = em(20000, 1e-13, true);
  EXPECT_EQ(plain.passes, plain.iterations);
  EXPECT_GT(fast.passes, fast.iterations);
  EXPECT_LT(fast.iterations, plain.iterations);
  EXPECT_NEAR(fast.loglik, plain.loglik, 1e-9);
}

TEST_F(Fits, EmFitWithoutIterationsReturnsTheStart) {
  const voskam::EmFit fit = em(0, 1e-8, true);
  EXPECT_EQ(fit.iterations, 0u);
  EXPECT_EQ(fit.passes, 0u);
  EXPECT_FALSE(fit.converged);
  EXPECT_TRUE(std::isinf(fit.criterion));
  EXPECT_TRUE(same_values(fit.params.lambda, arma::vec{0.5, 0.5, 0.5}));
  EXPECT_EQ(vtest::interrupt_calls(), 0u);
}

TEST_F(Fits, EmFitFailuresAreStatuses) {
  // Coefficients whose risks overflow fail the first pass.
  EXPECT_EQ(em(10, 1e-8, true, arma::vec{1e4}).status, voskam::EmFit::Status::pass_failed);
  // Two copies of one covariate: the Newton step is singular.
  panel.X = arma::join_cols(panel.X, 2 * panel.X);
  EXPECT_EQ(em(10, 1e-8, true, arma::vec{0, 0}).status, voskam::EmFit::Status::pass_failed);
  // A covariate that hardly varies within the grid intervals: the first
  // Newton step is so long that the linear predictor of the second pass
  // overflows; without acceleration that is the next iteration's first pass.
  panel = vtest::small_panel();
  panel.X = 1 + 1e-6 * panel.X;
  EXPECT_EQ(em(10, 1e-8, true).status, voskam::EmFit::Status::second_pass_failed);
  EXPECT_EQ(em(10, 1e-8, false).status, voskam::EmFit::Status::pass_failed);
}

TEST_F(Fits, EmFitChecksForInterruptsEveryTenIterations) {
  em(25, 0.0, false);
  EXPECT_EQ(vtest::interrupt_calls(), 3u);  // before iterations 1, 11, 21
  vtest::reset_interrupts(2);
  EXPECT_THROW(em(25, 0.0, false), vtest::TestInterrupt);
  EXPECT_EQ(voskam::em_fit_interrupt_period, 10u);
}

TEST_F(Fits, CovarianceOfOneCellPanelsIsThePoissonSandwich) {
  // One cell per panel, every subject its own: the centred score of a cell
  // is (y - t)(x - E), the information sum t (x - E)^2.
  panel = vtest::one_cell_per_panel(arma::mat(arma::rowvec{0.2, -0.5, 1.0, 0.3}),
                                    index_vec{0, 0, 1, 1}, arma::vec{1, 3, 2, 0}, 2);
  const arma::vec beta = {0.3}, lambda = {1.5, 0.8};
  const voskam::Covariance out = voskam::covariance(panel.data(), beta, lambda);
  ASSERT_EQ(out.status, voskam::Covariance::Status::ok);
  const arma::vec x = panel.X.row(0).t();
  const arma::vec r = arma::exp(0.3 * x);
  const arma::vec t = r % lambda.elem(panel.cell_grid);
  arma::vec E(2);
  for (unsigned int j = 0; j < 2; ++j) {
    const arma::uvec in = arma::find(panel.cell_grid == j);
    E[j] = arma::sum(r.elem(in) % x.elem(in)) / arma::sum(r.elem(in));
  }
  const arma::vec d = x - E.elem(panel.cell_grid);
  const arma::vec u = (panel.panel_count - t) % d;
  for (unsigned int i = 0; i < 4; ++i) EXPECT_NEAR(out.scores(i, 0), u[i], 1e-14);
  EXPECT_NEAR(out.outer(0, 0), arma::sum(u % u) / 4, 1e-14);
  EXPECT_NEAR(out.omega(0, 0), -arma::sum(t % d % d) / 4, 1e-14);
}

TEST_F(Fits, CovarianceOverflowIsAStatus) {
  EXPECT_EQ(voskam::covariance(panel.data(), arma::vec{1e4}, arma::vec{1, 1, 1}).status,
            voskam::Covariance::Status::overflow);
}

TEST_F(Fits, ProfileGradientIsTheForwardDifferenceOfTheProfile) {
  const arma::vec beta = {0.4}, lambda = {0.5, 0.5, 0.5};
  const double h = 1e-3;
  const voskam::ProfileGradient out =
      voskam::profile_gradient(panel.data(), beta, lambda, h, 5000, 1e-13);
  ASSERT_EQ(out.status, voskam::ProfileGradient::Status::ok);
  EXPECT_TRUE(same_values(out.converged, arma::vec{1, 1}));
  // The same differences from the building blocks.
  const auto profiled = [&](double b) {
    const arma::vec risk = voskam::cell_risk(panel.X, arma::vec{b});
    const arma::vec total = voskam::grid_risk_total(panel.cell_grid, 3, risk);
    unsigned int iterations = 0;
    bool converged = false;
    const arma::vec fitted = voskam::profile_lambda(panel.data(), risk, total, lambda, 5000,
                                                    1e-13, iterations, converged);
    return voskam::subject_loglik(panel.data(), voskam::panel_totals(panel.data(), risk, fitted));
  };
  const arma::vec expected = (profiled(0.4 + h) - profiled(0.4)) / h;
  EXPECT_TRUE(same_values(out.gradient.col(0), expected));
}

TEST_F(Fits, ProfileGradientFailuresAndInterrupts) {
  const arma::vec lambda = {0.5, 0.5, 0.5};
  EXPECT_EQ(voskam::profile_gradient(panel.data(), arma::vec{1e4}, lambda, 1e-3, 10, 1e-8).status,
            voskam::ProfileGradient::Status::overflow);
  EXPECT_EQ(voskam::profile_gradient(panel.data(), arma::vec{0.4}, lambda, 1e4, 10, 1e-8).status,
            voskam::ProfileGradient::Status::perturbed_overflow);
  // With one cycle per profiling: one check before the coefficient, and one
  // before each profiling's first cycle.
  vtest::reset_interrupts();
  voskam::profile_gradient(panel.data(), arma::vec{0.4}, lambda, 1e-3, 1, 1e-8);
  EXPECT_EQ(vtest::interrupt_calls(), 3u);
}

TEST_F(Fits, MeanFitSolvesTheEstimatingEquation) {
  const voskam::MeanFit fit = mean(100);
  ASSERT_EQ(fit.status, voskam::MeanFit::Status::ok);
  EXPECT_TRUE(fit.converged);
  // The estimating function at the solution is 0.
  const arma::vec risk = voskam::cell_risk(panel.X, fit.beta);
  arma::vec score;
  arma::mat info;
  arma::vec risk_total;
  arma::mat risk_x_total;
  voskam::risk_totals(panel.X, panel.cell_grid, 3, risk, risk_total, risk_x_total);
  voskam::weighted_score(panel.X, panel.cell_grid, 3, risk, count, risk_total, risk_x_total,
                         score, info);
  EXPECT_LT(std::fabs(score[0]), 1e-10);
  EXPECT_NEAR(fit.omega(0, 0), -info(0, 0) / 4, 1e-14);
  EXPECT_NEAR(arma::accu(fit.scores), score[0], 1e-10);
}

TEST_F(Fits, MeanFitFailuresAreStatuses) {
  EXPECT_EQ(mean(5, arma::vec{1e4}).status, voskam::MeanFit::Status::overflow);
  panel.X = arma::mat(arma::rowvec{1, 2, 3, 1, 2, 3, 2, 1, 2, 3});
  EXPECT_EQ(mean(5).status, voskam::MeanFit::Status::singular);
}

TEST_F(Fits, MeanFitChecksForInterruptsEveryTwentyIterations) {
  mean(45, arma::vec{0.0});
  // Converges long before 21 iterations on these data: one check.
  EXPECT_EQ(vtest::interrupt_calls(), 1u);
  EXPECT_EQ(voskam::mean_fit_interrupt_period, 20u);
  vtest::reset_interrupts(1);
  EXPECT_THROW(mean(5), vtest::TestInterrupt);
}
