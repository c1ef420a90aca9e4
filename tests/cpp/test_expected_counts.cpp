// Configuration, the data view, rel_change, cell risks and their totals, and
// the baseline half of the EM algorithm (panel_totals, estep, mstep_lambda).
#include "support.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>

using voskam::index_vec;
using vtest::expect_error;
using vtest::expect_index_error;
using vtest::Panel;
using vtest::same_values;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// ---------------------------------------------------------------------------
// Armadillo configuration

TEST(ArmaConfig, ThirtyTwoBitIndexVectors) {
  EXPECT_EQ(sizeof(arma::uword), 4u);
  EXPECT_TRUE((std::is_same<arma::uword, unsigned int>::value));
  EXPECT_TRUE((std::is_same<index_vec, arma::Col<unsigned int>>::value));
  // decltype of a member gives its declared type, so this also pins cell_grid as a const reference
  // rather than a copy.
  EXPECT_TRUE((std::is_same<decltype(voskam::PanelData::cell_grid),
                            const arma::Col<unsigned int>&>::value));
  EXPECT_TRUE((std::is_same<decltype(voskam::PanelData::n_panels),
                            unsigned int>::value));
}

// The Release build defines NDEBUG; the bounds checks are part of the
// contract and must survive it.
TEST(ArmaConfig, BoundsChecksActiveInThisBuild) {
  arma::vec v(2, arma::fill::zeros);
  // Round brackets are the checked access in Armadillo; square brackets skip the bounds check in
  // any build.
  expect_index_error([&] { (void)v(2); });
  arma::mat m(2, 2, arma::fill::zeros);
  expect_index_error([&] { (void)m(0, 2); });
}

// ---------------------------------------------------------------------------
// PanelData and rel_change

TEST(PanelData, PanelCountFixesNPanelsAndFieldsAreViews) {
  Panel p;
  p.X.zeros(1, 2);
  p.cell_subject = p.cell_grid = p.cell_panel = index_vec{0, 1};
  // Five counts against two cells and one panel_subject entry: n_panels can only be 5 if it comes
  // from the length of panel_count.
  p.panel_count = arma::vec{1, 2, 3, 4, 5};
  p.panel_subject = index_vec{0};
  p.n_subjects = 9;
  p.n_grid = 7;
  const voskam::PanelData d = p.data();
  EXPECT_EQ(d.n_panels, 5u);
  EXPECT_EQ(d.n_subjects, 9u);
  EXPECT_EQ(d.n_grid, 7u);
  // Equal addresses prove that the view refers to the Panel's own members, so the Panel has to
  // outlive it.
  EXPECT_EQ(&d.X, &p.X);
  EXPECT_EQ(&d.panel_count, &p.panel_count);
  EXPECT_EQ(&d.cell_grid, &p.cell_grid);
  EXPECT_EQ(&d.panel_subject, &p.panel_subject);
}

struct RelChangeCase {
  const char* name;
  arma::vec prev, curr;
  double eps, expected;  // expected NaN: the result must be NaN
};

TEST(RelChange, Values) {
  // The values follow the largest |curr - prev| divided by eps plus the largest |prev|. For {1, 2}
  // to {1, 3} that is 1 / 2 = 0.5, and with eps 2 it is 1 / 4 = 0.25. NaN entries drop out of both
  // maxima; if no difference is left, the maximum keeps its start value of minus infinity.
  const RelChangeCase cases[] = {
      {"eps 0", {1, 2}, {1, 3}, 0.0, 0.5},
      {"eps 2", {1, 2}, {1, 3}, 2.0, 0.25},
      {"negative entries use absolute values", {-4, 1}, {-2, 1}, 0.0, 0.5},
      {"equal vectors", {3, -5}, {3, -5}, 0.0, 0.0},
      {"zero vectors eps 0 is 0/0", {0, 0}, {0, 0}, 0.0, kNaN},
      {"zero vectors eps 1", {0, 0}, {0, 0}, 1.0, 0.0},
      {"NaN in curr is passed over", {1, 2}, {kNaN, 4}, 0.0, 1.0},
      {"every difference NaN", {1, 2}, {kNaN, kNaN}, 0.0, -kInf},
      {"NaN in prev is passed over", {kNaN, 2}, {1, 3}, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    const double got = voskam::rel_change(c.prev, c.curr, c.eps);
    // EXPECT_EQ fails on NaN even when NaN is wanted, so that case needs its own check.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(RelChange, Errors) {
  expect_error<std::logic_error>(
      [] { voskam::rel_change(arma::vec(), arma::vec(), 1.0); },
      "max(): object has no elements");
  // The sizes in the message, 3x1 before 2x1, show that the difference is formed as curr - prev.
  expect_error<std::logic_error>(
      [] { voskam::rel_change(arma::vec{1, 2}, arma::vec{1, 2, 3}, 1.0); },
      "subtraction: incompatible matrix dimensions: 3x1 and 2x1");
}

// ---------------------------------------------------------------------------
// Cell risks and their totals

TEST(CellRisk, LinearPredictorSummedInIncreasingK) {
  // 1e17 + 1 rounds back to 1e17: the order 0, 1, 2, 3 gives eta = 0,
  // the reverse order 1 and even/odd partial sums 2.
  const arma::mat X = arma::mat{{1.0, 2.0}, {1e17, 0.0}, {1.0, -1.0}, {-1e17, 0.0}};
  // Each column of X is one cell. The second has eta = 2 + 0 - 1 + 0 = 1 in any order, so only the
  // first cell is sensitive to the order of summation.
  const arma::vec risk = voskam::cell_risk(X, arma::vec{1, 1, 1, 1});
  ASSERT_EQ(risk.n_elem, 2u);
  EXPECT_EQ(risk[0], 1.0);
  EXPECT_EQ(risk[1], std::exp(1.0));
}

TEST(CellRisk, NoCoefficientsOverflowAndLongBeta) {
  // With no rows the linear predictor is an empty sum, 0, and the risk is 1 for each of the three
  // columns. With no columns the result is empty.
  EXPECT_TRUE(same_values(voskam::cell_risk(arma::mat(0, 3), arma::vec()),
                          arma::vec{1, 1, 1}));
  EXPECT_EQ(voskam::cell_risk(arma::mat(2, 0), arma::vec{1, 2}).n_elem, 0u);
  const arma::vec big = voskam::cell_risk(arma::mat(arma::rowvec{1.0, 800.0}), arma::vec{1});
  EXPECT_EQ(big[0], std::exp(1.0));
  // exp() overflows a double a little above 709, so 800 gives infinity. cell_risk returns it
  // without an error; em_step is where overflow is reported, as false.
  EXPECT_EQ(big[1], kInf);
  // Extra coefficients beyond the rows of X are not read.
  EXPECT_EQ(voskam::cell_risk(arma::mat(arma::rowvec{2.0}), arma::vec{0.5, kNaN})[0],
            std::exp(1.0));
}

// A coefficient vector shorter than the rows of X would be read past its
// end; it is refused, naming both lengths.
TEST(CellRisk, ShortCoefficientVectorRejected) {
  struct Case {
    arma::uword beta_len, rows;
    const char* message;
  };
  // Each case is one coefficient short. Together the lengths 0, 1 and 2 cover the singular and
  // plural forms of both nouns in the message.
  const Case cases[] = {
      {0, 1, "beta has 0 entries but X has 1 row; give one coefficient per row of X."},
      {1, 2, "beta has 1 entry but X has 2 rows; give one coefficient per row of X."},
      {2, 3, "beta has 2 entries but X has 3 rows; give one coefficient per row of X."},
  };
  for (const auto& c : cases) {
    const arma::mat X(c.rows, 4, arma::fill::ones);
    const arma::vec beta(c.beta_len, arma::fill::zeros);
    expect_error<std::invalid_argument>([&] { voskam::cell_risk(X, beta); },
                                        c.message);
  }
  expect_error<std::invalid_argument>(
      [] {
        // The check looks at the rows of X only, so it fires even when there are no cells. The
        // third argument is the name that opens the message.
        voskam::require_coefficients(arma::vec{1}, arma::mat(2, 0), "start");
      },
      "start has 1 entry but X has 2 rows; give one coefficient per row of X.");
  EXPECT_NO_THROW(voskam::require_coefficients(arma::vec{1, 2, 3},
                                               arma::mat(2, 1), "beta"));
}

TEST(RiskTotals, SumsPerGridInterval) {
  const arma::mat X = {{1, 2, 3, 4}, {-1, 0, 1, 2}};
  const index_vec grid = {1, 0, 1, 1};
  const arma::vec risk = {1, 2, 3, 0.5};
  arma::vec S;
  arma::mat S1;
  voskam::risk_totals(X, grid, 3, risk, S, S1);
  // Interval 0 holds only cell 1, with risk 2. Interval 1 holds cells 0, 2 and 3, with 1 + 3 + 0.5
  // = 4.5. Interval 2 has no cells and stays 0.
  EXPECT_TRUE(same_values(S, arma::vec{2, 4.5, 0}));
  ASSERT_EQ(S1.n_rows, 2u);
  ASSERT_EQ(S1.n_cols, 3u);
  EXPECT_TRUE(same_values(S1.col(0), arma::vec{4, 0}));
  // Risk times covariate over cells 0, 2 and 3: 1*1 + 3*3 + 0.5*4 = 12 in the first row and 1*(-1)
  // + 3*1 + 0.5*2 = 3 in the second.
  EXPECT_TRUE(same_values(S1.col(1), arma::vec{1 + 9 + 2.0, -1 + 3 + 1.0}));
  EXPECT_TRUE(same_values(S1.col(2), arma::vec{0, 0}));
  EXPECT_TRUE(same_values(voskam::grid_risk_total(grid, 3, risk), S));

  // In turn: a grid index equal to the number of intervals, a grid vector one cell short, and a
  // risk vector one cell short.
  expect_index_error([&] { voskam::risk_totals(X, index_vec{1, 0, 3, 1}, 3, risk, S, S1); });
  expect_index_error([&] { voskam::risk_totals(X, index_vec{1, 0, 1}, 3, risk, S, S1); });
  expect_index_error([&] { voskam::risk_totals(X, grid, 3, arma::vec{1, 2, 3}, S, S1); });
  expect_index_error([&] { voskam::grid_risk_total(grid, 1, risk); });
  // Three grid indices against four risks: the sum runs over the risks, so the fourth cell finds
  // no index.
  expect_index_error([&] { voskam::grid_risk_total(grid.head(3), 3, risk); });
}

TEST(IntervalMean, GuardAtDblMin) {
  const arma::vec S = {2.0, DBL_MIN, DBL_MIN / 2, 0.0, kNaN, -1.0};
  arma::mat S1(1, 6);
  // A tiny nonzero numerator makes the guard visible. Unguarded, S = DBL_MIN / 2 would give 2 and
  // S = 0 infinity, whereas the expected mean is 0. NaN and negative totals fail the same
  // comparison with DBL_MIN.
  S1.fill(DBL_MIN);
  S1(0, 0) = 3.0;
  const arma::mat E = voskam::interval_mean(S, S1);
  const arma::vec expected = {1.5, 1.0, 0, 0, 0, 0};
  EXPECT_TRUE(same_values(E.row(0).t(), expected));
  // Five totals for six columns of S1: the means are taken per column of S1, so the sixth total is
  // missing.
  expect_index_error([&] { voskam::interval_mean(S.head(5), S1); });
}

// ---------------------------------------------------------------------------
// panel_totals

TEST(PanelTotals, SumsCellsOfEachPanel) {
  const Panel p = vtest::small_panel();
  const voskam::PanelData d = p.data();
  const arma::vec risk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const arma::vec lambda = {0.5, 2, 0.25};
  const arma::vec mu = voskam::panel_totals(d, risk, lambda);
  // Panel 0 is 1 * 0.5 + 2 * 2 = 4.5 and panel 2 is 4 * 0.5 + 5 * 2 + 6 * 0.25 = 13.5. All terms
  // and sums are exact in binary, so exact comparison is justified.
  EXPECT_TRUE(same_values(mu, arma::vec{0.5 + 4, 0.75, 2 + 10 + 1.5, 14,
                                        4 + 18, 2.5}));
}

TEST(PanelTotals, EmptyPanelsNoCellsAndOrder) {
  // Panels 1 to 3 have no cells; panel 0 sums 1, 1e17, 1, -1e17 in cell
  // order, which gives exactly 0.
  Panel p = vtest::one_cell_per_panel(arma::mat(0, 4), index_vec{0, 0, 0, 0},
                                      arma::vec{1, 1, 1, 1}, 1);
  // Moves all four cells into panel 0. The four counts stay, and with them four panels.
  p.cell_panel = index_vec{0, 0, 0, 0};
  const arma::vec mu = voskam::panel_totals(
      p.data(), arma::vec{1, 1e17, 1, -1e17}, arma::vec{1});
  EXPECT_TRUE(same_values(mu, arma::vec{0, 0, 0, 0}));

  // No cells but three panel counts: the result has one entry per panel, so three zeros rather
  // than an empty vector.
  Panel none;
  none.X.set_size(2, 0);
  none.panel_count = arma::vec{1, 0, 2};
  none.panel_subject = index_vec{0, 0, 0};
  none.n_subjects = 1;
  none.n_grid = 2;
  EXPECT_TRUE(same_values(
      voskam::panel_totals(none.data(), arma::vec(), arma::vec{1, 1}),
      arma::vec{0, 0, 0}));
}

TEST(PanelTotals, IndexErrors) {
  Panel p = vtest::small_panel();
  const arma::vec risk(10, arma::fill::ones);
  const arma::vec lambda = {1, 1, 1};
  // The view is built inside each lambda, so it sees the fields as they are when the call is made.
  // Here the last cell has no risk, and next grid interval 2 has no lambda.
  expect_index_error([&] { voskam::panel_totals(p.data(), risk.head(9), lambda); });
  expect_index_error([&] { voskam::panel_totals(p.data(), risk, lambda.head(2)); });
  Panel q = p;
  q.cell_panel[4] = 6;  // == n_panels
  expect_index_error([&] { voskam::panel_totals(q.data(), risk, lambda); });
  // Restores the valid panel indices, so that only the shortened grid vector can cause the next
  // error.
  q = p;
  q.cell_grid = q.cell_grid.head(9);
  expect_index_error([&] { voskam::panel_totals(q.data(), risk, lambda); });
}

// ---------------------------------------------------------------------------
// estep

TEST(Estep, SplitsCountInProportionToExpectedCounts) {
  // Two cells of one panel with r * lambda of 1 and 3 and a count of 8.
  Panel p = vtest::one_cell_per_panel(arma::mat(0, 2), index_vec{0, 1},
                                      arma::vec{8}, 2);
  // The builder gave each cell its own panel; both now share panel 0, and the subject fields
  // shrink to match the single count.
  p.cell_panel = index_vec{0, 0};
  p.panel_subject = index_vec{0};
  p.n_subjects = 1;
  const voskam::PanelData d = p.data();
  const arma::vec risk = {0.5, 1.5}, lambda = {2, 2};
  const arma::vec z =
      voskam::estep(d, risk, lambda, voskam::panel_totals(d, risk, lambda));
  // The mean is 1 + 3 = 4, so the cells get 1 * 8 / 4 = 2 and 3 * 8 / 4 = 6.
  EXPECT_TRUE(same_values(z, arma::vec{2, 6}));
}

TEST(Estep, CellsOfEachPanelAddUpToItsCount) {
  const Panel p = vtest::small_panel();
  const voskam::PanelData d = p.data();
  const arma::vec risk = voskam::cell_risk(p.X, arma::vec{0.4});
  const arma::vec lambda = {0.7, 1.3, 0.2};
  const arma::vec z =
      voskam::estep(d, risk, lambda, voskam::panel_totals(d, risk, lambda));
  // Summed over a panel, r * lambda * N / mu gives N, because mu is the same sum of r * lambda.
  // This relies on mu > 0, which holds here since all risks and lambdas are positive. The
  // tolerance allows for rounding in the divisions.
  arma::vec per_panel(d.n_panels, arma::fill::zeros);
  for (arma::uword c = 0; c < z.n_elem; ++c) per_panel[p.cell_panel[c]] += z[c];
  for (arma::uword k = 0; k < d.n_panels; ++k) {
    EXPECT_NEAR(per_panel[k], p.panel_count[k], 1e-14) << "panel " << k;
  }
}

TEST(Estep, MultiplyThenDivideInFixedOrder) {
  // With these values every other grouping rounds differently.
  const double r = 1.8, l = 2.66, N = 9.0, m = 2.27;
  // These guard the test itself: if another grouping rounded to the same number, the equality
  // below could not tell the orders apart.
  ASSERT_NE(((r * l) * N) / m, (r * (l * N)) / m);
  ASSERT_NE(((r * l) * N) / m, (r * l) * (N / m));
  ASSERT_NE(((r * l) * N) / m, ((r * l) / m) * N);
  const Panel p = vtest::one_cell_per_panel(arma::mat(0, 1), index_vec{0},
                                            arma::vec{N}, 1);
  // The mean is passed in rather than computed, and m is not r * l here; estep takes it as given.
  const arma::vec z = voskam::estep(p.data(), arma::vec{r}, arma::vec{l},
                                    arma::vec{m});
  EXPECT_EQ(z[0], ((r * l) * N) / m);
}

// Each case is one cell in one panel with risk 1 and lambda DBL_MIN; the
// given mean and count decide whether the cell gets anything.
TEST(Estep, GuardsOnMeanAndCount) {
  struct Case {
    const char* name;
    double mu, count, z;
  };
  // The numerator is 1 * DBL_MIN * count, so the first case gives DBL_MIN / DBL_MIN = 1. Without
  // the guard the subnormal mean would give 2 and the negative count -2. NaN must be rejected as
  // well, which a comparison of the form "skip if below" would not do.
  const Case cases[] = {
      {"mean DBL_MIN passes", DBL_MIN, 1.0, 1.0},
      {"subnormal mean", DBL_MIN / 2, 1.0, 0.0},
      {"zero mean", 0.0, 1.0, 0.0},
      {"negative mean", -1.0, 1.0, 0.0},
      {"NaN mean", kNaN, 1.0, 0.0},
      {"zero count", DBL_MIN, 0.0, 0.0},
      {"negative count", DBL_MIN, -2.0, 0.0},
      {"NaN count", DBL_MIN, kNaN, 0.0},
  };
  for (const auto& c : cases) {
    const Panel p = vtest::one_cell_per_panel(arma::mat(0, 1), index_vec{0},
                                              arma::vec{c.count}, 1);
    const arma::vec z = voskam::estep(p.data(), arma::vec{1.0},
                                      arma::vec{DBL_MIN}, arma::vec{c.mu});
    ASSERT_EQ(z.n_elem, 1u);
    EXPECT_EQ(z[0], c.z) << c.name;
  }
}

TEST(Estep, SkippedCellsAreNotRead) {
  // Cell 2 lies in a panel with count 0 and cell 3 in one with mean 0: their
  // risks, grid indices and lambda entries are never read.
  Panel p = vtest::one_cell_per_panel(arma::mat(0, 4), index_vec{0, 1, 7, 9},
                                      arma::vec{4, 0, 3}, 2);
  // Panel 0 has mean 4 and count 4, so its two cells get their own r * lambda, 1 and 3.
  p.cell_panel = index_vec{0, 0, 1, 2};
  p.panel_subject = index_vec{0, 1, 2};
  p.n_subjects = 3;
  // Risk and lambda have two entries each, while cells 2 and 3 carry grid indices 7 and 9. Any
  // checked read for those cells would throw, so the guards on mean and count have to come first.
  const arma::vec z = voskam::estep(p.data(), arma::vec{1, 3}, arma::vec{1, 1},
                                    arma::vec{4, 5, 0});
  EXPECT_TRUE(same_values(z, arma::vec{1, 3, 0, 0}));
}

TEST(Estep, ZeroBaselineLosesTheCount) {
  // Panel 1 lies entirely in grid interval 1 with lambda 0.
  Panel p = vtest::one_cell_per_panel(arma::mat(0, 3), index_vec{0, 1, 1},
                                      arma::vec{2, 5}, 2);
  p.cell_panel = index_vec{0, 1, 1};
  p.panel_subject = index_vec{0, 1};
  p.n_subjects = 2;
  const voskam::PanelData d = p.data();
  const arma::vec risk = {1, 1, 1}, lambda = {3, 0};
  const arma::vec mu = voskam::panel_totals(d, risk, lambda);
  EXPECT_EQ(mu[1], 0.0);
  const arma::vec z = voskam::estep(d, risk, lambda, mu);
  // Panel 1 has mean 0, so the guard skips its cells and its count of 5 goes to no cell. Panel 0
  // gives 3 * 2 / 3 = 2.
  EXPECT_TRUE(same_values(z, arma::vec{2, 0, 0}));
  // Interval 1 gets 0 / 2 = 0: a baseline entry that reaches zero stays there in later passes.
  EXPECT_TRUE(same_values(voskam::mstep_lambda(d, z, arma::vec{1, 2}),
                          arma::vec{2, 0}));
}

TEST(Estep, NoCellsAndIndexErrors) {
  Panel none;
  none.X.set_size(1, 0);
  none.panel_count = arma::vec{1};
  none.panel_subject = index_vec{0};
  none.n_subjects = 1;
  none.n_grid = 1;
  // One panel and one grid interval but no cells: the result has one entry per cell and is
  // therefore empty.
  EXPECT_EQ(voskam::estep(none.data(), arma::vec(), arma::vec{1}, arma::vec{0})
                .n_elem,
            0u);

  const Panel p = vtest::small_panel();
  const arma::vec risk(10, arma::fill::ones), lambda = {1, 1, 1};
  const arma::vec mu = voskam::panel_totals(p.data(), risk, lambda);
  expect_index_error([&] { voskam::estep(p.data(), risk, lambda, mu.head(5)); });
  expect_index_error([&] { voskam::estep(p.data(), risk.head(9), lambda, mu); });
  expect_index_error([&] { voskam::estep(p.data(), risk, lambda.head(2), mu); });
  Panel q = p;
  // The mean vector keeps all six entries, so the lookup of the mean succeeds for cell 9 and the
  // error has to come from the missing count.
  q.panel_count = q.panel_count.head(5);  // panel 5 has no count any more
  q.panel_subject = q.panel_subject.head(5);
  expect_index_error([&] { voskam::estep(q.data(), risk, lambda, mu); });
}

// ---------------------------------------------------------------------------
// mstep_lambda

TEST(MstepLambda, CountTotalOverRiskTotalWithGuards) {
  // Grid intervals: 0 normal, 1 S = 0 with counts, 2 no cells with S > 0,
  // 3 S = DBL_MIN, 4 subnormal S, 5 NaN S, 6 negative S.
  Panel p = vtest::one_cell_per_panel(arma::mat(0, 7),
                                      index_vec{0, 0, 1, 3, 4, 5, 6},
                                      arma::vec(7, arma::fill::ones), 7);
  // Cells 0 and 1 share interval 0, so its count total is 1 + 2 = 3 and lambda is 3 / 4 = 0.75.
  const arma::vec z = {1, 2, 5, DBL_MIN, 1, 1, 1};
  // Interval 2 has a usable total but no counts, so it gives 0 / 1 = 0. Interval 3 sits exactly on
  // the guard and passes with DBL_MIN / DBL_MIN = 1. Unguarded, interval 4 would overflow to
  // infinity and interval 6 would give -1.
  const arma::vec S = {4, 0, 1, DBL_MIN, DBL_MIN / 4, kNaN, -1};
  const arma::vec lambda = voskam::mstep_lambda(p.data(), z, S);
  EXPECT_TRUE(same_values(lambda, arma::vec{0.75, 0, 0, 1, 0, 0, 0}));

  Panel none;
  none.X.set_size(0, 0);
  none.n_grid = 3;
  // The length of the result comes from n_grid, so without any cells there are still three
  // entries, each 0 / 1.
  EXPECT_TRUE(same_values(
      voskam::mstep_lambda(none.data(), arma::vec(), arma::vec{1, 1, 1}),
      arma::vec{0, 0, 0}));
}

TEST(MstepLambda, IndexErrors) {
  Panel p = vtest::one_cell_per_panel(arma::mat(0, 2), index_vec{0, 2},
                                      arma::vec{1, 1}, 2);
  // The bound of a grid index is n_grid itself, however long risk_total is.
  expect_index_error(
      [&] { voskam::mstep_lambda(p.data(), arma::vec{1, 1}, arma::vec{1, 1, 1}); });
  // Both indices are now below n_grid, so the calls that follow fail only through a short z or a
  // short risk total.
  p.cell_grid = index_vec{0, 1};
  EXPECT_NO_THROW(voskam::mstep_lambda(p.data(), arma::vec{1, 1}, arma::vec{1, 1}));
  expect_index_error(
      [&] { voskam::mstep_lambda(p.data(), arma::vec{1}, arma::vec{1, 1}); });
  expect_index_error(
      [&] { voskam::mstep_lambda(p.data(), arma::vec{1, 1}, arma::vec{1}); });
}
