// Poisson log-likelihood of the panel counts: per subject, its fixed
// summation order, and the total at a parameter value.
#include "support.h"

#include <cfloat>
#include <cmath>
#include <limits>

using voskam::index_vec;
using vtest::expect_index_error;
using vtest::Panel;
using vtest::same_values;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Panels only (no cells): panel k belongs to subject panel_subject[k].
Panel panels(const arma::vec& count, const index_vec& subject,
             unsigned int n_subjects) {
  // The cell fields stay at their defaults, and the tests hand subject_loglik the panel means
  // directly. Nothing is checked here, so callers can build mismatched panels on purpose, as the
  // index error test does.
  Panel p;
  p.X.set_size(0, 0);
  p.panel_count = count;
  p.panel_subject = subject;
  p.n_subjects = n_subjects;
  p.n_grid = 1;
  return p;
}
}  // namespace

TEST(SubjectLoglik, SinglePanelContributions) {
  struct Case {
    const char* name;
    double count, mu, expected;
    bool exact;  // otherwise within a few ulps; NaN expected means NaN
  };
  const double e = std::exp(1.0);
  // A panel contributes N log(mu) - mu - lgamma(N + 1). With N = 0 this reduces to -mu whatever
  // the sign of mu, so a mean of -3 gives 3. With N > 0 a zero or negative mean gives -Inf, while
  // a NaN mean stays NaN. For N = 2 and mu = e the terms are 2, -e and -log(2).
  const Case cases[] = {
      {"zero count", 0.0, 2.5, -2.5, true},
      {"zero count, negative mean", 0.0, -3.0, 3.0, true},
      {"zero count, zero mean", 0.0, 0.0, 0.0, true},
      {"positive count, zero mean", 3.0, 0.0, -kInf, true},
      {"positive count, negative mean", 3.0, -1.0, -kInf, true},
      {"positive count, NaN mean", 3.0, kNaN, kNaN, true},
      {"count 2, mean 1", 2.0, 1.0, -1.0 - std::log(2.0), false},
      {"count 2, mean e", 2.0, e, 2.0 - e - std::log(2.0), false},
      {"non-integer count", 1.5, 1.0, -1.0 - std::lgamma(2.5), true},
  };
  for (const auto& c : cases) {
    const Panel p = panels(arma::vec{c.count}, index_vec{0}, 1);
    const arma::vec ll = voskam::subject_loglik(p.data(), arma::vec{c.mu});
    ASSERT_EQ(ll.n_elem, 1u) << c.name;
    // NaN compares unequal to itself, so this case needs its own branch ahead of the equality
    // checks.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(ll[0])) << c.name << ": " << ll[0];
    } else if (c.exact) {
      EXPECT_EQ(ll[0], c.expected) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(ll[0], c.expected) << c.name;
    }
  }
}

TEST(SubjectLoglik, PanelsAddIntoTheirSubjectInIncreasingOrder) {
  // Subject 1 has no panels. Subject 0 has four zero-count panels whose
  // contributions 1, 1e17, 1, -1e17 add to exactly 0 only in panel order.
  const Panel p = panels(arma::vec{0, 0, 0, 2, 0, 0}, index_vec{0, 0, 0, 2, 0, 2}, 3);
  // Zero-count panels contribute -mu, so negative means are a way to plant chosen positive terms.
  // Near 1e17 adjacent doubles are 16 apart, so an added 1 is lost.
  const arma::vec mu = {-1, -1e17, -1, 1, 1e17, 4};
  const arma::vec ll = voskam::subject_loglik(p.data(), mu);
  // Panel 3 (count 2, mean 1) gives -1 - lgamma(3) and panel 5 (count 0, mean 4) gives -4. The
  // brackets repeat the panel order because the comparison below is meant to be exact.
  const double subject2 = (-1.0 - std::lgamma(3.0)) + (-4.0);
  EXPECT_TRUE(same_values(ll, arma::vec{0.0, 0.0, subject2}));
}

TEST(SubjectLoglik, IndexErrors) {
  // Three separate mismatches: one mean for two panels, then subject index 2 where only 0 and 1
  // exist, then one subject index for two panels.
  const Panel p = panels(arma::vec{1, 2}, index_vec{0, 1}, 2);
  expect_index_error([&] { voskam::subject_loglik(p.data(), arma::vec{1}); });
  const Panel q = panels(arma::vec{1, 2}, index_vec{0, 2}, 2);
  expect_index_error([&] { voskam::subject_loglik(q.data(), arma::vec{1, 1}); });
  const Panel r = panels(arma::vec{1, 2}, index_vec{0}, 2);
  expect_index_error([&] { voskam::subject_loglik(r.data(), arma::vec{1, 1}); });
}

// Positions 0, 2, ... and 1, 3, ... feed two running sums that are added at the end. For {1, 1e17,
// 1, -1e17} these are 2 and 0, so the large terms cancel without swallowing the ones.
TEST(TotalLoglik, EvenAndOddPositionsSummedApart) {
  struct Case {
    arma::vec ll;
    double expected;
  };
  // Plain left-to-right summation would give 0, 1, 1 and 0 here.
  const Case cases[] = {
      {arma::vec(), 0.0},
      {arma::vec{1e17, 1, -1e17}, 1.0},
      {arma::vec{1e17, 1, -1e17, 1}, 2.0},
      {arma::vec{1, 1e17, 1, -1e17}, 2.0},
      {arma::vec{-kInf, 5, 1}, -kInf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voskam::total_loglik(c.ll), c.expected) << c.ll.n_elem << " entries";
    // The total has to agree with arma::accu bit for bit, so a change in summation order fails
    // here even if it is more accurate.
    EXPECT_EQ(voskam::total_loglik(c.ll), arma::accu(c.ll));
  }
}

TEST(LoglikAt, BaselineOnlyWhenNoCovariates) {
  const Panel p = vtest::one_cell_per_panel(arma::mat(0, 2), index_vec{0, 1},
                                            arma::vec{2, 0}, 2);
  const double ll = voskam::loglik_at(p.data(), {arma::vec(), arma::vec{1, 2.5}});
  // Without covariates each risk is 1 and the panel means are the baseline values 1 and 2.5. The
  // panels give -1 - log(2) and -2.5.
  EXPECT_DOUBLE_EQ(ll, -3.5 - std::log(2.0));
}

TEST(LoglikAt, MatchesDirectComputation) {
  const Panel p = vtest::small_panel();
  const arma::vec beta = {0.35}, lambda = {0.8, 1.4, 0.3};
  double expected = 0;
  arma::vec mu(p.panel_count.n_elem, arma::fill::zeros);
  for (arma::uword c = 0; c < p.X.n_cols; ++c) {
    // A panel can span several cells, so its mean must be complete before the logarithm is taken
    // in the next loop.
    mu[p.cell_panel[c]] += lambda[p.cell_grid[c]] * std::exp(0.35 * p.X(0, c));
  }
  for (arma::uword k = 0; k < mu.n_elem; ++k) {
    const double N = p.panel_count[k];
    expected += N * std::log(mu[k]) - mu[k] - std::lgamma(N + 1);
  }
  // The reference adds panels straight through rather than by subject, so only closeness can be
  // expected.
  EXPECT_NEAR(voskam::loglik_at(p.data(), {beta, lambda}), expected, 1e-12);
  // Coefficients beyond the rows of X are not read.
  EXPECT_EQ(voskam::loglik_at(p.data(), {arma::vec{0.35, kNaN}, lambda}),
            voskam::loglik_at(p.data(), {beta, lambda}));
}

TEST(LoglikAt, SubjectsSummedInArmadilloOrder) {
  // Zero counts: subject j contributes -lambda_j, i.e. 1e17, 1, -1e17, 1.
  const Panel p = vtest::one_cell_per_panel(arma::mat(0, 4), index_vec{0, 1, 2, 3},
                                            arma::vec{0, 0, 0, 0}, 4);
  // The even positions cancel to 0 and the odd ones add to 2; a left-to-right sum would give 1.
  EXPECT_EQ(voskam::loglik_at(p.data(), {arma::vec(), arma::vec{-1e17, -1, 1e17, -1}}),
            2.0);
}

TEST(LoglikAt, MinusInfinityCases) {
  // Cell 1 overflows; its grid interval has lambda 0.
  const Panel p = vtest::one_cell_per_panel(arma::mat(arma::rowvec{0.0, 1000.0}), index_vec{0, 1},
                                            arma::vec{1, 0}, 2);
  // The overflowed risk times a zero baseline is Inf * 0 = NaN, yet the result must be -Inf. The
  // first panel has mean 1 and a finite contribution, so the -Inf comes from the second.
  EXPECT_EQ(voskam::loglik_at(p.data(), {arma::vec{1}, arma::vec{1, 0}}), -kInf);
  // Unlike subject_loglik, which passes a NaN mean through, loglik_at turns it into -Inf.
  EXPECT_EQ(voskam::loglik_at(p.data(), {arma::vec{kNaN}, arma::vec{1, 1}}), -kInf);
  Panel q = p;
  q.X = arma::mat(arma::rowvec{0.0, kNaN});
  // A zero coefficient does not mask the missing covariate, since 0 * NaN is NaN.
  EXPECT_EQ(voskam::loglik_at(q.data(), {arma::vec{0}, arma::vec{1, 1}}), -kInf);

  // No cells: every panel mean is 0.
  Panel none = panels(arma::vec{0, 3}, index_vec{0, 1}, 2);
  // One row keeps X consistent with the single coefficient, while zero columns mean no cells.
  none.X.set_size(1, 0);
  EXPECT_EQ(voskam::loglik_at(none.data(), {arma::vec{0.5}, arma::vec{1}}), -kInf);
  none.panel_count = arma::vec{0, 0};
  // With every count zero, a zero mean is a perfect fit and contributes 0 rather than -Inf.
  EXPECT_EQ(voskam::loglik_at(none.data(), {arma::vec{0.5}, arma::vec{1}}), 0.0);
}

TEST(LoglikAt, ErrorsOnBadInput) {
  const Panel p = vtest::small_panel();
  // Too few coefficients is an error, whereas surplus ones are ignored, as the direct computation
  // test shows.
  vtest::expect_error<std::invalid_argument>(
      [&] { voskam::loglik_at(p.data(), {arma::vec(), arma::vec{1, 1, 1}}); },
      "beta has 0 entries but X has 1 row; give one coefficient per row of X.");
  // The baseline is one entry short of the small panel's three grid intervals.
  expect_index_error(
      [&] { voskam::loglik_at(p.data(), {arma::vec{0}, arma::vec{1, 1}}); });
}
