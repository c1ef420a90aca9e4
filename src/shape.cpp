// The estimator for visits that may depend on the patient (Huang, Wang &
// Zhang 2006, Biometrika 93, 763-775). A subject's frailty g multiplies its
// mean function, g Lambda0(t) exp(z'beta), and the visits may depend on g
// and z in any way. Given the frailty, the visit times and the total m at
// the last visit T_K, the interval counts are multinomial with
// probabilities {F(t_j) - F(t_j-1)} / F(T_K), F = Lambda0 / Lambda0(tau):
// the frailty, beta and the visit process drop out, and F is estimated by
// maximising this conditional likelihood. Then E{m / F(T_K) | z} =
// exp(alpha + z'beta) whatever the visits do, so (alpha, beta) solve the
// Poisson score equation of y = m / F(T_K).
//
// Near t = 0 the unrestricted maximiser of F does not exist (moving F's mass
// before a small s towards 0 leaves early drop-outs' terms as they are and
// shrinks everyone else's denominators), so F is taken on a sieve: piecewise
// linear between knots s_0 = 0 < ... < s_L = tau, with increments exp(eta_l)
// over knot interval l; the likelihood does not change with the scale of F,
// so eta_0 = 0. The ratio y is taken as m / max(F(T_K), 1 / n).
#include "voskam.h"

#include <algorithm>

namespace voskam {

namespace {

// The knot interval of time t (0..L-1) and the share of it that [0, t]
// covers.
struct Place {
  arma::uword k;
  double share;
};

Place place_of(const arma::vec& knots, double t) {
  const arma::uword L = knots.n_elem - 1;
  if (!(t > knots(0))) return {0, 0.0};
  if (!(t < knots(L))) return {L - 1, 1.0};
  const arma::uword k =
      static_cast<arma::uword>(std::upper_bound(knots.begin(), knots.end(), t) - knots.begin()) - 1;
  return {k, (t - knots(k)) / (knots(k + 1) - knots(k))};
}

// G(t) = sum_l u_l c_l(t), c_l the share of knot interval l before t, and
// the coefficients c(t) themselves, on the knot intervals k0..k1 they can
// differ between two times.
double level_at(const arma::vec& prefix, const arma::vec& u, const Place& p) {
  return prefix(p.k) + p.share * u(p.k);
}

// The coefficient of u_l in G(b) - G(a), a before b.
double rise_coefficient(const Place& a, const Place& b, arma::uword l) {
  const double cb = l < b.k ? 1.0 : (l == b.k ? b.share : 0.0);
  const double ca = l < a.k ? 1.0 : (l == a.k ? a.share : 0.0);
  return cb - ca;
}

}  // namespace

ShapeModel shape_model(const arma::vec& left, const arma::vec& right, const arma::vec& count,
                       const index_vec& subject, unsigned int n_subjects,
                       const arma::vec& knots) {
  if (knots.n_elem < 2 || left.n_elem != right.n_elem || left.n_elem != count.n_elem ||
      left.n_elem != subject.n_elem) {
    throw std::invalid_argument("shape_model: inconsistent lengths");
  }
  ShapeModel m{knots, {}, {}, {}, {}, {}, {}, n_subjects};
  const arma::uword J = left.n_elem;
  m.from.set_size(J);
  m.to.set_size(J);
  m.count = count;
  m.subject = subject;
  m.last.zeros(n_subjects);
  m.total.zeros(n_subjects);
  for (arma::uword j = 0; j < J; ++j) {
    const arma::uword i = subject(j);
    if (i >= n_subjects) throw std::invalid_argument("shape_model: subject out of range");
    m.last(i) = std::max(m.last(i), right(j));
    m.total(i) += count(j);
  }
  for (arma::uword j = 0; j < J; ++j) {
    const Place a = place_of(knots, left(j)), b = place_of(knots, right(j));
    m.from(j) = a.k + a.share;
    m.to(j) = b.k + b.share;
  }
  return m;
}

namespace {

Place unpack(double x, arma::uword L) {
  if (!(x < static_cast<double>(L))) return {L - 1, 1.0};
  const arma::uword k = static_cast<arma::uword>(x);
  return {k, x - static_cast<double>(k)};
}

}  // namespace

ShapePoint shape_point(const ShapeModel& m, const arma::vec& eta, bool derivatives,
                       bool per_subject) {
  const arma::uword L = m.knots.n_elem - 1;
  if (eta.n_elem != L) throw std::invalid_argument("shape_point: eta needs one value per knot interval");
  ShapePoint pt;
  pt.eta = eta;
  const arma::vec u = arma::exp(eta);
  arma::vec prefix(L + 1, arma::fill::zeros);
  for (arma::uword l = 0; l < L; ++l) prefix(l + 1) = prefix(l) + u(l);
  pt.loglik = 0;
  pt.finite = std::isfinite(prefix(L)) && prefix(L) > 0;
  if (derivatives) {
    pt.gradient.zeros(L);
    pt.hessian.zeros(L, L);
    if (per_subject) pt.subject_score.zeros(L, m.n_subjects);
  }
  if (!pt.finite) return pt;
  // Each interval with events: n log(G(b) - G(a)), G(b) - G(a) = sum_l u_l
  // d_l with d_l the share of knot interval l between a and b: 1 inside,
  // less at the two ends. Its gradient is n u d / rise and its Hessian
  // diag(n u d / rise) - n (u d)(u d)' / rise^2. Summed over the intervals,
  // the ones inside each interval's span are added as ranges (difference
  // arrays: a block for d d', a row for each end's share times the inside),
  // so that an interval spanning many knots costs as little as one within
  // one.
  arma::vec ranged, direct;        // sums of n d / rise: inside, at the ends
  arma::mat block, rows, corners;  // sums of n d d' / rise^2
  if (derivatives) {
    ranged.zeros(L + 1);
    direct.zeros(L);
    block.zeros(L + 1, L + 1);
    rows.zeros(L, L + 1);
    corners.zeros(L, L);
  }
  for (arma::uword j = 0; j < m.count.n_elem; ++j) {
    const double n = m.count(j);
    if (!(n > 0)) continue;
    const Place a = unpack(m.from(j), L), b = unpack(m.to(j), L);
    const double rise = level_at(prefix, u, b) - level_at(prefix, u, a);
    if (!(rise > 0)) {
      pt.finite = false;
      pt.loglik = -arma::datum::inf;
      return pt;
    }
    pt.loglik += n * std::log(rise);
    if (!derivatives) continue;
    const arma::uword k0 = a.k, k1 = b.k;
    const double r = n / rise, w = r / rise;
    if (per_subject) {
      for (arma::uword l = k0; l <= k1; ++l) {
        pt.subject_score(l, m.subject(j)) += r * u(l) * rise_coefficient(a, b, l);
      }
    }
    if (k0 == k1) {
      const double d = b.share - a.share;
      direct(k0) += r * d;
      corners(k0, k0) += w * d * d;
      continue;
    }
    const double first = 1 - a.share, last = b.share;
    direct(k0) += r * first;
    direct(k1) += r * last;
    corners(k0, k0) += w * first * first;
    corners(k1, k1) += w * last * last;
    corners(k0, k1) += w * first * last;
    corners(k1, k0) += w * first * last;
    if (k1 > k0 + 1) {
      const arma::uword lo = k0 + 1, hi = k1;  // inside: lo .. hi - 1
      ranged(lo) += r;
      ranged(hi) -= r;
      block(lo, lo) += w;
      block(lo, hi) -= w;
      block(hi, lo) -= w;
      block(hi, hi) += w;
      rows(k0, lo) += w * first;
      rows(k0, hi) -= w * first;
      rows(k1, lo) += w * last;
      rows(k1, hi) -= w * last;
    }
  }
  if (derivatives) {
    arma::vec inside = arma::cumsum(ranged.head(L)) + direct;
    const arma::mat summed = arma::cumsum(arma::cumsum(block, 0), 1);
    arma::mat C = summed.submat(0, 0, L - 1, L - 1);
    const arma::mat across = arma::cumsum(rows, 1);
    const arma::mat R = across.cols(0, L - 1);
    C += R + R.t() + corners;
    pt.gradient += u % inside;
    pt.hessian.diag() += u % inside;
    pt.hessian -= (u * u.t()) % C;
  }
  // Each subject with events: - m log G(T_K). With the intervals' terms
  // this is the multinomial likelihood of the shares dG / G(T_K), which
  // the scale of G does not change. With c the shares of the knot
  // intervals before T_K, (1, .., 1, s, 0, ..) up to T_K's interval k, the
  // subject's gradient is -m u c / G and its Hessian diag(-m u c / G) +
  // m (u c)(u c)' / G^2: summed over the subjects by k, they need only the
  // sums of r = m / G, r s, w = m / G^2, w s and w s^2 for each k, so that
  // their cost is one pass over the subjects and one over the knots' pairs,
  // not one over the pairs for each subject.
  arma::vec R, Rs, W, Ws, Wss;
  if (derivatives) {
    R.zeros(L);
    Rs.zeros(L);
    W.zeros(L);
    Ws.zeros(L);
    Wss.zeros(L);
  }
  for (arma::uword i = 0; i < m.n_subjects; ++i) {
    const double total = m.total(i);
    if (!(total > 0)) continue;
    const Place at = place_of(m.knots, m.last(i));
    const double level = level_at(prefix, u, at);
    pt.loglik -= total * std::log(level);
    if (!derivatives) continue;
    const double r = total / level, w = r / level, s = at.share;
    R(at.k) += r;
    Rs(at.k) += r * s;
    W(at.k) += w;
    Ws(at.k) += w * s;
    Wss(at.k) += w * s * s;
    if (!per_subject) continue;
    for (arma::uword l = 0; l <= at.k; ++l) {
      pt.subject_score(l, i) -= u(l) * rise_coefficient({0, 0.0}, at, l) * r;
    }
  }
  if (derivatives) {
    // Over the subjects whose T_K lies in knot interval k or later.
    arma::vec after_r(L + 1, arma::fill::zeros), after_w(L + 1, arma::fill::zeros);
    for (arma::uword k = L; k-- > 0;) {
      after_r(k) = after_r(k + 1) + R(k);
      after_w(k) = after_w(k + 1) + W(k);
    }
    for (arma::uword l = 0; l < L; ++l) {
      const double share = u(l) * (after_r(l + 1) + Rs(l));
      pt.gradient(l) -= share;
      pt.hessian(l, l) += u(l) * u(l) * (after_w(l + 1) + Wss(l)) - share;
      for (arma::uword q = l + 1; q < L; ++q) {
        const double h = u(l) * u(q) * (after_w(q + 1) + Ws(q));
        pt.hessian(l, q) += h;
        pt.hessian(q, l) += h;
      }
    }
  }
  return pt;
}

arma::vec shape_at(const ShapeModel& m, const arma::vec& eta, const arma::vec& times) {
  const arma::uword L = m.knots.n_elem - 1;
  const arma::vec u = arma::exp(eta);
  arma::vec prefix(L + 1, arma::fill::zeros);
  for (arma::uword l = 0; l < L; ++l) prefix(l + 1) = prefix(l) + u(l);
  arma::vec out(times.n_elem);
  for (arma::uword t = 0; t < times.n_elem; ++t) {
    out(t) = level_at(prefix, u, place_of(m.knots, times(t))) / prefix(L);
  }
  return out;
}

namespace {

// The increments at the boundary of the sieve: below 1e-6 of F's whole
// rise, with the likelihood falling as they grow (d loglik / d eta_l =
// u_l d loglik / d u_l at most 0). eta_0 fixes the scale and is never held.
std::vector<bool> shape_held(const ShapePoint& pt) {
  const arma::uword L = pt.eta.n_elem;
  std::vector<bool> held(L, false);
  const arma::vec u = arma::exp(pt.eta);
  const double total = arma::accu(u);
  for (arma::uword l = 1; l < L; ++l) {
    held[l] = u(l) < 1e-6 * total && pt.gradient(l) <= 0;
  }
  return held;
}

}  // namespace

ShapeFit shape_fit(const ShapeModel& m, arma::vec eta, unsigned int max_iter, double tol) {
  const arma::uword L = m.knots.n_elem - 1;
  if (eta.n_elem != L) throw std::invalid_argument("shape_fit: eta needs one value per knot interval");
  eta -= eta(0);
  ShapeFit fit;
  ShapePoint pt = shape_point(m, eta, true, false);
  if (!pt.finite) {
    fit.status = ShapeFit::Status::not_finite;
    fit.point = std::move(pt);
    return fit;
  }
  // Newton steps in eta_1..eta_L-1 (eta_0 = 0 fixes the scale), halved
  // until the log-likelihood rises; where the Hessian there is not negative
  // definite, a ridge makes the step one of ascent.
  const double small = tol * (std::fabs(pt.loglik) + 1);
  while (fit.iterations < max_iter) {
    check_interrupt();
    fit.iterations += 1;
    if (L == 1) break;
    const arma::vec g = pt.gradient.tail(L - 1);
    const arma::mat H = -pt.hessian.submat(1, 1, L - 1, L - 1);
    arma::vec step;
    const double top = std::max(arma::abs(H.diag()).max(), 1.0);
    for (double ridge = 0; ; ridge = ridge == 0 ? 1e-8 * top : ridge * 100) {
      arma::mat R;
      arma::mat A = H;
      A.diag() += ridge;
      if (arma::chol(R, A)) {
        step = arma::solve(arma::trimatu(R), arma::solve(arma::trimatl(R.t()), g));
        break;
      }
      if (ridge > 1e12 * top) {
        fit.status = ShapeFit::Status::singular;
        fit.point = std::move(pt);
        return fit;
      }
    }
    const double promised = arma::dot(g, step);
    if (!(promised > small)) {
      fit.status = ShapeFit::Status::converged;
      break;
    }
    double size = 1;
    ShapePoint trial;
    while (true) {
      arma::vec moved = eta;
      moved.tail(L - 1) += size * step;
      trial = shape_point(m, moved, true, false);
      if (trial.finite && trial.loglik >= pt.loglik + 1e-4 * size * promised) break;
      size /= 2;
      if (size < 1e-12) break;
    }
    if (size < 1e-12) {
      fit.status = ShapeFit::Status::stalled;
      break;
    }
    eta = trial.eta;
    pt = std::move(trial);
  }
  if (fit.status == ShapeFit::Status::running && fit.iterations >= max_iter) {
    fit.status = ShapeFit::Status::max_iter;
  }
  if (L == 1) fit.status = ShapeFit::Status::converged;
  // The certificate: no Newton step promises a rise beyond the tolerance,
  // and the information in the free eta_l is positive definite there. An
  // increment at the sieve's boundary has next to no information (it is
  // proportional to the increment), and is held instead.
  fit.held = shape_held(pt);
  std::vector<arma::uword> free;
  for (arma::uword l = 1; l < L; ++l) {
    if (!fit.held[l]) free.push_back(l);
  }
  fit.definite = true;
  if (!free.empty()) {
    const arma::uvec f(free);
    arma::mat R;
    const arma::mat H = -pt.hessian.submat(f, f);
    fit.definite = arma::chol(R, H) && arma::min(R.diag()) > 1e-7 * std::sqrt(arma::max(H.diag()));
  }
  fit.point = std::move(pt);
  return fit;
}

RateFit rate_fit(const arma::mat& Z, const arma::vec& y, unsigned int max_iter, double tol) {
  const arma::uword p = Z.n_rows, n = Z.n_cols;
  if (y.n_elem != n) throw std::invalid_argument("rate_fit: y needs one value per column of Z");
  RateFit fit;
  arma::mat X(p + 1, n);
  X.row(0).ones();
  if (p) X.rows(1, p) = Z;
  fit.theta.zeros(p + 1);
  const double ybar = arma::mean(y);
  if (!(ybar > 0)) {
    fit.status = RateFit::Status::no_events;
    return fit;
  }
  fit.theta(0) = std::log(ybar);
  // The Poisson log-likelihood sum y eta - exp(eta) is concave: Newton
  // steps, halved until it rises.
  auto value = [&](const arma::vec& theta, arma::vec& mu) {
    const arma::vec eta = X.t() * theta;
    mu = arma::exp(eta);
    return arma::dot(y, eta) - arma::accu(mu);
  };
  arma::vec mu;
  double current = value(fit.theta, mu);
  while (fit.iterations < max_iter) {
    fit.iterations += 1;
    const arma::vec score = X * (y - mu);
    const arma::mat info = X * arma::diagmat(mu) * X.t();
    arma::vec step;
    if (!arma::solve(step, info, score, arma::solve_opts::no_approx)) {
      fit.status = RateFit::Status::singular;
      return fit;
    }
    double size = 1;
    arma::vec trial_mu;
    double trial = 0;
    while (size > 1e-12) {
      trial = value(fit.theta + size * step, trial_mu);
      if (std::isfinite(trial) && trial >= current - 1e-12 * std::fabs(current)) break;
      size /= 2;
    }
    fit.theta += size * step;
    current = trial;
    mu = std::move(trial_mu);
    if (arma::abs(size * step).max() < tol * (arma::abs(fit.theta).max() + tol)) {
      fit.status = RateFit::Status::converged;
      break;
    }
  }
  if (fit.status == RateFit::Status::running) fit.status = RateFit::Status::max_iter;
  fit.mu = mu;
  fit.loglik = current;
  fit.score = X * (y - mu);
  fit.information = X * arma::diagmat(mu) * X.t();
  return fit;
}

ShapeSandwich shape_sandwich(const ShapeModel& m, const arma::vec& eta, const arma::mat& Z,
                             const arma::vec& theta, const std::vector<bool>& held) {
  const ShapePoint pt = shape_point(m, eta, true, true);
  const arma::uword L = m.knots.n_elem - 1, p = Z.n_rows, n = m.n_subjects;
  const arma::uword q = (L - 1) + (p + 1);
  const arma::vec u = arma::exp(pt.eta);
  const double total_level = arma::accu(u);
  const double floor = 1.0 / static_cast<double>(n);
  arma::mat psi(q, n, arma::fill::zeros);
  arma::mat D(q, q, arma::fill::zeros);
  if (L > 1) {
    psi.rows(0, L - 2) = pt.subject_score.rows(1, L - 1);
    D.submat(0, 0, L - 2, L - 2) = pt.hessian.submat(1, 1, L - 1, L - 1);
  }
  // Per subject: its rate equation's x (y - mu) in psi, and the derivative
  // of the sum in D, written element by element (a million subjects make
  // any temporary per subject dear).
  arma::vec x(p + 1), mus(n);
  const arma::uword r0 = L - 1;
  for (arma::uword i = 0; i < n; ++i) {
    x(0) = 1;
    for (arma::uword c = 0; c < p; ++c) x(c + 1) = Z(c, i);
    const Place at = place_of(m.knots, m.last(i));
    double before = 0;
    for (arma::uword l = 0; l < at.k; ++l) before += u(l);
    const double F = (before + at.share * u(at.k)) / total_level;
    const bool floored = !(F > floor);
    const double y = m.total(i) / (floored ? floor : F);
    const double mu = std::exp(arma::dot(x, theta));
    mus(i) = mu;
    for (arma::uword r = 0; r <= p; ++r) {
      psi(r0 + r, i) = x(r) * (y - mu);
      for (arma::uword c = 0; c <= p; ++c) D(r0 + r, r0 + c) -= mu * x(r) * x(c);
    }
    if (floored || L == 1 || !(m.total(i) > 0)) continue;
    // dy/d eta_l = - m / F^2 dF/d eta_l, dF/d eta_l = u_l (c_l - F) / G(tau).
    for (arma::uword l = 1; l < L; ++l) {
      const double c = rise_coefficient({0, 0.0}, at, l);
      const double dy = -m.total(i) / (F * F) * u(l) * (c - F) / total_level;
      for (arma::uword r = 0; r <= p; ++r) D(r0 + r, l - 1) += x(r) * dy;
    }
  }
  ShapeSandwich out;
  std::vector<arma::uword> keep;
  for (arma::uword r = 0; r < q; ++r) {
    if (r >= L - 1 || held.empty() || !held[r + 1]) keep.push_back(r);
  }
  const arma::uvec k(keep);
  out.psi = psi.rows(k);
  out.D = D.submat(k, k);
  D = out.D;
  psi = out.psi;
  arma::mat Dinv;
  out.exists = arma::inv(Dinv, D);
  if (!out.exists) return out;
  // V = D^-1 (psi psi') D^-T, its middle one product of psi with itself.
  const arma::uword qk = psi.n_rows, rate = qk - (p + 1);
  arma::mat S = psi * psi.t();
  out.V = Dinv * S * Dinv.t();
  // (Without coefficients, none: an empty product would reach BLAS with no
  // data.)
  if (p) {
    out.influence = -Dinv.tail_rows(p) * psi;
  } else {
    out.influence.set_size(0, n);
  }
  // The small-sample correction of Mancl & DeRouen (2001): each subject's
  // residual in the rate equation over 1 - h, h its leverage there,
  // mu x' (sum mu x x')^-1 x; the shape's parameters, each estimated from
  // the counts of many subjects, add little leverage and are not counted.
  // Only the rate rows of psi change, so only the blocks of S with them.
  const arma::mat M = -D.submat(rate, rate, qk - 1, qk - 1);
  arma::mat Minv;
  if (!arma::inv_sympd(Minv, M)) return out;
  out.leverage.zeros(n);
  arma::vec scale(n);
  for (arma::uword i = 0; i < n; ++i) {
    x(0) = 1;
    for (arma::uword c = 0; c < p; ++c) x(c + 1) = Z(c, i);
    out.leverage(i) = mus(i) * arma::dot(x, Minv * x);
    scale(i) = out.leverage(i) < 1 - 1e-6 ? 1 / (1 - out.leverage(i)) : 1;
  }
  // A leverage within the fit's tolerance of 1 is 1.
  out.corrected_exists = out.leverage.max() < 1 - 1e-6;
  if (!out.corrected_exists) {
    const arma::uword worst = out.leverage.index_max();
    x(0) = 1;
    for (arma::uword c = 0; c < p; ++c) x(c + 1) = Z(c, worst);
    out.alone = arma::vec(Minv * x).tail(p);
  }
  if (out.corrected_exists) {
    const arma::mat scaled = psi.tail_rows(p + 1).each_row() % scale.t();
    S.tail_rows(p + 1) = scaled * psi.t();
    S.tail_cols(p + 1) = S.tail_rows(p + 1).t();
    S.submat(rate, rate, qk - 1, qk - 1) = scaled * scaled.t();
    out.V_corrected = Dinv * S * Dinv.t();
  }
  return out;
}

arma::vec shape_ratio(const ShapeModel& m, const arma::vec& eta) {
  const arma::uword n = m.n_subjects;
  const arma::vec F = shape_at(m, eta, m.last);
  const double floor = 1.0 / static_cast<double>(n);
  arma::vec y(n);
  for (arma::uword i = 0; i < n; ++i) y(i) = m.total(i) / std::max(F(i), floor);
  return y;
}

}  // namespace voskam
