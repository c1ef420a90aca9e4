// Score and information of the coefficients with the baseline profiled out,
// the mean outer product of per-subject scores, and the Newton solve.
#include "support.h"

#include <cfloat>
#include <cmath>
#include <limits>

using voskam::index_vec;
using vtest::expect_index_error;
using vtest::same_values;

namespace {

// Cells with their grid intervals, risks and count weights; the risk totals
// are always formed from the same risks, as the callers do.
struct ScoreInput {
  // One column per cell and one row per covariate, so column c goes with entry c of the grid, risk
  // and z vectors.
  arma::mat X;
  index_vec grid;
  unsigned int n_grid;
  arma::vec risk, z;

  arma::vec score;
  arma::mat info;

  // Recomputes S and S1 from the current risks on each call, so a test may edit X, grid, risk or z
  // and then run again without stale totals. The totals must come first because weighted_score
  // takes them as input.
  void run() {
    arma::vec S;
    arma::mat S1;
    voskam::risk_totals(X, grid, n_grid, risk, S, S1);
    voskam::weighted_score(X, grid, n_grid, risk, z, S, S1, score, info);
  }
};

// p = 3, two grid intervals of three and four cells.
ScoreInput three_covariates() {
  ScoreInput in;
  in.X = {{0.3, -1.2, 0.8, 2.0, 0.1, -0.7, 1.1},
          {1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0},
          {-0.5, 0.25, 3.0, -2.0, 0.6, 1.7, 0.9}};
  // Cells 0, 1 and 4 fall in interval 0 and cells 2, 3, 5 and 6 in interval 1. The intervals are
  // interleaved, so nothing can rely on cells being sorted by interval.
  in.grid = {0, 0, 1, 1, 0, 1, 1};
  in.n_grid = 2;
  // Computed once, from X as it stands here. A test that changes X or adds cells later has to set
  // the matching risks itself.
  in.risk = voskam::cell_risk(in.X, arma::vec{0.2, -0.4, 0.1});
  in.z = {0.5, 1.5, 0.2, 2.0, 0.7, 0.4, 1.1};
  return in;
}

// Compares entries with exact equality, so a NaN in either matrix fails even against another NaN.
// The size assertions come first to keep the loops inside both matrices.
void expect_matrices_equal(const arma::mat& a, const arma::mat& b) {
  ASSERT_EQ(a.n_rows, b.n_rows);
  ASSERT_EQ(a.n_cols, b.n_cols);
  for (arma::uword i = 0; i < a.n_rows; ++i) {
    for (arma::uword j = 0; j < a.n_cols; ++j) {
      EXPECT_EQ(a(i, j), b(i, j)) << "(" << i << ", " << j << ")";
    }
  }
}

}  // namespace

TEST(WeightedScore, CentredFormAndExactSymmetry) {
  ScoreInput in = three_covariates();
  in.run();
  const arma::uword p = 3;
  arma::vec score(p, arma::fill::zeros);
  arma::mat info(p, p, arma::fill::zeros);
  for (unsigned int j = 0; j < in.n_grid; ++j) {
    const arma::uvec cells = arma::find(in.grid == j);
    const arma::vec r = in.risk(cells);
    const double S = arma::accu(r), Z = arma::accu(in.z(cells));
    // Risk-weighted mean of the covariates in interval j. Deviations from it give the score and,
    // weighted by each cell's share of the risk, the information.
    const arma::vec E = in.X.cols(cells) * r / S;
    for (arma::uword c : cells) {
      const arma::vec d = in.X.col(c) - E;
      score += in.z[c] * d;
      // The risk shares within an interval sum to 1, so its cells together contribute the count
      // total Z times a weighted covariance matrix.
      info += Z * (in.risk[c] / S) * d * d.t();
    }
  }
  ASSERT_EQ(in.score.n_elem, p);
  ASSERT_EQ(in.info.n_rows, p);
  ASSERT_EQ(in.info.n_cols, p);
  for (arma::uword a = 0; a < p; ++a) {
    EXPECT_NEAR(in.score[a], score[a], 1e-12);
    for (arma::uword b = 0; b < p; ++b) {
      EXPECT_NEAR(in.info(a, b), info(a, b), 1e-12);
      // Symmetry is checked exactly, unlike the values: the two triangles must hold the same bits,
      // not merely agree to rounding.
      EXPECT_EQ(in.info(a, b), in.info(b, a));
    }
  }
}

// The information is accumulated as weighted second moments minus the
// interval's outer product of means, upper triangle only; this replays the
// operations in that order.
TEST(WeightedScore, InformationAccumulationOrder) {
  ScoreInput in = three_covariates();
  in.run();
  arma::vec S;
  arma::mat S1;
  voskam::risk_totals(in.X, in.grid, in.n_grid, in.risk, S, S1);
  const arma::uword p = 3;
  arma::vec Z(in.n_grid, arma::fill::zeros);
  for (arma::uword c = 0; c < in.z.n_elem; ++c) Z[in.grid[c]] += in.z[c];
  arma::mat E(p, in.n_grid);
  for (unsigned int j = 0; j < in.n_grid; ++j) {
    for (arma::uword k = 0; k < p; ++k) E(k, j) = S1(k, j) / S[j];
  }
  arma::mat info(p, p, arma::fill::zeros);
  for (arma::uword c = 0; c < in.z.n_elem; ++c) {
    const unsigned int j = in.grid[c];
    // The grouping matters: Z / S is formed before multiplying by the risk. Another grouping can
    // change the last bits, which the exact comparison at the end would report.
    const double w = (Z[j] / S[j]) * in.risk[c];
    for (arma::uword a = 0; a < p; ++a) {
      const double t = in.X(a, c) * w;
      for (arma::uword b = 0; b <= a; ++b) info(b, a) += in.X(b, c) * t;
    }
  }
  for (unsigned int j = 0; j < in.n_grid; ++j) {
    for (arma::uword a = 0; a < p; ++a) {
      const double t = E(a, j) * (-Z[j]);
      for (arma::uword b = 0; b <= a; ++b) info(b, a) += E(b, j) * t;
    }
  }
  // Copies the upper triangle into the lower one only after both passes have finished, since the
  // subtraction of the means still changes the upper entries.
  for (arma::uword a = 0; a < p; ++a) {
    for (arma::uword b = 0; b < a; ++b) info(a, b) = info(b, a);
  }
  expect_matrices_equal(in.info, info);
}

TEST(WeightedScore, NoCovariates) {
  ScoreInput in = three_covariates();
  in.X.set_size(0, in.z.n_elem);
  in.risk.ones();
  // The outputs start with wrong sizes and nonzero contents, so the test also shows that they are
  // resized to empty when there are no covariates.
  in.score = arma::vec{1, 2};
  in.info.ones(2, 2);
  in.run();
  EXPECT_EQ(in.score.n_elem, 0u);
  EXPECT_EQ(in.info.n_rows, 0u);
  EXPECT_EQ(in.info.n_cols, 0u);
}

TEST(WeightedScore, GridIntervalWithoutCellsChangesNothing) {
  ScoreInput two = three_covariates();
  two.run();
  ScoreInput three = three_covariates();
  // No cell has grid value 2, so the third interval has zero risk and zero count. Dividing by that
  // risk total would give NaN and break the exact comparisons below.
  three.n_grid = 3;
  three.run();
  EXPECT_TRUE(same_values(three.score, two.score));
  expect_matrices_equal(three.info, two.info);
}

// Interval 1 is made degenerate in two ways; in both its cells must add
// nothing to the information, which then equals that of interval 0 alone.
TEST(WeightedScore, DegenerateIntervalsStayOutOfTheInformation) {
  const ScoreInput base = three_covariates();
  const arma::uvec in0 = arma::find(base.grid == 0);
  const arma::uvec in1 = arma::find(base.grid == 1);
  // Keeps n_grid at 2 while only the cells of interval 0 remain, so interval 1 is present but
  // empty and adds nothing to this reference.
  ScoreInput only0 = base;
  only0.X = base.X.cols(in0);
  only0.grid = base.grid(in0);
  only0.risk = base.risk(in0);
  only0.z = base.z(in0);
  only0.run();

  // (a) risk total below DBL_MIN (subnormal risks) or NaN: zero interval
  // mean, so its cells enter the score with z_c x_c unreduced.
  for (const double tiny : {1e-320, std::numeric_limits<double>::quiet_NaN()}) {
    ScoreInput in = base;
    // Four risks of 1e-320 sum to about 4e-320, still below DBL_MIN, so the total as well as each
    // risk is subnormal.
    in.risk(in1).fill(tiny);
    in.run();
    arma::vec expected = only0.score;
    for (arma::uword c : in1) expected += in.z[c] * in.X.col(c);
    for (arma::uword k = 0; k < 3; ++k) {
      EXPECT_NEAR(in.score[k], expected[k], 1e-12) << "risk " << tiny;
    }
    expect_matrices_equal(in.info, only0.info);
  }

  // (b) count total not positive: still subtracted in the score.
  ScoreInput in = base;
  // These weights sum to -0.2, the Z1 used below, while the risks of the interval stay ordinary
  // and its mean remains well defined.
  in.z(in1) = arma::vec{-1.0, 0.25, 0.25, 0.3};
  in.run();
  arma::vec S;
  arma::mat S1;
  voskam::risk_totals(in.X, in.grid, in.n_grid, in.risk, S, S1);
  const double Z1 = -0.2;
  arma::vec expected = only0.score - Z1 * S1.col(1) / S[1];
  for (arma::uword c : in1) expected += in.z[c] * in.X.col(c);
  for (arma::uword k = 0; k < 3; ++k) EXPECT_NEAR(in.score[k], expected[k], 1e-12);
  expect_matrices_equal(in.info, only0.info);
}

TEST(WeightedScore, SingleCellIntervalAddsNoInformation) {
  ScoreInput base = three_covariates();
  base.run();
  ScoreInput in = three_covariates();
  // The only cell of interval 2 is its own risk-weighted mean, so its deviation is zero. The
  // information gains 3xx' from the cell and loses 3xx' with the mean, which cancels up to
  // rounding, hence the tolerances.
  in.X.insert_cols(7, arma::vec{5.0, -3.0, 2.0});
  in.grid.resize(8);
  in.grid[7] = 2;
  in.n_grid = 3;
  in.risk.resize(8);
  in.risk[7] = 4.0;
  in.z.resize(8);
  in.z[7] = 3.0;
  in.run();
  for (arma::uword k = 0; k < 3; ++k) {
    EXPECT_NEAR(in.score[k], base.score[k], 1e-12);
    for (arma::uword l = 0; l < 3; ++l) {
      EXPECT_NEAR(in.info(k, l), base.info(k, l), 1e-12);
    }
  }
}

TEST(WeightedScore, IndexErrors) {
  const ScoreInput in = three_covariates();
  arma::vec S, score;
  arma::mat S1, info;
  voskam::risk_totals(in.X, in.grid, in.n_grid, in.risk, S, S1);
  // X and S1 stay fixed at valid values, so each call below breaks just one of the remaining
  // arguments.
  const auto call = [&](const index_vec& grid, unsigned int G, const arma::vec& risk,
                        const arma::vec& z, const arma::vec& St) {
    voskam::weighted_score(in.X, grid, G, risk, z, St, S1, score, info);
  };
  index_vec bad = in.grid;
  // With two intervals the valid values are 0 and 1, so 2 is the first one out of range.
  bad[3] = 2;
  expect_index_error([&] { call(bad, 2, in.risk, in.z, S); });
  expect_index_error([&] { call(in.grid.head(6), 2, in.risk, in.z, S); });
  expect_index_error([&] { call(in.grid, 2, in.risk, in.z.head(6), S); });
  expect_index_error([&] { call(in.grid, 2, in.risk, in.z, S.head(1)); });
  // The risk of a cell is read only when its interval passes both tests.
  expect_index_error([&] { call(in.grid, 2, in.risk.head(6), in.z, S); });
  arma::vec z = in.z;
  // Cell 6, whose risk is cut off, lies in interval 1. Zero weights make that interval's count
  // total 0, so the cell is skipped before its risk is read and the short vector goes unnoticed.
  z(arma::find(in.grid == 1)).zeros();
  EXPECT_NO_THROW(call(in.grid, 2, in.risk.head(6), z, S));
}

TEST(MeanOuterProduct, AverageOfOuterProducts) {
  // Rows are subjects and columns parameters. The first entry is (1*1 + 3*3) / 2 = 5 and the
  // off-diagonal one is (1*2 + 3*4) / 2 = 7.
  const arma::mat scores = {{1, 2}, {3, 4}};
  const arma::mat expected = {{5, 7}, {7, 10}};
  expect_matrices_equal(voskam::mean_outer_product(scores), expected);

  const arma::mat wide = {{0.1, -0.7, 1.3}, {2.2, 0.4, -0.9}, {0.3, 0.3, 0.8}};
  const arma::mat m = voskam::mean_outer_product(wide);
  const arma::mat direct = wide.t() * wide / 3.0;
  for (arma::uword a = 0; a < 3; ++a) {
    for (arma::uword b = 0; b < 3; ++b) {
      EXPECT_NEAR(m(a, b), direct(a, b), 1e-15);
      EXPECT_EQ(m(a, b), m(b, a));
    }
  }
  EXPECT_EQ(voskam::mean_outer_product(arma::mat(3, 0)).n_elem, 0u);
}

TEST(SolveNewton, SolvesOrRefusesWithoutApproximation) {
  struct Case {
    const char* name;
    arma::mat info;
    bool ok;
  };
  // For the matrices {{1, 1}, {1, 1 + d}} the reciprocal condition number is about d / 4. With d =
  // 1e-14 that is 2.5e-15, above the double epsilon of 2.2e-16; with d = 2^-51 it is 1.1e-16,
  // below it, so the solve is refused.
  const Case cases[] = {
      {"positive definite", {{4, 1}, {1, 3}}, true},
      {"indefinite, Cholesky fails", {{0, 1}, {1, 0}}, true},
      {"negative definite", {{-2, 0.5}, {0.5, -1}}, true},
      {"well enough conditioned", {{1, 1}, {1, 1 + 1e-14}}, true},
      {"singular", {{1, 1}, {1, 1}}, false},
      {"reciprocal condition below epsilon", {{1, 1}, {1, 1 + std::ldexp(1.0, -51)}}, false},
      {"NaN", {{std::nan(""), 0}, {0, 1}}, false},
  };
  const arma::vec score = {1, 2};
  for (const auto& c : cases) {
    arma::vec delta;
    const bool ok = voskam::solve_newton(c.info, score, delta);
    EXPECT_EQ(ok, c.ok) << c.name;
    // After a refusal nothing is assumed about delta. An accepted solution is judged by
    // multiplying it back, which needs no hand-computed answer for each matrix.
    if (ok) {
      const arma::vec back = c.info * delta;
      EXPECT_NEAR(back[0], 1.0, 1e-6) << c.name;
      EXPECT_NEAR(back[1], 2.0, 1e-6) << c.name;
    }
  }
}
