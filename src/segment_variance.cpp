// What the variances and bands of a likelihood fit on segments take from
// the fit: the baseline's support as the fit holds it, the subjects'
// centred scores of the sandwich, the subjects' profile-likelihood scores,
// and the outer products of the subjects' scores in the coefficients and
// the levels. All at a point of segments.cpp; nothing here expands a
// segment into cells, nor keeps a matrix with a row per subject and a
// column per level. And the small-sample correction's sum over subjects.
#include "voskam.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace voskam {

namespace {

// The support points at or before each grid position, and the levels
// c(0, cumsum(lambda)) at every grid position 0..n_grid.
arma::vec running_levels(const arma::vec& lambda) {
  arma::vec at(lambda.n_elem + 1);
  at(0) = 0;
  for (arma::uword j = 0; j < lambda.n_elem; ++j) at(j + 1) = at(j) + lambda(j);
  return at;
}

// The positions where lambda is positive (1-based) and their levels.
void support_of(const arma::vec& lambda, const std::vector<bool>& keep, index_vec& support,
                arma::vec& level) {
  std::vector<unsigned int> s;
  std::vector<double> l;
  double total = 0;
  for (arma::uword j = 0; j < lambda.n_elem; ++j) {
    total += lambda(j);
    if (keep[j]) {
      s.push_back(static_cast<unsigned int>(j + 1));
      l.push_back(total);
    }
  }
  support = index_vec(s);
  level = arma::vec(l);
}

// Each subject's log-likelihood at a point, without the constants log N!.
arma::vec subject_loglik(const SegmentData& data, const SegmentPoint& pt,
                         const index_vec& panel_subject, unsigned int n_subjects) {
  arma::vec out(n_subjects, arma::fill::zeros);
  for (arma::uword k = 0; k < pt.mu.n_elem; ++k) {
    const double N = data.panel_count(k);
    out(panel_subject(k)) += (N > 0 ? N * std::log(pt.mu(k)) : 0) - pt.mu(k);
  }
  return out;
}

}  // namespace

index_vec fitted_support(const SegmentData& data, const SegmentIndex& index,
                         const arma::vec& beta, const arma::vec& lambda) {
  const arma::uword G = lambda.n_elem;
  const double top = G ? lambda.max() : 0;
  std::vector<bool> positive(G), reduced(G);
  bool small = false;
  for (arma::uword j = 0; j < G; ++j) {
    positive[j] = lambda(j) > 0;
    small |= positive[j] && lambda(j) < 1e-6 * top;
  }
  index_vec support;
  arma::vec level;
  support_of(lambda, positive, support, level);
  if (!small) return support;
  // EM only shrinks the increments that are 0 at the maximum,
  // geometrically: they are told by their slope relative to the risk at
  // their time, not by their size.
  SegmentPoint pt = segment_point(data, index, beta, support, level);
  const arma::uword S = data.seg_start.n_elem;
  arma::mat x(S, 2);
  for (arma::uword s = 0; s < S; ++s) {
    const arma::uword k = data.seg_panel(s);
    const double N = data.panel_count(k), mu = pt.mu(k);
    const double residual = (N > 0 && mu > 0 ? N / mu : 0) - 1;
    x(s, 0) = pt.r(s) * residual;
    x(s, 1) = pt.r(s);
  }
  const arma::mat cover = cover_sums(data, pt.eta, x);
  for (arma::uword j = 0; j < G; ++j) {
    const double score = cover(j, 0) / cover(j, 1);
    reduced[j] = lambda(j) > 1e-6 * top && !(score < -1e-3);
  }
  index_vec fewer;
  arma::vec fewer_level;
  support_of(lambda, reduced, fewer, fewer_level);
  SegmentPoint at = segment_point(data, index, beta, fewer, fewer_level);
  // Where that leaves a panel with events without a mean, the small
  // increments were not so idle after all.
  if (!std::isfinite(at.loglik)) at = std::move(pt);
  const std::vector<bool> flat = flat_levels(data, index, at);
  std::vector<unsigned int> kept;
  for (arma::uword i = 0; i < at.support.n_elem; ++i) {
    if (!flat[i]) kept.push_back(at.support(i));
  }
  return index_vec(kept);
}

SegmentCovariance segment_covariance(const SegmentData& data, const SegmentIndex& index,
                                     const arma::vec& beta, const arma::vec& lambda,
                                     const index_vec& panel_subject, unsigned int n_subjects) {
  SegmentCovariance out;
  const arma::uword p = beta.n_elem, S = data.seg_start.n_elem, P = data.panel_count.n_elem;
  const arma::uword G = data.n_grid;
  const arma::vec eta = p ? arma::vec(data.Z * beta) : arma::vec(S, arma::fill::zeros);
  const arma::vec r = arma::exp(eta);
  if (!r.is_finite()) {
    out.status = SegmentCovariance::Status::overflow;
    return out;
  }
  out.Omega.zeros(p, p);
  out.S.zeros(p, p);
  out.scores.zeros(n_subjects, p);
  if (p == 0) return out;
  const arma::vec at = running_levels(lambda);
  // Each cell's covariates centred at the risk-weighted mean of its grid
  // interval: a segment's cells all have its covariates, so its centred
  // score is r (z (Lambda(e) - Lambda(b)) - (F(e) - F(b))), with F the
  // running sum of the increments times the interval means.
  arma::mat x(S, p + 1);
  x.col(0) = r;
  x.cols(1, p) = data.Z.each_col() % r;
  const arma::mat cover = cover_sums(data, eta, x);
  arma::mat running(G + 1, p, arma::fill::zeros);
  for (arma::uword j = 0; j < G; ++j) {
    const double total = cover(j, 0);
    for (arma::uword c = 0; c < p; ++c) {
      const double centre = total >= DBL_MIN ? cover(j, c + 1) / total : 0;
      running(j + 1, c) = running(j, c) + centre * lambda(j);
    }
  }
  arma::mat A(P, p, arma::fill::zeros);
  arma::vec mu(P, arma::fill::zeros);
  for (arma::uword s = 0; s < S; ++s) {
    const arma::uword k = data.seg_panel(s), b = data.seg_start(s), e = data.seg_end(s);
    const double a = r(s) * (at(e) - at(b));
    mu(k) += a;
    for (arma::uword c = 0; c < p; ++c) {
      A(k, c) += data.Z(s, c) * a - (running(e, c) - running(b, c)) * r(s);
    }
  }
  for (arma::uword k = 0; k < P; ++k) {
    if (!(mu(k) >= DBL_MIN)) continue;
    const double N = data.panel_count(k);
    const double residual = (N > 0 ? N / mu(k) : 0) - 1;
    for (arma::uword c = 0; c < p; ++c) {
      out.scores(panel_subject(k), c) += A(k, c) * residual;
      for (arma::uword c2 = 0; c2 <= c; ++c2) out.Omega(c, c2) -= A(k, c) * A(k, c2) / mu(k);
    }
  }
  (void)index;
  out.Omega = arma::symmatl(out.Omega) / n_subjects;
  out.S = out.scores.t() * out.scores / n_subjects;
  return out;
}

ProfileScores profile_scores(const SegmentData& data, const SegmentIndex& index,
                             const arma::vec& beta, const index_vec& support,
                             const arma::vec& level, double h, const NewtonSettings& settings,
                             const index_vec& panel_subject, unsigned int n_subjects) {
  ProfileScores out;
  const arma::uword p = beta.n_elem;
  const SegmentPoint fit = segment_point(data, index, beta, support, level);
  out.info = segment_derivatives(data, index, fit, true).info;
  const arma::vec before = subject_loglik(data, fit, panel_subject, n_subjects);
  out.scores.zeros(n_subjects, p);
  out.converged.assign(p, false);
  for (arma::uword k = 0; k < p; ++k) {
    arma::vec moved = beta;
    moved(k) += h;
    SegmentPoint pt = segment_point(data, index, moved, support, level);
    if (!pt.finite_rates) {
      out.status = ProfileScores::Status::overflow;
      return out;
    }
    if (!std::isfinite(pt.loglik)) {
      out.status = ProfileScores::Status::not_finite;
      return out;
    }
    NewtonSettings baseline_only = settings;
    baseline_only.free = false;
    baseline_only.watch = false;
    baseline_only.round_seconds = 0;
    NewtonState state;
    const NewtonRound round = support_newton(data, index, pt, baseline_only, state);
    if (round.status == NewtonRound::Status::singular) {
      out.status = ProfileScores::Status::singular;
      return out;
    }
    out.scores.col(k) = (subject_loglik(data, pt, panel_subject, n_subjects) - before) / h;
    out.converged[k] = state.converged;
  }
  return out;
}

arma::mat score_products(const SegmentData& data, const SegmentIndex& index,
                         const SegmentPoint& pt, const index_vec& panel_subject,
                         unsigned int n_subjects) {
  const arma::uword p = pt.beta.n_elem, m = pt.level.n_elem, P = data.panel_count.n_elem;
  arma::mat M(p + m, p + m, arma::fill::zeros);
  // A subject's score: in beta its panels' derivatives times their
  // residuals; in a level the rates of its segments that end there, less
  // those that start there, times their panels' residuals. Its panels are
  // consecutive, so its entries are gathered and their products added
  // before the next subject starts.
  struct Entry {
    arma::uword at;
    double value;
  };
  std::vector<Entry> entries;
  arma::vec ub(p, arma::fill::zeros);
  auto flush = [&]() {
    for (arma::uword c = 0; c < p; ++c) {
      if (ub(c) != 0) entries.push_back({c, ub(c)});
    }
    for (const Entry& a : entries) {
      for (const Entry& b : entries) M(a.at, b.at) += a.value * b.value;
    }
    entries.clear();
    ub.zeros();
  };
  arma::uword current = P ? panel_subject(0) : 0;
  for (arma::uword k = 0; k < P; ++k) {
    if (panel_subject(k) != current) {
      flush();
      current = panel_subject(k);
    }
    const double N = data.panel_count(k), mu = pt.mu(k);
    const double residual = (N > 0 && mu > 0 ? N / mu : 0) - 1;
    if (residual == 0) continue;
    for (arma::uword i = index.first(k); i < index.first(k + 1); ++i) {
      const arma::uword s = index.order(i);
      for (arma::uword c = 0; c < p; ++c) ub(c) += data.Z(s, c) * pt.a(s) * residual;
      if (pt.qe(s) == pt.qb(s)) continue;
      const double x = residual * pt.r(s);
      if (pt.qe(s)) entries.push_back({p + pt.qe(s) - 1, x});
      if (pt.qb(s)) entries.push_back({p + pt.qb(s) - 1, -x});
    }
  }
  flush();
  (void)n_subjects;
  return M;
}

LeverageSandwich leverage_sandwich(const arma::mat& Dt, const arma::mat& K_Dt, const arma::vec& K_e,
                                   const arma::mat& Q, const arma::vec& floor,
                                   const index_vec& subject, unsigned int n_subjects) {
  const arma::uword p = Dt.n_cols, K = Dt.n_rows;
  LeverageSandwich out;
  out.V.zeros(p, p);
  // Each subject's C_s = sum Dt_k K_Dt_k' and g_s = sum Dt_k K_e_k over its
  // observations.
  arma::mat C(p * p, n_subjects, arma::fill::zeros), g(p, n_subjects, arma::fill::zeros);
  for (arma::uword k = 0; k < K; ++k) {
    const arma::uword s = subject(k);
    for (arma::uword b = 0; b < p; ++b) {
      g(b, s) += Dt(k, b) * K_e(k);
      for (arma::uword a = 0; a < p; ++a) C(b * p + a, s) += Dt(k, a) * K_Dt(k, b);
    }
  }
  arma::mat L(p, p), A(p, p);
  arma::vec u(p);
  for (unsigned int s = 0; s < n_subjects; ++s) {
    // Q - C_s with C_s symmetrised, by its Cholesky factor; a pivot that
    // falls to 1e-6 of Q's (squared) is a leverage of 1: a fit stopped at
    // its tolerance leaves a subject that alone informs a coefficient a
    // leverage of 1 less about that tolerance, not less rounding alone.
    for (arma::uword b = 0; b < p; ++b) {
      for (arma::uword a = 0; a < p; ++a) {
        A(a, b) = Q(a, b) - (C(b * p + a, s) + C(a * p + b, s)) / 2;
      }
    }
    L.zeros();
    for (arma::uword j = 0; j < p; ++j) {
      double pivot = A(j, j);
      for (arma::uword k = 0; k < j; ++k) pivot -= L(j, k) * L(j, k);
      if (!(pivot > 1e-6 * floor(j))) {
        out.exists = false;
        return out;
      }
      L(j, j) = std::sqrt(pivot);
      for (arma::uword i = j + 1; i < p; ++i) {
        double x = A(i, j);
        for (arma::uword k = 0; k < j; ++k) x -= L(i, k) * L(j, k);
        L(i, j) = x / L(j, j);
      }
    }
    for (arma::uword i = 0; i < p; ++i) {
      double z = g(i, s);
      for (arma::uword k = 0; k < i; ++k) z -= L(i, k) * u(k);
      u(i) = z / L(i, i);
    }
    for (arma::uword i = p; i-- > 0;) {
      double z = u(i);
      for (arma::uword k = i + 1; k < p; ++k) z -= L(k, i) * u(k);
      u(i) = z / L(i, i);
    }
    out.V += u * u.t();
  }
  out.V = (out.V + out.V.t()) / 2;
  return out;
}

GroupedPieces grouped_pieces(const arma::mat& X, const index_vec& subject,
                             const index_vec& group, const arma::vec& y, const arma::vec& mu,
                             unsigned int n_groups) {
  const arma::uword p = X.n_rows;
  GroupedPieces out;
  // A group with no events has a level of 0 and means of 0: nothing to fit.
  std::vector<arma::uword> kept;
  for (arma::uword k = 0; k < mu.n_elem; ++k) {
    if (mu(k) > 0) kept.push_back(k);
  }
  const arma::uword K = kept.size();
  out.kept = arma::conv_to<index_vec>::from(kept);
  arma::vec total(n_groups, arma::fill::zeros);
  arma::mat xbar(n_groups, p, arma::fill::zeros);
  for (arma::uword r = 0; r < K; ++r) {
    const arma::uword k = kept[r], g = group(k);
    total(g) += mu(k);
    for (arma::uword c = 0; c < p; ++c) xbar(g, c) += X(c, k) * mu(k);
  }
  for (arma::uword c = 0; c < p; ++c) xbar.col(c) /= total;
  out.mu.set_size(K);
  out.Dt.set_size(K, p);
  arma::vec e(K);
  // The observations of one subject in one group, and their sums of mu, e
  // and Dt.
  // Observations sorted by subject and then group (as a visit table gives
  // them) find their slot in one scan; any other order through a hash map.
  bool sorted = true;
  for (arma::uword r = 1; r < K && sorted; ++r) {
    const arma::uword a = kept[r - 1], b = kept[r];
    sorted = subject(a) < subject(b) || (subject(a) == subject(b) && group(a) <= group(b));
  }
  std::unordered_map<std::uint64_t, arma::uword> slot;
  std::vector<arma::uword> key(K);
  arma::uword n_slots = 0;
  for (arma::uword r = 0; r < K; ++r) {
    const arma::uword k = kept[r], g = group(k);
    out.mu(r) = mu(k);
    e(r) = y(k) - mu(k);
    for (arma::uword c = 0; c < p; ++c) out.Dt(r, c) = (X(c, k) - xbar(g, c)) * mu(k);
    if (sorted) {
      const bool same = r > 0 && subject(kept[r - 1]) == subject(k) && group(kept[r - 1]) == g;
      if (!same) ++n_slots;
      key[r] = n_slots - 1;
    } else {
      const std::uint64_t code = (static_cast<std::uint64_t>(subject(k)) << 32) | g;
      key[r] = slot.emplace(code, slot.size()).first->second;
    }
  }
  if (!sorted) n_slots = slot.size();
  arma::mat own(n_slots, p + 2, arma::fill::zeros);
  for (arma::uword r = 0; r < K; ++r) {
    own(key[r], 0) += out.mu(r);
    own(key[r], 1) += e(r);
    for (arma::uword c = 0; c < p; ++c) own(key[r], c + 2) += out.Dt(r, c);
  }
  out.K_Dt.set_size(K, p);
  out.K_e.set_size(K);
  for (arma::uword r = 0; r < K; ++r) {
    const double group_total = total(group(kept[r]));
    const double left = group_total - own(key[r], 0);
    const double shared = left > 1e-10 * group_total ? 1 / left : 0;
    for (arma::uword c = 0; c < p; ++c) {
      out.K_Dt(r, c) = out.Dt(r, c) / out.mu(r) + own(key[r], c + 2) * shared;
    }
    out.K_e(r) = e(r) / out.mu(r) + own(key[r], 1) * shared;
  }
  return out;
}

}  // namespace voskam
