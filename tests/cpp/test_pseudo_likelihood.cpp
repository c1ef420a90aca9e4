// The isotonic regression of the pseudo-likelihood, its profile at given
// coefficients and its fit, against sums worked by hand and a plain
// maximisation.
#include "support.h"

#include <cmath>
#include <limits>

using voskam::index_vec;

namespace {

// The weighted least-squares non-decreasing fit, by brute force over the
// ways to cut n values into runs (n small): the best run means that are
// non-decreasing.
arma::vec brute_isotonic(const arma::vec& y, const arma::vec& w) {
  const arma::uword n = y.n_elem;
  double best = std::numeric_limits<double>::infinity();
  arma::vec best_fit;
  for (unsigned long cuts = 0; cuts < (1ul << (n - 1)); ++cuts) {
    arma::vec fit(n);
    arma::uword start = 0;
    bool ok = true;
    double last = -std::numeric_limits<double>::infinity();
    for (arma::uword i = 0; i < n; ++i) {
      if (i == n - 1 || (cuts >> i) & 1ul) {
        double s = 0, m = 0;
        for (arma::uword k = start; k <= i; ++k) {
          s += w(k) * y(k);
          m += w(k);
        }
        const double mean = s / m;
        if (mean < last - 1e-12) ok = false;
        last = mean;
        for (arma::uword k = start; k <= i; ++k) fit(k) = mean;
        start = i + 1;
      }
    }
    if (!ok) continue;
    const double loss = arma::accu(w % arma::square(y - fit));
    if (loss < best) {
      best = loss;
      best_fit = fit;
    }
  }
  return best_fit;
}

TEST(IsotonicBlocks, PoolsAdjacentViolatorsAndEqualValues) {
  struct Case {
    const char* what;
    arma::vec total, weight;
    index_vec block;
  };
  const std::vector<Case> cases = {
      {"increasing: every element its own block", {1, 2, 3}, {1, 1, 1}, {0, 1, 2}},
      {"one violator pooled with its neighbour", {1, 3, 2, 4}, {1, 1, 1, 1}, {0, 1, 1, 2}},
      {"equal neighbours pooled", {1, 1, 2}, {1, 1, 1}, {0, 0, 1}},
      {"a late low value pools back to the start", {2, 3, 4, 0}, {1, 1, 1, 3}, {0, 0, 0, 0}},
      {"weights decide the pooled value", {4, 1, 6}, {2, 1, 2}, {0, 0, 1}},
      {"one element", {5}, {2}, {0}},
  };
  for (const Case& c : cases) {
    const voskam::IsotonicBlocks iso = voskam::isotonic_blocks(c.total, c.weight);
    EXPECT_TRUE(arma::all(iso.block == c.block)) << c.what;
    // Block sums are the sums of their elements, and block values increase.
    for (arma::uword b = 0; b < iso.total.n_elem; ++b) {
      EXPECT_DOUBLE_EQ(iso.total(b), arma::accu(c.total.elem(arma::find(c.block == b)))) << c.what;
      EXPECT_DOUBLE_EQ(iso.weight(b), arma::accu(c.weight.elem(arma::find(c.block == b)))) << c.what;
      if (b > 0) {
        EXPECT_LT(iso.total(b - 1) / iso.weight(b - 1), iso.total(b) / iso.weight(b)) << c.what;
      }
    }
  }
  const voskam::IsotonicBlocks none = voskam::isotonic_blocks(arma::vec(), arma::vec());
  EXPECT_EQ(none.block.n_elem, 0u);
  EXPECT_EQ(none.total.n_elem, 0u);
  EXPECT_THROW(voskam::isotonic_blocks(arma::vec{1, 2}, arma::vec{1}), std::invalid_argument);
}

TEST(IsotonicBlocks, IsTheLeastSquaresMonotoneFit) {
  arma::arma_rng::set_seed(3);
  for (int rep = 0; rep < 40; ++rep) {
    const arma::uword n = 2 + rep % 9;
    const arma::vec y = arma::randn(n) + arma::linspace(0, 1, n);
    const arma::vec w = 0.1 + arma::randu(n);
    const voskam::IsotonicBlocks iso = voskam::isotonic_blocks(y % w, w);
    const arma::vec level = iso.total / iso.weight;
    const arma::vec fit = level.elem(arma::conv_to<arma::uvec>::from(iso.block));
    EXPECT_LT(arma::abs(fit - brute_isotonic(y, w)).max(), 1e-12) << "rep " << rep;
  }
}

// Two grid times with two cells each, p = 1: the profile by hand.
struct ProfileInput {
  arma::mat X{{0.0, 1.0, 0.0, 1.0}};
  index_vec subject{0, 1, 0, 1};
  index_vec grid{0, 0, 1, 1};
  arma::vec count{1, 3, 2, 6};
  voskam::CountData data() const { return {X, subject, grid, count, 2, 2}; }
};

TEST(PseudoProfile, IsTheProfileWorkedByHand) {
  const ProfileInput in;
  const double beta = 0.4, r = std::exp(beta);
  const voskam::PseudoProfile at = voskam::pseudo_profile(in.data(), arma::vec{beta});
  ASSERT_EQ(at.status, voskam::PseudoProfile::Status::ok);
  // Events 4 and 8 over risks 1 + r each: increasing, two blocks.
  EXPECT_TRUE(arma::all(at.block == index_vec{0, 1}));
  EXPECT_NEAR(at.level(0), 4 / (1 + r), 1e-15);
  EXPECT_NEAR(at.level(1), 8 / (1 + r), 1e-15);
  const double by_hand = (3 + 6) * beta + 4 * (std::log(4 / (1 + r)) - 1) +
                         8 * (std::log(8 / (1 + r)) - 1);
  EXPECT_NEAR(at.loglik, by_hand, 1e-12);
  EXPECT_DOUBLE_EQ(at.eta_min, 0.0);
  EXPECT_DOUBLE_EQ(at.eta_max, beta);
}

TEST(PseudoProfile, IsHighestAtItsOwnBaseline) {
  // l_p is the pseudo-log-likelihood maximised over non-decreasing
  // baselines: no other non-decreasing baseline, at the same beta, is higher.
  ProfileInput in;
  in.count = {5, 3, 1, 2};  // falling events: the two times pool
  const arma::vec beta{-0.3};
  const voskam::PseudoProfile at = voskam::pseudo_profile(in.data(), beta);
  ASSERT_EQ(at.status, voskam::PseudoProfile::Status::ok);
  EXPECT_TRUE(arma::all(at.block == index_vec{0, 0}));
  const arma::vec r = arma::exp(in.X.row(0).t() * beta(0));
  auto pseudo = [&](double l0, double l1) {
    double ll = 0;
    for (arma::uword c = 0; c < 4; ++c) {
      const double mean = (in.grid(c) == 0 ? l0 : l1) * r(c);
      ll += in.count(c) * (std::log(r(c)) + std::log(mean / r(c))) - mean;
    }
    return ll;
  };
  const double top = pseudo(at.level(0), at.level(0));
  for (double l0 : {0.5, 1.0, 2.0, 3.0}) {
    for (double step : {0.0, 0.1, 1.0}) EXPECT_LE(pseudo(l0, l0 + step), top + 1e-12);
  }
  // The profile drops the Poisson constant and nothing else.
  EXPECT_NEAR(at.loglik, top, 1e-12);
}

TEST(PseudoProfile, OverflowAndEmptyRiskAreStatuses) {
  const ProfileInput in;
  EXPECT_EQ(voskam::pseudo_profile(in.data(), arma::vec{800}).status,
            voskam::PseudoProfile::Status::overflow);
  EXPECT_EQ(voskam::pseudo_profile(in.data(), arma::vec{-800}).status,
            voskam::PseudoProfile::Status::ok);  // the cells at x = 0 keep a risk of 1
  ProfileInput shifted = in;
  shifted.X = {{1.0, 1.0, 1.0, 1.0}};
  EXPECT_EQ(voskam::pseudo_profile(shifted.data(), arma::vec{-800}).status,
            voskam::PseudoProfile::Status::no_risk);
  EXPECT_THROW(voskam::pseudo_profile(in.data(), arma::vec()), std::invalid_argument);
}

// Running totals of 20 subjects at 5 grid times, two covariates.
struct FitInput {
  arma::mat X;
  index_vec subject, grid;
  arma::vec count;
  FitInput() {
    arma::arma_rng::set_seed(4);
    const arma::uword n = 60;
    X.randn(2, n);
    X.row(1) = arma::round(arma::randu<arma::rowvec>(n));
    subject.set_size(n);
    grid.set_size(n);
    count.set_size(n);
    for (arma::uword c = 0; c < n; ++c) {
      subject(c) = static_cast<unsigned int>(c / 3);
      grid(c) = static_cast<unsigned int>((c * 7) % 5);
      const double mean = (grid(c) + 1) * std::exp(0.4 * X(0, c) - 0.3 * X(1, c));
      count(c) = std::floor(mean + 0.5 * std::sin(3.0 * c));
      if (count(c) < 0) count(c) = 0;
    }
  }
  voskam::CountData data() const { return voskam::CountData{X, subject, grid, count, 20, 5}; }
};

TEST(PseudoFit, ReachesTheTopOfTheProfileAndResumesInRounds) {
  const FitInput in;
  const voskam::CountData data = in.data();
  arma::vec beta(2, arma::fill::zeros);
  voskam::PseudoSettings settings;
  settings.tol = 1e-12;
  voskam::PseudoState state;
  const voskam::PseudoRound round = voskam::pseudo_fit(data, beta, settings, state);
  ASSERT_EQ(round.status, voskam::PseudoRound::Status::top);
  EXPECT_TRUE(state.converged);
  // No point of a grid around it is higher.
  for (double a : {-1e-3, 0.0, 1e-3}) {
    for (double b : {-1e-3, 0.0, 1e-3}) {
      const voskam::PseudoProfile at = voskam::pseudo_profile(data, beta + arma::vec{a, b});
      EXPECT_LE(at.loglik, round.at.loglik + 1e-12);
    }
  }
  // The score of its blocks vanishes there.
  const voskam::BlockFit blocks =
      voskam::block_fit(data, beta, round.at.block, static_cast<unsigned int>(round.at.total.n_elem));
  ASSERT_TRUE(blocks.ok);
  EXPECT_LT(arma::abs(arma::sum(blocks.scores, 0)).max(), 1e-8);
  // One iteration per call from the same start gives the same point.
  arma::vec stepwise(2, arma::fill::zeros);
  voskam::PseudoState rounds;
  voskam::PseudoRound last;
  do {
    voskam::PseudoSettings one = settings;
    one.max_iter = rounds.iterations + 1;
    last = voskam::pseudo_fit(data, stepwise, one, rounds);
  } while (last.status == voskam::PseudoRound::Status::max_iter);
  EXPECT_TRUE(arma::all(stepwise == beta));
  EXPECT_EQ(rounds.iterations, state.iterations);
  // A start where a rate overflows has no l_p.
  arma::vec far = {800, 0};
  voskam::PseudoState fresh;
  EXPECT_EQ(voskam::pseudo_fit(data, far, settings, fresh).status,
            voskam::PseudoRound::Status::start);
}

}  // namespace
