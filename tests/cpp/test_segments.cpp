// The likelihood on segments and its Newton fit with support reduction,
// against sums worked from the model's definition, finite differences, a
// brute-force constrained maximum and the EM fit on the expanded cells.
#include "support.h"

#include <cmath>
#include <limits>
#include <vector>

using voskam::index_vec;

namespace {

// Owns what a SegmentData views.
struct Segments {
  arma::mat Z;
  index_vec start, end, panel;
  arma::vec count;
  unsigned int n_grid = 0;
  voskam::SegmentData data() const { return voskam::SegmentData{Z, start, end, panel, count, n_grid}; }
};

// Five subjects on a grid of six intervals, p = 2; subject 3's second panel
// has two segments (its covariates change at grid position 4).
Segments small_segments() {
  Segments s;
  // seg: start end panel  z1   z2
  const double rows[][5] = {
      {0, 2, 0, 0, 0.3},  {2, 5, 1, 0, 0.3},  {0, 3, 2, 1, -0.2}, {3, 6, 3, 1, -0.2},
      {0, 1, 4, 0, 1.0},  {1, 4, 5, 0, 1.0},  {4, 6, 5, 1, 1.0},  {0, 4, 6, 1, 0.5},
      {4, 6, 7, 1, 0.5},  {0, 2, 8, 0, -0.7}, {2, 6, 9, 0, -0.7}};
  const arma::uword S = sizeof(rows) / sizeof(rows[0]);
  s.Z.set_size(S, 2);
  s.start.set_size(S);
  s.end.set_size(S);
  s.panel.set_size(S);
  for (arma::uword i = 0; i < S; ++i) {
    s.start(i) = static_cast<unsigned int>(rows[i][0]);
    s.end(i) = static_cast<unsigned int>(rows[i][1]);
    s.panel(i) = static_cast<unsigned int>(rows[i][2]);
    s.Z(i, 0) = rows[i][3];
    s.Z(i, 1) = rows[i][4];
  }
  s.count = {1, 3, 2, 4, 0, 2, 5, 0, 1, 3};
  s.n_grid = 6;
  return s;
}

// The log-likelihood from the definition: the baseline at every grid
// position from its increments, each panel's mean summed over its segments.
double loglik_by_hand(const Segments& s, const arma::vec& beta, const arma::vec& increment) {
  arma::vec Lambda(s.n_grid + 1, arma::fill::zeros);
  for (unsigned int j = 1; j <= s.n_grid; ++j) Lambda(j) = Lambda(j - 1) + increment(j - 1);
  arma::vec mu(s.count.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < s.start.n_elem; ++i) {
    mu(s.panel(i)) += std::exp(arma::dot(s.Z.row(i), beta)) * (Lambda(s.end(i)) - Lambda(s.start(i)));
  }
  double ll = 0;
  for (arma::uword k = 0; k < mu.n_elem; ++k) {
    if (s.count(k) > 0) ll += s.count(k) * std::log(mu(k));
    ll -= mu(k);
  }
  return ll;
}

index_vec every_interval(unsigned int n_grid) {
  index_vec out(n_grid);
  for (unsigned int j = 0; j < n_grid; ++j) out(j) = j + 1;
  return out;
}

voskam::SegmentPoint point_of(const Segments& s, const arma::vec& beta, const arma::vec& increment) {
  std::vector<unsigned int> support;
  std::vector<double> level;
  double total = 0;
  for (unsigned int j = 0; j < s.n_grid; ++j) {
    total += increment(j);
    if (increment(j) > 0) {
      support.push_back(j + 1);
      level.push_back(total);
    }
  }
  const voskam::SegmentData d = s.data();
  return voskam::segment_point(d, voskam::segment_index(d), beta, index_vec(support),
                               arma::vec(level));
}

// The panel data of the same model on cells: each segment split into the
// grid intervals it covers, one subject per panel.
vtest::Panel as_cells(const Segments& s) {
  vtest::Panel c;
  std::vector<double> x1, x2;
  std::vector<unsigned int> grid, panel;
  for (arma::uword i = 0; i < s.start.n_elem; ++i) {
    for (unsigned int j = s.start(i); j < s.end(i); ++j) {
      x1.push_back(s.Z(i, 0));
      x2.push_back(s.Z(i, 1));
      grid.push_back(j);
      panel.push_back(s.panel(i));
    }
  }
  c.X.set_size(2, x1.size());
  c.X.row(0) = arma::rowvec(x1);
  c.X.row(1) = arma::rowvec(x2);
  c.cell_grid = index_vec(grid);
  c.cell_panel = index_vec(panel);
  c.cell_subject = c.cell_panel;
  c.panel_count = s.count;
  c.panel_subject.set_size(s.count.n_elem);
  for (arma::uword k = 0; k < s.count.n_elem; ++k) c.panel_subject(k) = static_cast<unsigned int>(k);
  c.n_subjects = static_cast<unsigned int>(s.count.n_elem);
  c.n_grid = s.n_grid;
  return c;
}

TEST(SegmentPoint, IsTheLikelihoodOfTheDefinition) {
  const Segments s = small_segments();
  struct Case {
    const char* what;
    arma::vec beta, increment;
  };
  const std::vector<Case> cases = {
      {"every increment positive", {0.2, -0.4}, {0.3, 0.1, 0.5, 0.2, 0.4, 0.6}},
      {"increments at 0 between", {-0.5, 1.1}, {0.7, 0, 0, 1.2, 0, 0.9}},
      {"no coefficients' effect", {0, 0}, {1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    const voskam::SegmentPoint pt = point_of(s, c.beta, c.increment);
    EXPECT_NEAR(pt.loglik, loglik_by_hand(s, c.beta, c.increment), 1e-12) << c.what;
    EXPECT_TRUE(pt.finite_rates) << c.what;
  }
  // A panel with events and no mean, and a rate that overflows.
  EXPECT_EQ(point_of(s, {0, 0}, {0, 0, 0, 0, 0, 1}).loglik, -std::numeric_limits<double>::infinity());
  const voskam::SegmentPoint over = point_of(s, {800, 0}, {1, 1, 1, 1, 1, 1});
  EXPECT_FALSE(over.finite_rates);
  EXPECT_EQ(over.loglik, -std::numeric_limits<double>::infinity());
}

// A point of the small segments with every level positive and apart.
const arma::vec kBeta = {0.3, -0.6};
const index_vec kSupport = {1, 3, 4, 6};
const arma::vec kLevel = {0.4, 0.9, 1.5, 2.2};

TEST(SegmentDerivatives, AreTheFiniteDifferencesOfTheLikelihood) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  const arma::vec& beta = kBeta;
  const index_vec& support = kSupport;
  const arma::vec& level = kLevel;
  const voskam::SegmentPoint pt = voskam::segment_point(d, index, beta, support, level);
  const voskam::SegmentDerivatives der = voskam::segment_derivatives(d, index, pt, true);
  auto ll = [&](const arma::vec& theta) {
    return voskam::segment_point(d, index, theta.head(2), support, theta.tail(4)).loglik;
  };
  const arma::vec theta = arma::join_cols(beta, level);
  const double h = 1e-5;
  for (arma::uword i = 0; i < theta.n_elem; ++i) {
    arma::vec up = theta, down = theta;
    up(i) += h;
    down(i) -= h;
    EXPECT_NEAR(der.gradient(i), (ll(up) - ll(down)) / (2 * h), 1e-7) << "gradient " << i;
    for (arma::uword j = 0; j < theta.n_elem; ++j) {
      arma::vec uu = up, ud = up, du = down, dd = down;
      uu(j) += h;
      ud(j) -= h;
      du(j) += h;
      dd(j) -= h;
      const double second = (ll(uu) - ll(ud) - ll(du) + ll(dd)) / (4 * h * h);
      EXPECT_NEAR(der.info(i, j), -second, 1e-4 * (1 + std::fabs(second))) << i << "," << j;
    }
  }
  // Where every count is its mean the expected information is the observed.
  Segments fitted = s;
  fitted.count = pt.mu;
  const voskam::SegmentData df = fitted.data();
  const voskam::SegmentPoint at = voskam::segment_point(df, index, beta, support, level);
  EXPECT_LT(arma::abs(voskam::segment_derivatives(df, index, at, false).info -
                      voskam::segment_derivatives(df, index, at, true).info)
                .max(),
            1e-10);
}

TEST(SegmentSlopes, AreTheDerivativesInEachGridIncrement) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  const arma::vec beta = {0.1, 0.4};
  const arma::vec increment = {0.5, 0, 0.3, 0, 0.2, 0.6};
  const voskam::SegmentPoint pt = point_of(s, beta, increment);
  const voskam::SegmentSlopes slopes = voskam::segment_slopes(d, index, pt);
  const double h = 1e-6;
  for (unsigned int j = 0; j < s.n_grid; ++j) {
    arma::vec up = increment, down = increment;
    up(j) += h;
    down(j) = std::max(0.0, down(j) - h);
    const double width = up(j) - down(j);
    const double fd = (loglik_by_hand(s, beta, up) - loglik_by_hand(s, beta, down)) / width;
    EXPECT_NEAR(slopes.slope(j), fd, 1e-5 * (1 + std::fabs(fd))) << "grid interval " << j + 1;
    // The risk covering it: the rates of the segments across it.
    double risk = 0;
    for (arma::uword i = 0; i < s.start.n_elem; ++i) {
      if (s.start(i) <= j && j < s.end(i)) risk += std::exp(arma::dot(s.Z.row(i), beta));
    }
    EXPECT_NEAR(slopes.risk(j), risk, 1e-12) << "grid interval " << j + 1;
  }
}

// The highest point of a quadratic with no increment negative, over every
// set of increments held at 0 (m small).
arma::vec brute_model_maximum(const arma::vec& theta, arma::uword p, const arma::vec& g,
                              const arma::mat& H) {
  const arma::uword n = theta.n_elem, m = n - p;
  double best = -std::numeric_limits<double>::infinity();
  arma::vec best_x;
  for (unsigned long held = 0; held < (1ul << m); ++held) {
    // Parametrise by the free increments and the coefficients.
    std::vector<arma::uword> free;
    for (arma::uword i = 0; i < m; ++i) {
      if (!((held >> i) & 1ul)) free.push_back(i);
    }
    arma::mat T(n, p + free.size(), arma::fill::zeros);  // x = theta0 + T u
    for (arma::uword c = 0; c < p; ++c) T(c, c) = 1;
    for (size_t k = 0; k < free.size(); ++k) {
      for (arma::uword i = free[k]; i < m; ++i) T(p + i, p + k) = 1;
    }
    // The model in u around x = T u: g'(x - theta) - (x - theta)'H(x - theta)/2.
    const arma::mat A = T.t() * H * T;
    const arma::vec b = T.t() * (g + H * theta);
    arma::vec u;
    if (!arma::solve(u, A, b)) continue;
    const arma::vec x = T * u;
    bool ok = true;
    for (size_t k = 0; k < free.size(); ++k) ok &= u(p + k) >= -1e-12;
    if (!ok) continue;
    const arma::vec dx = x - theta;
    const double value = arma::dot(g, dx) - 0.5 * arma::dot(dx, H * dx);
    if (value > best) {
      best = value;
      best_x = x;
    }
  }
  return best_x;
}

// The step never releases an increment it held at 0, so it may stop on a
// face below the highest point (the next iteration lets the increment
// back in); on that face it is the highest point, and it never falls.
TEST(ModelMaximum, IsTheHighestPointOfItsFaceAndNoLower) {
  arma::arma_rng::set_seed(7);
  int best = 0;
  for (int rep = 0; rep < 40; ++rep) {
    const arma::uword p = rep % 3, m = 4, n = p + m;
    const arma::mat A(n, n, arma::fill::randn);
    const arma::mat H = A.t() * A + 0.1 * arma::eye(n, n);
    arma::vec theta(n, arma::fill::randu);
    // Levels non-decreasing at the start, as in a fit.
    for (arma::uword i = 1; i < m; ++i) theta(p + i) = theta(p + i - 1) + std::fabs(theta(p + i));
    const arma::vec g = 3 * arma::vec(n, arma::fill::randn);
    arma::vec x;
    ASSERT_TRUE(voskam::model_maximum(theta, p, g, H, x));
    auto model = [&](const arma::vec& at) {
      const arma::vec dx = at - theta;
      return arma::dot(g, dx) - 0.5 * arma::dot(dx, H * dx);
    };
    const arma::vec brute = brute_model_maximum(theta, p, g, H);
    EXPECT_GE(model(x), -1e-12) << "replicate " << rep;
    EXPECT_LE(model(x), model(brute) + 1e-10) << "replicate " << rep;
    // The model's slope along every direction of the face: the
    // coefficients, and raising the baseline from a positive increment on.
    const arma::vec slope = g - H * (x - theta);
    for (arma::uword c = 0; c < p; ++c) EXPECT_NEAR(slope(c), 0, 1e-9) << "replicate " << rep;
    for (arma::uword i = 0; i < m; ++i) {
      EXPECT_GE(x(p + i) - (i ? x(p + i - 1) : 0), 0) << "replicate " << rep;
      if (x(p + i) - (i ? x(p + i - 1) : 0) > 0) {
        EXPECT_NEAR(arma::accu(slope.subvec(p + i, n - 1)), 0, 1e-9) << "replicate " << rep;
      }
    }
    best += arma::abs(x - brute).max() < 1e-8;
  }
  // Nearly always the face is the top's.
  EXPECT_GE(best, 36);
}

TEST(SupportNewton, ReachesTheMaximumThatEmCreepsTo) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  voskam::SegmentPoint pt = voskam::segment_point(d, index, arma::vec{0, 0}, every_interval(6),
                                                  arma::regspace(1, 6) * 0.5);
  voskam::NewtonSettings settings;
  settings.tol = 1e-10;
  voskam::NewtonState state;
  const voskam::NewtonRound round = voskam::support_newton(d, index, pt, settings, state);
  ASSERT_EQ(round.status, voskam::NewtonRound::Status::top);
  EXPECT_TRUE(state.converged);
  ASSERT_TRUE(round.has_certificate);
  EXPECT_LE(round.certificate.rise, round.certificate.tolerance);
  EXPECT_TRUE(round.certificate.baseline_ok);
  EXPECT_EQ(round.certificate.n_rising, 0u);

  const vtest::Panel cells = as_cells(s);
  voskam::Parameters start{arma::vec{0, 0}, arma::vec(6, arma::fill::value(0.5))};
  const voskam::EmFit em = voskam::em_fit(cells.data(), start, 200000, 1e-13, true);
  // EM's log-likelihood has the constants log N!.
  const double constants = arma::accu(arma::lgamma(s.count + 1));
  EXPECT_NEAR(pt.loglik - constants, em.loglik, 1e-7);
  EXPECT_LT(arma::abs(pt.beta - em.params.beta).max(), 1e-3);
  // EM's end is no higher: Newton's point is the maximum.
  EXPECT_GE(pt.loglik - constants, em.loglik - 1e-9);

  // On the levels alone from the maximum, it stays there.
  voskam::SegmentPoint same = pt;
  settings.free = false;
  voskam::NewtonState again;
  EXPECT_EQ(voskam::support_newton(d, index, same, settings, again).status,
            voskam::NewtonRound::Status::top);
  EXPECT_NEAR(same.loglik, pt.loglik, 1e-10);
}

TEST(SupportNewton, LeavesAFlatLevelOffTheSupportAndCertifiesThePointItReturns) {
  // Subject A: (0, 1] and (1, 2] without events, (2, 3] with 3; C: (0, 2]
  // with 4; B: (0, 3] with 3. The level at 1 moves only A's first two
  // panels, whose total it leaves unchanged: the likelihood is flat in it.
  Segments s;
  s.Z.zeros(5, 0);
  s.start = {0, 1, 2, 0, 0};
  s.end = {1, 2, 3, 2, 3};
  s.panel = {0, 1, 2, 3, 4};
  s.count = {0, 0, 3, 4, 3};
  s.n_grid = 3;
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  voskam::SegmentPoint pt =
      voskam::segment_point(d, index, arma::vec(), index_vec{1, 2, 3}, arma::vec{1, 2, 3});
  ASSERT_EQ(voskam::flat_levels(d, index, pt), (std::vector<bool>{true, false, false}));
  voskam::NewtonSettings settings;
  voskam::NewtonState state;
  const voskam::NewtonRound round = voskam::support_newton(d, index, pt, settings, state);
  ASSERT_EQ(round.status, voskam::NewtonRound::Status::top);
  ASSERT_TRUE(round.has_certificate);
  EXPECT_EQ(arma::conv_to<std::vector<unsigned int>>::from(pt.support),
            (std::vector<unsigned int>{2, 3}));
  EXPECT_EQ(voskam::flat_levels(d, index, pt), (std::vector<bool>{false, false}));
  // The certificate is the one taken afresh at the point returned.
  const voskam::SegmentSlopes slopes = voskam::segment_slopes(d, index, pt);
  const voskam::SegmentCertificate fresh = voskam::segment_certificate(
      d, index, pt, slopes, voskam::segment_derivatives(d, index, pt, true), nullptr,
      settings.certificate_loglik_tol);
  EXPECT_EQ(round.certificate.rise, fresh.rise);
  EXPECT_EQ(round.certificate.baseline_ok, fresh.baseline_ok);
  EXPECT_LE(round.certificate.rise, round.certificate.tolerance);
}

TEST(SupportNewton, StopsAtItsIterationsAndHonoursInterrupts) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  const voskam::SegmentPoint start = voskam::segment_point(
      d, index, arma::vec{2, -2}, every_interval(6), arma::regspace(1, 6) * 0.1);
  voskam::NewtonSettings settings;
  settings.max_iter = 1;
  voskam::SegmentPoint pt = start;
  voskam::NewtonState state;
  EXPECT_EQ(voskam::support_newton(d, index, pt, settings, state).status,
            voskam::NewtonRound::Status::max_iter);
  EXPECT_EQ(state.iterations, 1u);
  EXPECT_GT(pt.loglik, start.loglik);
  // A second round goes on from the state the first left.
  settings.max_iter = 1000;
  EXPECT_EQ(voskam::support_newton(d, index, pt, settings, state).status,
            voskam::NewtonRound::Status::top);
  EXPECT_GT(state.iterations, 1u);

  vtest::reset_interrupts(1);
  voskam::SegmentPoint again = start;
  voskam::NewtonState fresh;
  EXPECT_THROW(voskam::support_newton(d, index, again, settings, fresh), vtest::TestInterrupt);
  vtest::reset_interrupts();
}

TEST(SegmentCertificate, FailsAwayFromTheMaximum) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  voskam::SegmentPoint pt = voskam::segment_point(d, index, arma::vec{0, 0}, every_interval(6),
                                                  arma::regspace(1, 6) * 0.5);
  voskam::NewtonSettings settings;
  voskam::NewtonState state;
  ASSERT_EQ(voskam::support_newton(d, index, pt, settings, state).status,
            voskam::NewtonRound::Status::top);
  auto certify = [&](const voskam::SegmentPoint& at) {
    return voskam::segment_certificate(d, index, at, voskam::segment_slopes(d, index, at),
                                       voskam::segment_derivatives(d, index, at, true), nullptr,
                                       1e-8);
  };
  const voskam::SegmentCertificate top = certify(pt);
  EXPECT_LE(top.rise, top.tolerance);
  EXPECT_TRUE(top.baseline_ok);
  ASSERT_EQ(top.profile.n_rows, 2u);
  EXPECT_GT(arma::eig_sym(top.profile).min(), 1e-8);
  // A coefficient moved off the top: the Newton step offers a rise.
  const voskam::SegmentPoint moved =
      voskam::segment_point(d, index, pt.beta + arma::vec{0.3, 0}, pt.support, pt.level);
  EXPECT_GT(certify(moved).rise, 1e-3);
  // Every level doubled: the events are not those expected.
  const voskam::SegmentPoint doubled =
      voskam::segment_point(d, index, pt.beta, pt.support, 2 * pt.level);
  EXPECT_FALSE(certify(doubled).baseline_ok);
  EXPECT_FALSE(voskam::baseline_settled(doubled, voskam::segment_slopes(d, index, doubled), 1e-6));
  EXPECT_GT(voskam::baseline_gap(doubled, voskam::segment_slopes(d, index, doubled)), 0.4);
}

TEST(FlatLevels, AreTheLevelsNoPanelWithEventsMoves) {
  Segments s;
  // Subject A: (0, 1] with 2 events, (1, 3] without; subject B: (0, 2] with
  // 1 event, (2, 3] with 1: every level is moved by a panel with events.
  s.Z.zeros(4, 0);
  s.start = {0, 1, 0, 2};
  s.end = {1, 3, 2, 3};
  s.panel = {0, 1, 2, 3};
  s.count = {2, 0, 1, 1};
  s.n_grid = 3;
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  const voskam::SegmentPoint pt =
      voskam::segment_point(d, index, arma::vec(), index_vec{1, 2, 3}, arma::vec{1, 2, 3});
  const std::vector<bool> flat = voskam::flat_levels(d, index, pt);
  EXPECT_EQ(flat, (std::vector<bool>{false, false, false}));
  // Only A's first panel has events: the levels after it move none.
  s.count = {2, 0, 0, 0};
  const voskam::SegmentData d0 = s.data();
  const voskam::SegmentPoint pt0 =
      voskam::segment_point(d0, index, arma::vec(), index_vec{1, 2, 3}, arma::vec{1, 2, 3});
  EXPECT_EQ(voskam::flat_levels(d0, index, pt0), (std::vector<bool>{false, true, true}));
}

TEST(HeldGains, SumTheRisingOnesAndPickTheBestOfEachGap) {
  // Grid intervals 1..8, support at 3 and 6: gaps {1, 2}, {4, 5}, {7, 8}
  // (a support point's own gain is 0, as held_gain() gives it).
  const arma::vec gain{0.5, 2, 0, 1, 3, 0, -1, 0.25};
  const index_vec support{3, 6};
  const voskam::HeldGains held = voskam::held_gains(gain);
  EXPECT_DOUBLE_EQ(held.largest, 3);
  EXPECT_DOUBLE_EQ(held.total, 6.75);
  EXPECT_EQ(held.rising, 5u);
  struct Case {
    double threshold;
    std::vector<unsigned int> best;
  };
  const std::vector<Case> cases = {
      {0, {2, 5, 8}},    // every gap with a rise
      {1, {2, 5}},       // the last gap's best gains too little
      {2.5, {5}},
      {4, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(voskam::best_in_gaps(gain, support, c.threshold), c.best) << c.threshold;
  }
  EXPECT_EQ(voskam::held_gains(arma::vec{0, -2}).rising, 0u);
}

TEST(SupportPieces, ProfileTheLevelsAndSolveEachSubjectsBlock) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  const arma::vec& beta = kBeta;
  const index_vec& support = kSupport;
  const arma::vec& level = kLevel;
  const voskam::SegmentPoint pt = voskam::segment_point(d, index, beta, support, level);
  // Subjects: panels 0-1, 2-3, 4-5, 6-7, 8-9.
  const index_vec subject = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
  const voskam::SupportPieces pieces = voskam::support_pieces(d, index, pt, subject);
  ASSERT_EQ(pieces.status, voskam::SupportPieces::Status::ok);
  ASSERT_EQ(pieces.panel.n_elem, 10u);
  // The panels' means' derivatives in the levels, by differences.
  const double h = 1e-6;
  arma::mat Dl(10, 4);
  for (arma::uword q = 0; q < 4; ++q) {
    arma::vec up = level, down = level;
    up(q) += h;
    down(q) -= h;
    Dl.col(q) = (voskam::segment_point(d, index, beta, support, up).mu -
                 voskam::segment_point(d, index, beta, support, down).mu) / (2 * h);
  }
  // Dt is orthogonal to the levels' derivatives in the expected
  // information's metric: the levels are profiled out.
  const arma::mat cross = Dl.t() * (pieces.Dt.each_col() / pieces.mu);
  EXPECT_LT(arma::abs(cross).max(), 1e-6 * arma::abs(pieces.Dt).max());
  // Each subject's block (V_i - L_i) times its solutions gives back Dt and
  // the residuals.
  const arma::mat G = arma::inv_sympd(Dl.t() * (Dl.each_col() / pt.mu));
  for (unsigned int i = 0; i < 5; ++i) {
    const arma::uvec rows = {2 * i, 2 * i + 1};
    const arma::mat Di = Dl.rows(rows);
    arma::mat A = -Di * G * Di.t();
    A.diag() += pt.mu.elem(rows) * (1 + 1e-8);
    const arma::vec e = s.count.elem(rows) - pt.mu.elem(rows);
    EXPECT_LT(arma::abs(A * pieces.K_e.elem(rows) - e).max(), 1e-6) << "subject " << i;
    EXPECT_LT(arma::abs(A * pieces.K_Dt.rows(rows) - pieces.Dt.rows(rows)).max(), 1e-6)
        << "subject " << i;
  }
}

// The subjects of small_segments(): panels 0-1, 2-3, 4-5, 6-7, 8-9.
const index_vec kSubject = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};

// Each subject's log-likelihood at (beta, levels at kSupport), from the
// definition.
arma::vec subject_loglik_by_hand(const Segments& s, const arma::vec& beta, const arma::vec& level) {
  arma::vec increment(s.n_grid, arma::fill::zeros);
  double before = 0;
  for (arma::uword i = 0; i < kSupport.n_elem; ++i) {
    increment(kSupport(i) - 1) = level(i) - before;
    before = level(i);
  }
  arma::vec Lambda(s.n_grid + 1, arma::fill::zeros);
  for (unsigned int j = 1; j <= s.n_grid; ++j) Lambda(j) = Lambda(j - 1) + increment(j - 1);
  arma::vec mu(s.count.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < s.start.n_elem; ++i) {
    mu(s.panel(i)) += std::exp(arma::dot(s.Z.row(i), beta)) * (Lambda(s.end(i)) - Lambda(s.start(i)));
  }
  arma::vec out(5, arma::fill::zeros);
  for (arma::uword k = 0; k < mu.n_elem; ++k) {
    out(kSubject(k)) += (s.count(k) > 0 ? s.count(k) * std::log(mu(k)) : 0) - mu(k);
  }
  return out;
}

TEST(ScoreProducts, AreTheSumOfTheSubjectsOuterProducts) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  const voskam::SegmentPoint pt = voskam::segment_point(d, index, kBeta, kSupport, kLevel);
  // Each subject's score in (beta, levels) by central differences.
  const double h = 1e-6;
  arma::mat U(5, 6);
  for (arma::uword c = 0; c < 6; ++c) {
    arma::vec beta_up = kBeta, beta_down = kBeta, up = kLevel, down = kLevel;
    if (c < 2) {
      beta_up(c) += h;
      beta_down(c) -= h;
    } else {
      up(c - 2) += h;
      down(c - 2) -= h;
    }
    U.col(c) = (subject_loglik_by_hand(s, beta_up, up) - subject_loglik_by_hand(s, beta_down, down)) /
               (2 * h);
  }
  const arma::mat M = voskam::score_products(d, index, pt, kSubject, 5);
  EXPECT_LT(arma::abs(M - U.t() * U).max(), 1e-7 * arma::abs(M).max());
  // Their sum is the gradient.
  const voskam::SegmentDerivatives der = voskam::segment_derivatives(d, index, pt, true);
  EXPECT_LT(arma::abs(der.gradient - arma::sum(U, 0).t()).max(), 1e-6);
}

TEST(SegmentCovariance, IsTheCovarianceOnTheExpandedCells) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  const arma::vec lambda = {0.4, 0, 0.5, 0.6, 0, 0.7};
  // One subject per panel, as the cells are built.
  index_vec own(s.count.n_elem);
  for (arma::uword k = 0; k < own.n_elem; ++k) own(k) = static_cast<unsigned int>(k);
  const voskam::SegmentCovariance seg =
      voskam::segment_covariance(d, index, kBeta, lambda, own, static_cast<unsigned int>(own.n_elem));
  ASSERT_EQ(seg.status, voskam::SegmentCovariance::Status::ok);
  const vtest::Panel cells = as_cells(s);
  const voskam::Covariance c = voskam::covariance(cells.data(), kBeta, lambda);
  ASSERT_EQ(c.status, voskam::Covariance::Status::ok);
  EXPECT_LT(arma::abs(seg.Omega - c.omega).max(), 1e-12);
  EXPECT_LT(arma::abs(seg.S - c.outer).max(), 1e-12);
  EXPECT_LT(arma::abs(seg.scores - c.scores).max(), 1e-12);
  // A rate beyond the doubles is reported, not summed.
  EXPECT_EQ(voskam::segment_covariance(d, index, arma::vec{800, 0}, lambda, own, 10).status,
            voskam::SegmentCovariance::Status::overflow);
}

TEST(ProfileScores, AreEachSubjectsChangeWithTheBaselineRefitted) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  voskam::SegmentPoint fit = voskam::segment_point(d, index, arma::vec{0, 0}, every_interval(6),
                                                   arma::regspace(1, 6) * 0.5);
  voskam::NewtonSettings settings;
  settings.tol = 1e-10;
  voskam::NewtonState state;
  ASSERT_EQ(voskam::support_newton(d, index, fit, settings, state).status,
            voskam::NewtonRound::Status::top);
  const double h = 1e-3;
  settings.loglik_tol = 1e-12;
  const voskam::ProfileScores res = voskam::profile_scores(d, index, fit.beta, fit.support,
                                                           fit.level, h, settings, kSubject, 5);
  ASSERT_EQ(res.status, voskam::ProfileScores::Status::ok);
  for (arma::uword k = 0; k < 2; ++k) {
    EXPECT_TRUE(res.converged[k]);
    // Their sum is the profile likelihood's forward difference; at its top
    // that is O(h).
    voskam::SegmentPoint moved = fit;
    arma::vec beta = fit.beta;
    beta(k) += h;
    moved = voskam::segment_point(d, index, beta, fit.support, fit.level);
    voskam::NewtonSettings levels = settings;
    levels.free = false;
    voskam::NewtonState again;
    voskam::support_newton(d, index, moved, levels, again);
    EXPECT_NEAR(arma::accu(res.scores.col(k)), (moved.loglik - fit.loglik) / h, 1e-9);
    EXPECT_LT(std::fabs(arma::accu(res.scores.col(k))), 1e-1);
  }
  EXPECT_LT(arma::abs(res.info - voskam::segment_derivatives(d, index, fit, true).info).max(), 1e-15);
  EXPECT_EQ(voskam::profile_scores(d, index, fit.beta, fit.support, fit.level, 1e3, settings,
                                   kSubject, 5).status,
            voskam::ProfileScores::Status::overflow);
}

TEST(FittedSupport, DropsTheIdleIncrementsEmLeftSmall) {
  const Segments s = small_segments();
  const voskam::SegmentData d = s.data();
  const voskam::SegmentIndex index = voskam::segment_index(d);
  voskam::SegmentPoint fit = voskam::segment_point(d, index, arma::vec{0, 0}, every_interval(6),
                                                   arma::regspace(1, 6) * 0.5);
  voskam::NewtonSettings settings;
  voskam::NewtonState state;
  voskam::support_newton(d, index, fit, settings, state);
  arma::vec lambda(6, arma::fill::zeros);
  double before = 0;
  for (arma::uword i = 0; i < fit.support.n_elem; ++i) {
    lambda(fit.support(i) - 1) = fit.level(i) - before;
    before = fit.level(i);
  }
  const auto same = [&](const index_vec& a) {
    return a.n_elem == fit.support.n_elem && arma::all(a == fit.support);
  };
  EXPECT_TRUE(same(voskam::fitted_support(d, index, fit.beta, lambda)));
  const voskam::SegmentSlopes slopes = voskam::segment_slopes(d, index, fit);
  unsigned int held = 0;
  for (unsigned int j = 1; j <= 6; ++j) {
    if (lambda(j - 1) > 0) continue;
    // A small increment where the events fall short of those expected
    // (g below -1e-3) is one EM was shrinking; elsewhere it stays.
    arma::vec small = lambda;
    small(j - 1) = 1e-9 * lambda.max();
    const double g = slopes.slope(j - 1) / slopes.risk(j - 1);
    EXPECT_EQ(same(voskam::fitted_support(d, index, fit.beta, small)), g < -1e-3) << "interval " << j;
    ++held;
  }
  EXPECT_GT(held, 0u);
}

TEST(Drift, TellsCreepingAndRunningAwayFromSettling) {
  // k steps of a spread rising evenly to `to`.
  const auto growing = [](unsigned int k, double to) {
    std::vector<double> out(k);
    for (unsigned int i = 0; i < k; ++i) out[i] = to - 1 + (k > 1 ? double(i) / (k - 1) : 1);
    return out;
  };
  struct Case {
    const char* what;
    unsigned int at;
    std::vector<double> spread;
    bool creeping;
  };
  std::vector<double> settled = growing(89, 9);
  settled.insert(settled.end(), 11, 9.0);
  std::vector<double> dip = growing(98, 9);
  dip.push_back(8.99);
  dip.push_back(9.01);
  const std::vector<Case> cases = {
      {"at 100", 100, growing(100, 9), true},
      {"at 200", 200, growing(200, 9), true},
      {"at 400", 400, growing(400, 12), true},
      {"300 is no checkpoint", 300, growing(300, 9), false},
      {"nor 150", 150, growing(150, 9), false},
      {"nor 50", 50, growing(50, 9), false},
      {"rates e^7 apart", 100, growing(100, 7), false},
      {"settled", 100, settled, false},
      {"a dip on the way", 100, dip, true},
  };
  for (const Case& c : cases) EXPECT_EQ(voskam::creeping(c.at, c.spread), c.creeping) << c.what;
  // Running away: beyond e^30 and wider at every one of the last ten steps.
  EXPECT_TRUE(voskam::running_away(growing(11, 31)));
  EXPECT_FALSE(voskam::running_away(growing(10, 31)));
  EXPECT_FALSE(voskam::running_away(growing(11, 29)));
  std::vector<double> paused = growing(20, 31);
  paused[15] = paused[14];
  EXPECT_FALSE(voskam::running_away(paused));
}

TEST(LeverageSandwich, SumsEachSubjectsCorrectedScoreAndTellsLeverageOne) {
  arma::arma_rng::set_seed(12);
  const arma::uword K = 24, p = 2;
  const unsigned int n = 6;
  const arma::mat Dt = arma::randn(K, p);
  const arma::vec mu = arma::randu(K) + 0.5;
  const arma::mat K_Dt = (Dt.each_col() / mu) * 0.3;
  const arma::vec K_e = arma::randn(K);
  index_vec subject(K);
  for (arma::uword k = 0; k < K; ++k) subject(k) = static_cast<unsigned int>(k / 4);
  const arma::mat Q = Dt.t() * (Dt.each_col() / mu);
  const arma::mat R = arma::chol(Q);
  const arma::vec floor = arma::square(R.diag());
  const voskam::LeverageSandwich res = voskam::leverage_sandwich(Dt, K_Dt, K_e, Q, floor, subject, n);
  ASSERT_TRUE(res.exists);
  arma::mat V(p, p, arma::fill::zeros);
  for (unsigned int s = 0; s < n; ++s) {
    const arma::uvec rows = arma::find(subject == s);
    const arma::mat C = Dt.rows(rows).t() * K_Dt.rows(rows);
    const arma::vec g = Dt.rows(rows).t() * K_e.elem(rows);
    const arma::vec u = arma::solve(Q - (C + C.t()) / 2, g);
    V += u * u.t();
  }
  EXPECT_LT(arma::abs(res.V - V).max(), 1e-12 * arma::abs(V).max());
  // Subject 0 holding all the information: Q - C_0 = 0.
  arma::mat lone = K_Dt;
  const arma::mat D0 = Dt.rows(0, 3);
  lone.rows(0, 3) = D0 * arma::solve(D0.t() * D0, Q);
  EXPECT_FALSE(voskam::leverage_sandwich(Dt, lone, K_e, Q, floor, subject, n).exists);
}

TEST(GroupedPieces, InvertEachSubjectsBlockWithinItsGroups) {
  const arma::mat Xt = {{0.5, 1}, {-1, 0}, {0.3, 1}, {1.2, 1}, {0.7, 0}, {-0.4, 0}, {0.9, 1}};
  const index_vec subject = {0, 0, 1, 1, 2, 2, 2}, group = {0, 1, 0, 0, 0, 1, 1};
  const arma::vec y = {2, 1, 0, 3, 1, 2, 0}, mu = {1.5, 0.8, 0.6, 2.1, 1.1, 1.7, 0};
  const voskam::GroupedPieces res = voskam::grouped_pieces(Xt.t(), subject, group, y, mu, 2);
  ASSERT_EQ(res.kept.n_elem, 6u);  // the observation without a mean is left out
  const arma::vec total = {1.5 + 0.6 + 2.1 + 1.1, 0.8 + 1.7};
  for (unsigned int s = 0; s < 3; ++s) {
    std::vector<arma::uword> rows;
    for (arma::uword k = 0; k < 6; ++k) {
      if (subject(k) == s) rows.push_back(k);
    }
    const arma::uword n = rows.size();
    arma::mat A(n, n, arma::fill::zeros);
    for (arma::uword a = 0; a < n; ++a) {
      A(a, a) = mu(rows[a]);
      for (arma::uword b = 0; b < n; ++b) {
        if (group(rows[a]) == group(rows[b])) A(a, b) -= mu(rows[a]) * mu(rows[b]) / total(group(rows[a]));
      }
    }
    const arma::uvec at = arma::conv_to<arma::uvec>::from(rows);
    const arma::mat Dt = res.Dt.rows(at);
    const arma::vec e = y.elem(at) - mu.elem(at);
    EXPECT_LT(arma::abs(A * res.K_Dt.rows(at) - Dt).max(), 1e-12) << "subject " << s;
    EXPECT_LT(arma::abs(A * res.K_e.elem(at) - e).max(), 1e-12) << "subject " << s;
  }
  // Sorted by subject and group, the observations find their blocks in one
  // scan; in any other order the blocks, and so each piece, are the same.
  const arma::uvec perm = {3, 0, 5, 2, 6, 1, 4};
  const index_vec ps = subject.elem(perm), pg = group.elem(perm);
  const voskam::GroupedPieces shuffled =
      voskam::grouped_pieces(arma::mat(Xt.rows(perm)).t(), ps, pg, y.elem(perm), mu.elem(perm), 2);
  ASSERT_EQ(shuffled.kept.n_elem, res.kept.n_elem);
  for (arma::uword r = 0; r < shuffled.kept.n_elem; ++r) {
    const arma::uword original = perm(shuffled.kept(r));
    const arma::uword q = arma::as_scalar(arma::find(res.kept == original, 1));
    EXPECT_NEAR(shuffled.K_e(r), res.K_e(q), 1e-14) << "observation " << original;
    EXPECT_LT(arma::abs(shuffled.K_Dt.row(r) - res.K_Dt.row(q)).max(), 1e-14);
    EXPECT_LT(arma::abs(shuffled.Dt.row(r) - res.Dt.row(q)).max(), 1e-14);
  }
}

}  // namespace

// The summary of the covariates that the checks before a fit read, against
// the same sums written out by hand.
TEST(CovariateSummary, IndicatorsEventsAndChangesWithinSubjects) {
  // Three covariates over six visits of three subjects: an indicator, a
  // value that changes within subject 2 only, and an indicator that is 1
  // only where nothing happened.
  const arma::mat X = {{1, 1, 0, 0, 1, 1},
                       {0.5, 0.5, 2, 3, 1, 1},
                       {0, 0, 1, 1, 0, 0}};
  const voskam::index_vec subject = {1, 1, 2, 2, 3, 3};
  const arma::vec value = {2, 0, 0, 0, 4, 3};
  struct Case {
    const char* name;
    voskam::index_vec rows;
    arma::uvec binary, varying;
    arma::vec on, off;
  };
  const std::vector<Case> cases = {
      {"every visit", {0, 1, 2, 3, 4, 5}, {1, 0, 1}, {0, 1, 0}, {9, 0, 0}, {0, 0, 9}},
      // Leaving out visit 3 leaves subject 2 one visit: nothing changes.
      {"a subset", {0, 1, 2, 4, 5}, {1, 0, 1}, {0, 0, 0}, {9, 0, 0}, {0, 0, 9}},
      {"none", {}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const voskam::CovariateSummary s = voskam::covariate_summary(X, c.rows, value, subject);
    EXPECT_TRUE(arma::all(s.binary == c.binary)) << c.name;
    EXPECT_TRUE(arma::all(s.varying == c.varying)) << c.name;
    EXPECT_TRUE(arma::approx_equal(s.on.elem(arma::find(c.binary)),
                                   c.on.elem(arma::find(c.binary)), "absdiff", 0)) << c.name;
    EXPECT_TRUE(arma::approx_equal(s.off.elem(arma::find(c.binary)),
                                   c.off.elem(arma::find(c.binary)), "absdiff", 0)) << c.name;
  }
}
