// Squared extrapolation step on synthetic maps: when it tries, what it
// tries, what it keeps, and its fallback.
#include "support.h"

#include "squarem.h"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using vtest::same_values;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// F(theta) = shift + slope * theta entrywise, recording its inputs; fails
// on the calls (counted from 1) for which `fails` says so.
struct RecordingMap {
  double shift = 0, slope = 0;
  std::function<bool(int)> fails = [](int) { return false; };
  std::vector<arma::vec> inputs;

  bool operator()(const arma::vec& theta, arma::vec& image) {
    inputs.push_back(theta);
    if (fails(static_cast<int>(inputs.size()))) return false;
    image = shift + slope * theta;
    return true;
  }
};

// Returns the scripted value for each call (counted from 1).
struct ScriptedObjective {
  std::function<double(int, const arma::vec&)> value;
  int calls = 0;
  double operator()(const arma::vec& theta) { return value(++calls, theta); }
};

ScriptedObjective constant(double v) {
  return {[v](int, const arma::vec&) { return v; }};
}

// theta0 = 0, theta1 = 9, theta2 = 19: r = 9, v = 1, alpha = -9.
const arma::vec k0{0.0}, k1{9.0}, k2{19.0};
double trial_at(double alpha) {  // theta0 - 2 alpha r + alpha^2 v
  return (0.0 - 9.0 * (alpha + alpha)) + 1.0 * (alpha * alpha);
}
}  // namespace

TEST(Squarem, NoAttemptCases) {
  struct Case {
    const char* name;
    arma::vec t0, t1, t2;
    double objective2;
  };
  const Case cases[] = {
      {"r = 0", {1, 2}, {1, 2}, {3, 5}, 0.0},
      {"v = 0", {0, 0}, {1, 1}, {2, 2}, 0.0},
      {"objective2 -Inf", k0, k1, k2, -kInf},
      {"objective2 +Inf", k0, k1, k2, kInf},
      {"objective2 NaN", k0, k1, k2, kNaN},
      {"|r| = |v|, alpha = -1", {0}, {1}, {1}, 0.0},
      {"alpha between -1 and 0", {0}, {1}, {5}, 0.0},
      {"NaN in v", {0, 0}, {1, 1}, {3, kNaN}, 0.0},
      {"empty", arma::vec(), arma::vec(), arma::vec(), 0.0},
  };
  for (const auto& c : cases) {
    RecordingMap F;
    ScriptedObjective L = constant(1e300);
    const voskam::SquaremResult res =
        voskam::squarem_step(c.t0, c.t1, c.t2, c.objective2, F, L, 0);
    EXPECT_TRUE(same_values(res.theta, c.t2)) << c.name;
    EXPECT_EQ(res.evaluations, 0u) << c.name;
    EXPECT_TRUE(F.inputs.empty()) << c.name;
    EXPECT_EQ(L.calls, 0) << c.name;
  }
}

// For a scalar linear map the extrapolated point is the fixed point itself:
// F(t) = 3 + 2t/3, t0 = 0, t1 = 3, t2 = 5, alpha = -3, trial 9 = F(9).
TEST(Squarem, AcceptsTheStabilisedExtrapolatedPoint) {
  RecordingMap F;
  F.shift = 3.0;
  F.slope = 2.0 / 3.0;
  ScriptedObjective L{[](int, const arma::vec& t) { return -(t[0] - 9) * (t[0] - 9); }};
  const voskam::SquaremResult res =
      voskam::squarem_step(arma::vec{0}, arma::vec{3}, arma::vec{5}, -16.0, F, L, 0);
  ASSERT_EQ(F.inputs.size(), 1u);
  EXPECT_EQ(F.inputs[0][0], 9.0);
  EXPECT_EQ(res.theta[0], 9.0);
  EXPECT_EQ(res.evaluations, 1u);
}

TEST(Squarem, KeepsTheImageNotTheTrialAndAcceptsEqualObjective) {
  RecordingMap F;
  F.shift = 100.0;
  F.slope = 1.0;
  // Below objective2 twice, then exactly equal to it.
  ScriptedObjective L{[](int call, const arma::vec&) { return call < 3 ? -5.0 - 1e-12 : -5.0; }};
  const voskam::SquaremResult res = voskam::squarem_step(k0, k1, k2, -5.0, F, L, 0);
  ASSERT_EQ(F.inputs.size(), 3u);
  EXPECT_EQ(F.inputs[2][0], trial_at(-3.0));
  EXPECT_EQ(res.theta[0], trial_at(-3.0) + 100.0);
  EXPECT_EQ(res.evaluations, 3u);
}

// Ten rejected attempts with alpha -9, -5, -3, -2, -1.5, ... then theta2.
TEST(Squarem, TenRejectionsFallBackToTheta2) {
  struct Case {
    const char* name;
    std::function<bool(int)> fails;
    double objective;
    unsigned int evaluations;
  };
  const Case cases[] = {
      {"objective below", [](int) { return false; }, -1.0 - 1e-9, 10},
      {"objective -Inf", [](int) { return false; }, -kInf, 10},
      {"objective NaN", [](int) { return false; }, kNaN, 10},
      {"F always fails", [](int) { return true; }, 0.0, 0},
      {"F fails on odd calls", [](int k) { return k % 2 == 1; }, -kInf, 5},
  };
  for (const auto& c : cases) {
    RecordingMap F;
    F.slope = 1.0;
    F.fails = c.fails;
    ScriptedObjective L = constant(c.objective);
    const voskam::SquaremResult res = voskam::squarem_step(k0, k1, k2, -1.0, F, L, 0);
    EXPECT_TRUE(same_values(res.theta, k2)) << c.name;
    EXPECT_EQ(res.evaluations, c.evaluations) << c.name;
    EXPECT_EQ(L.calls, static_cast<int>(c.evaluations)) << c.name;
    ASSERT_EQ(F.inputs.size(), 10u) << c.name;
    double alpha = -9.0;
    for (const arma::vec& in : F.inputs) {
      EXPECT_EQ(in[0], trial_at(alpha)) << c.name << ", alpha " << alpha;
      alpha = (alpha - 1) * 0.5;
    }
  }
}

TEST(Squarem, FailedMapIsARejectionNotAnError) {
  RecordingMap F;
  F.slope = 1.0;
  F.fails = [](int k) { return k == 1; };
  ScriptedObjective L = constant(0.0);
  const voskam::SquaremResult res = voskam::squarem_step(k0, k1, k2, 0.0, F, L, 0);
  ASSERT_EQ(F.inputs.size(), 2u);
  EXPECT_EQ(res.theta[0], trial_at(-5.0));
  EXPECT_EQ(res.evaluations, 1u);
}

// r = (-6, -8), v = (3, 4): alpha = -10/5 = -2 exactly, trial (-12, -16).
TEST(Squarem, ClampsEntriesFromFirstNonneg) {
  struct Case {
    unsigned int first_nonneg;
    arma::vec trial;
  };
  const Case cases[] = {{0, {0, 0}}, {1, {-12, 0}}, {2, {-12, -16}}, {5, {-12, -16}}};
  for (const auto& c : cases) {
    RecordingMap F;
    F.slope = 1.0;
    ScriptedObjective L = constant(0.0);
    const voskam::SquaremResult res = voskam::squarem_step(
        arma::vec{0, 0}, arma::vec{-6, -8}, arma::vec{-9, -12}, 0.0, F, L, c.first_nonneg);
    ASSERT_EQ(F.inputs.size(), 1u);
    EXPECT_TRUE(same_values(F.inputs[0], c.trial)) << "first_nonneg " << c.first_nonneg;
    EXPECT_TRUE(same_values(res.theta, c.trial)) << "first_nonneg " << c.first_nonneg;
  }
}

// Norms of very large or very small steps must neither overflow nor
// underflow: the step length stays -3 and one attempt is made.
TEST(Squarem, StepLengthSurvivesExtremeMagnitudes) {
  for (const double scale : {1e200, 1e-200}) {
    RecordingMap F;
    F.slope = 1.0;
    ScriptedObjective L = constant(0.0);
    const arma::vec t0 = {0, 0}, t1 = {3 * scale, 3 * scale}, t2 = {5 * scale, 5 * scale};
    const voskam::SquaremResult res = voskam::squarem_step(t0, t1, t2, 0.0, F, L, 0);
    ASSERT_EQ(F.inputs.size(), 1u) << scale;
    EXPECT_DOUBLE_EQ(F.inputs[0][0], 9 * scale);
    EXPECT_EQ(res.evaluations, 1u);
  }
}
