// The estimator for visits that depend on the patient: the conditional
// likelihood of the baseline's shape, the rate equation and their stacked
// sandwich, against finite differences and closed forms.
#include <gtest/gtest.h>

#include <random>

#include "voskam.h"

namespace {

using voskam::index_vec;

// Subjects with 1-4 visits at their own times in (0, 10], Poisson counts
// with a frailty; knots at 0, 2.5, 5, 7.5 and the last visit time.
struct Sample {
  arma::vec left, right, count;
  index_vec subject;
  arma::mat Z;
  unsigned int n;
};

Sample sample(unsigned int n, unsigned int seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(0, 10);
  std::gamma_distribution<double> frailty(2, 0.5);
  std::vector<double> l, r, c;
  std::vector<unsigned int> s;
  Sample out;
  out.n = n;
  out.Z.set_size(1, n);
  for (unsigned int i = 0; i < n; ++i) {
    const int k = 1 + static_cast<int>(rng() % 4);
    std::vector<double> t(k);
    for (double& x : t) x = unif(rng);
    std::sort(t.begin(), t.end());
    const double z = (rng() % 2) ? 1.0 : 0.0;
    out.Z(0, i) = z;
    const double g = frailty(rng);
    double before = 0;
    for (double x : t) {
      std::poisson_distribution<int> pois(0.6 * g * std::exp(0.5 * z) * (std::pow(x, 0.7) - std::pow(before, 0.7)));
      l.push_back(before);
      r.push_back(x);
      c.push_back(pois(rng));
      s.push_back(i);
      before = x;
    }
  }
  out.left = arma::vec(l);
  out.right = arma::vec(r);
  out.count = arma::vec(c);
  out.subject = index_vec(s);
  return out;
}

voskam::ShapeModel model_of(const Sample& d) {
  const arma::vec knots = {0, 2.5, 5, 7.5, d.right.max()};
  return voskam::shape_model(d.left, d.right, d.count, d.subject, d.n, knots);
}

TEST(Shape, DerivativesAreThoseOfTheConditionalLikelihood) {
  const Sample d = sample(60, 1);
  const voskam::ShapeModel m = model_of(d);
  const arma::vec eta = {0, 0.3, -0.2, 0.1};
  const voskam::ShapePoint pt = voskam::shape_point(m, eta, true, true);
  ASSERT_TRUE(pt.finite);
  // The log-likelihood written out: sum n log dF - m log F(T_K).
  const arma::vec right_F = voskam::shape_at(m, eta, d.right);
  const arma::vec left_F = voskam::shape_at(m, eta, d.left);
  const arma::vec last_F = voskam::shape_at(m, eta, m.last);
  double by_hand = 0;
  for (arma::uword j = 0; j < d.count.n_elem; ++j) {
    if (d.count(j) > 0) by_hand += d.count(j) * std::log(right_F(j) - left_F(j));
  }
  for (unsigned int i = 0; i < d.n; ++i) {
    if (m.total(i) > 0) by_hand -= m.total(i) * std::log(last_F(i));
  }
  EXPECT_NEAR(pt.loglik, by_hand, 1e-10 * std::fabs(by_hand));
  const double h = 1e-5;
  for (arma::uword l = 0; l < eta.n_elem; ++l) {
    arma::vec up = eta, down = eta;
    up(l) += h;
    down(l) -= h;
    const voskam::ShapePoint a = voskam::shape_point(m, up, true, false);
    const voskam::ShapePoint b = voskam::shape_point(m, down, true, false);
    EXPECT_NEAR(pt.gradient(l), (a.loglik - b.loglik) / (2 * h), 1e-6 * (1 + std::fabs(pt.gradient(l))));
    for (arma::uword q = 0; q < eta.n_elem; ++q) {
      EXPECT_NEAR(pt.hessian(q, l), (a.gradient(q) - b.gradient(q)) / (2 * h),
                  1e-5 * (1 + std::fabs(pt.hessian(q, l))));
    }
  }
  // The subjects' scores add up to the gradient, and the likelihood does
  // not change with the scale of F.
  EXPECT_LT(arma::abs(arma::sum(pt.subject_score, 1) - pt.gradient).max(), 1e-10);
  EXPECT_NEAR(arma::accu(pt.gradient), 0, 1e-8);
}

TEST(Shape, FitIsAMaximum) {
  const Sample d = sample(200, 2);
  const voskam::ShapeModel m = model_of(d);
  const voskam::ShapeFit fit = voskam::shape_fit(m, arma::zeros(4), 100, 1e-12);
  ASSERT_EQ(fit.status, voskam::ShapeFit::Status::converged);
  EXPECT_TRUE(fit.definite);
  EXPECT_EQ(fit.point.eta(0), 0);
  EXPECT_LT(arma::abs(fit.point.gradient).max(), 1e-5);
  // Lower in every direction nearby.
  for (arma::uword l = 1; l < 4; ++l) {
    for (double sign : {-1.0, 1.0}) {
      arma::vec moved = fit.point.eta;
      moved(l) += sign * 1e-3;
      EXPECT_LT(voskam::shape_point(m, moved, false, false).loglik, fit.point.loglik);
    }
  }
}

TEST(Shape, TwoCommonVisitsGiveTheShareOfEventsBeforeTheFirst) {
  // Every subject seen at 3 and at 8, knots there: F(3) is the share of
  // all events that fell by time 3.
  const arma::vec left = {0, 3, 0, 3, 0, 3}, right = {3, 8, 3, 8, 3, 8};
  const arma::vec count = {2, 5, 0, 3, 4, 1};
  const index_vec subject = {0, 0, 1, 1, 2, 2};
  const voskam::ShapeModel m = voskam::shape_model(left, right, count, subject, 3, {0, 3, 8});
  const voskam::ShapeFit fit = voskam::shape_fit(m, arma::zeros(2), 100, 1e-14);
  ASSERT_EQ(fit.status, voskam::ShapeFit::Status::converged);
  const arma::vec F = voskam::shape_at(m, fit.point.eta, arma::vec{3, 8});
  EXPECT_NEAR(F(0), 6.0 / 15.0, 1e-8);
  EXPECT_NEAR(F(1), 1, 1e-15);
}

TEST(Shape, RateEquationOfABinaryCovariateIsTheRatioOfMeans) {
  const arma::mat Z = {{0, 0, 1, 1, 1}};
  const arma::vec y = {1.5, 2.5, 4, 0, 5};
  const voskam::RateFit fit = voskam::rate_fit(Z, y, 50, 1e-12);
  ASSERT_EQ(fit.status, voskam::RateFit::Status::converged);
  EXPECT_NEAR(fit.theta(0), std::log(2.0), 1e-10);
  EXPECT_NEAR(fit.theta(1), std::log(3.0 / 2.0), 1e-10);
  EXPECT_EQ(voskam::rate_fit(Z, arma::zeros(5), 50, 1e-12).status,
            voskam::RateFit::Status::no_events);
}

TEST(Shape, SandwichDerivativeIsThatOfTheStackedEquations) {
  const Sample d = sample(80, 3);
  const voskam::ShapeModel m = model_of(d);
  const voskam::ShapeFit fit = voskam::shape_fit(m, arma::zeros(4), 100, 1e-12);
  const arma::vec y = voskam::shape_ratio(m, fit.point.eta);
  const voskam::RateFit rate = voskam::rate_fit(d.Z, y, 50, 1e-12);
  const voskam::ShapeSandwich s = voskam::shape_sandwich(m, fit.point.eta, d.Z, rate.theta);
  ASSERT_TRUE(s.exists);
  // At the solution the stacked functions sum to 0.
  EXPECT_LT(arma::abs(arma::sum(s.psi, 1)).max(), 1e-5);
  // D against central differences of their sum in (eta_1..eta_3, alpha, beta).
  arma::vec at = arma::join_cols(fit.point.eta.tail(3), rate.theta);
  auto sum_psi = [&](const arma::vec& x) {
    arma::vec eta(4);
    eta(0) = 0;
    eta.tail(3) = x.head(3);
    return arma::vec(arma::sum(voskam::shape_sandwich(m, eta, d.Z, x.tail(2)).psi, 1));
  };
  const double h = 1e-6;
  for (arma::uword c = 0; c < at.n_elem; ++c) {
    arma::vec up = at, down = at;
    up(c) += h;
    down(c) -= h;
    const arma::vec numeric = (sum_psi(up) - sum_psi(down)) / (2 * h);
    EXPECT_LT(arma::abs(numeric - s.D.col(c)).max(), 1e-4 * (1 + arma::abs(s.D.col(c)).max()))
        << "column " << c;
  }
  EXPECT_TRUE(s.V.is_symmetric(1e-10 * arma::abs(s.V).max()));
  EXPECT_GT(s.V(4, 4), 0);
  // The influence gives V; the rate equation's leverages are a hat
  // matrix's diagonal (in [0, 1), summing to its 2 parameters), and the
  // correction that divides residuals by 1 - h can only enlarge them.
  EXPECT_NEAR(arma::accu(s.influence % s.influence), s.V(4, 4), 1e-12 * s.V(4, 4));
  ASSERT_TRUE(s.corrected_exists);
  EXPECT_NEAR(arma::accu(s.leverage), 2.0, 1e-10);
  EXPECT_GE(s.leverage.min(), 0);
  EXPECT_LT(s.leverage.max(), 1);
  EXPECT_GT(s.V_corrected(4, 4), s.V(4, 4));
}

}  // namespace

// Where no subject has an event in a knot interval, the shares of the
// conditional likelihood give it none: its increment goes to 0, the
// boundary of the sieve, and is held there, out of the certificate and the
// sandwich, while the other increments stay free.
TEST(Shape, AnIncrementDrivenToZeroIsHeld) {
  std::mt19937 rng(7);
  std::poisson_distribution<int> pois(2.0);
  const unsigned int n = 30;
  std::vector<double> l, r, c;
  std::vector<unsigned int> s;
  arma::mat Z(1, n);
  for (unsigned int i = 0; i < n; ++i) {
    Z(0, i) = i % 2;
    for (int k = 0; k < 3; ++k) {
      l.push_back(k);
      r.push_back(k + 1);
      c.push_back(k == 1 ? 0 : 1 + pois(rng));
      s.push_back(i);
    }
  }
  const arma::vec knots = {0, 1, 2, 3};
  const voskam::ShapeModel m = voskam::shape_model(arma::vec(l), arma::vec(r), arma::vec(c),
                                                   index_vec(s), n, knots);
  const voskam::ShapeFit fit = voskam::shape_fit(m, arma::zeros(3), 200, 1e-12);
  ASSERT_EQ(fit.status, voskam::ShapeFit::Status::converged);
  EXPECT_TRUE(fit.definite);
  ASSERT_EQ(fit.held.size(), 3u);
  EXPECT_FALSE(fit.held[0]);
  EXPECT_TRUE(fit.held[1]);
  EXPECT_FALSE(fit.held[2]);
  const arma::vec F = voskam::shape_at(m, fit.point.eta, knots);
  EXPECT_LT(F(2) - F(1), 1e-6);
  // The free share is the events' share: those after time 2 over all.
  const double after = arma::accu(arma::vec(c).elem(arma::regspace<arma::uvec>(2, 3, 3 * n - 1)));
  EXPECT_NEAR(1 - F(2), after / arma::accu(arma::vec(c)), 1e-6);
  const voskam::RateFit rate = voskam::rate_fit(Z, voskam::shape_ratio(m, fit.point.eta), 100, 1e-12);
  ASSERT_EQ(rate.status, voskam::RateFit::Status::converged);
  const voskam::ShapeSandwich sw = voskam::shape_sandwich(m, fit.point.eta, Z, rate.theta, fit.held);
  ASSERT_TRUE(sw.exists);
  EXPECT_EQ(sw.V.n_rows, 3u);  // eta_2, alpha, beta
  EXPECT_TRUE(sw.V.is_finite());
}
