// The only way from R into the library: the .Call registration table, one
// wrapper per routine, conversion of R values by kind, and translation of
// every C++ failure into an R condition (or an R interrupt).
#include "routines.h"

#include <R_ext/Rdynload.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace voskam {

// Throws Rcpp's InterruptedException instead of jumping straight out, so a loop such as the one in
// em_fit unwinds normally and its work vectors are freed. guarded catches the exception and only
// then hands the interrupt to R. The benchmark program supplies its own empty version, which keeps
// the numerical core free of R.
void check_interrupt() { Rcpp::checkUserInterrupt(); }

}  // namespace voskam

// R stores matrix dimensions as signed ints, so the limit is INT_MAX and is itself allowed:
// 2147483647 subjects pass, 2147483648 throw. The length_error reaches R through guarded as an
// ordinary error carrying this text.
void require_matrix_rows(unsigned int n_subjects) {
  if (n_subjects <= static_cast<unsigned int>(INT_MAX)) return;
  throw std::length_error(
      "n_subjects is " + std::to_string(n_subjects) +
      ", but a result with one row per subject is an R matrix, which holds " +
      "at most 2147483647 rows.");
}

namespace {

using voskam::index_vec;

// Decides by storage type alone, so a factor, which is stored as integers, passes. Strings, lists
// and NULL do not.
bool is_numeric_type(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// R's own coercion of a numeric value to `target` (REALSXP or LGLSXP); other
// types are refused.
SEXP coerce(SEXP x, SEXPTYPE target) {
  // A value already of the target type comes back as the same object, which lets the argument
  // classes below read R's memory without a copy.
  if (TYPEOF(x) == target) return x;
  // Tested before the coercion because R itself would go further: Rf_coerceVector turns the string
  // "1" into the number 1, whereas here a string is an error.
  if (!is_numeric_type(x)) {
    throw Rcpp::not_compatible(
        "Not compatible with requested type: [type=%s; target=%s].",
        Rf_type2char(TYPEOF(x)), Rf_type2char(target));
  }
  // This may be a fresh R object that nothing protects yet. The callers in this file put the
  // result into an Rcpp::Shield at once, and a new caller has to do the same before R allocates
  // again.
  return Rf_coerceVector(x, target);
}

// Refuses empty input as well as longer vectors: NULL and numeric(0) have extent 0. The scalar
// readers below call it first, so they can read element 0 without another test.
void require_single(SEXP x) {
  const int extent = Rf_length(x);
  if (extent != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                               extent);
  }
}

// Armadillo sizes are 32-bit: a longer R vector cannot be held.
arma::uword arma_length(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  // The largest 32-bit value still fits, so 4294967295 elements are accepted and 4294967296 are
  // not. Without the test the cast below would wrap, and the latter vector would look empty.
  if (static_cast<uint64_t>(n) > 0xFFFFFFFFull) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  return static_cast<arma::uword>(n);
}

// Truncate toward zero to 64 bits and keep the low 32; NaN and magnitudes of
// 2^63 or more give 0. Tested before the cast, which would otherwise be
// undefined behaviour.
unsigned int to_unsigned(double x) {
  // Written as a negated "less than" so that NaN, for which every comparison is false, also takes
  // this exit.
  if (!(std::fabs(x) < 9223372036854775808.0)) return 0;
  const int64_t whole = static_cast<int64_t>(x);
  // Going through uint64_t makes the wrap well defined for negative numbers: 2.9 gives 2, -1 gives
  // 4294967295, and 4294967297 gives 1.
  return static_cast<unsigned int>(static_cast<uint64_t>(whole));
}

// A numeric R value coerced to double, protected while the call runs.
class DoubleArg {
 public:
  explicit DoubleArg(SEXP x) : sexp_(coerce(x, REALSXP)) {}
  // Points at the caller's own R vector when that was already double, so writing through it would
  // change a value the user still holds. For other types it points at the coerced copy.
  double* data() const { return REAL(sexp_); }
  SEXP sexp() const { return sexp_; }

 private:
  // Keeps a freshly coerced vector from R's garbage collector for exactly as long as this object
  // lives. Pointers from data() must not outlive it.
  Rcpp::Shield<SEXP> sexp_;
};

// Views R's memory (no copy of a double matrix).
class MatrixArg {
 public:
  explicit MatrixArg(SEXP x) : r_(x), value_(view(r_)) {}
  const arma::mat& get() const { return value_; }

 private:
  static arma::mat view(const DoubleArg& r) {
    // The test is made on the coerced value. R's coercion keeps the dim attribute, so an integer
    // or logical matrix still counts as a matrix here, while a plain vector is refused.
    if (!Rf_isMatrix(r.sexp())) throw Rcpp::not_a_matrix();
    const int* dim = INTEGER(Rf_getAttrib(r.sexp(), R_DimSymbol));
    // The last two arguments tell Armadillo to use the memory in place and to stay bound to it, so
    // the view cannot be resized or moved to other storage. Both R and Armadillo store matrices by
    // column, hence no transposition.
    return arma::mat(r.data(), static_cast<arma::uword>(dim[0]),
                     static_cast<arma::uword>(dim[1]), false, true);
  }
  // The order of these two members matters: members are initialised in declaration order, and
  // value_ is a view into the memory r_ holds. Swapped, the view would be built from an r_ that
  // does not exist yet.
  DoubleArg r_;
  arma::mat value_;
};

// Views R's memory; the routine only reads it.
class VectorRefArg {
 public:
  explicit VectorRefArg(SEXP x)
      : r_(x), value_(r_.data(), arma_length(r_.sexp()), false, true) {}
  const arma::vec& get() const { return value_; }

 private:
  // Declared before value_ for the same reason as in MatrixArg: the view needs the protected
  // vector first.
  DoubleArg r_;
  arma::vec value_;
};

// A private copy the routine may change.
arma::vec vector_value(SEXP x) {
  const DoubleArg r(x);
  return arma::vec(r.data(), arma_length(r.sexp()));
}

// Goes through double, so the rule of to_unsigned applies to each element: 3.7 becomes 3, and NA
// becomes 0. The result owns its memory.
index_vec index_value(SEXP x) {
  const DoubleArg r(x);
  const arma::uword n = arma_length(r.sexp());
  index_vec out(n);
  const double* in = r.data();
  for (arma::uword i = 0; i < n; ++i) out[i] = to_unsigned(in[i]);
  return out;
}

// Integer indices without NA (what the R layer passes) are read in place:
// for them the rule gives the int's own bits as unsigned, and a copy would
// cost 4 bytes a cell for each index vector. Anything else is converted into
// a private copy; integer NA gives 0, as the coerced NaN would.
class IndexArg {
 public:
  explicit IndexArg(SEXP x) {
    // Only integer storage can be viewed as unsigned without conversion. Logical and double
    // vectors take the last branch.
    if (TYPEOF(x) == INTSXP) {
      const arma::uword n = arma_length(x);
      int* in = INTEGER(x);
      bool has_na = false;
      // The whole vector is scanned before choosing a branch, because a single NA rules out
      // reading in place: its bit pattern would show up as the index 2147483648 instead of 0.
      for (arma::uword i = 0; i < n; ++i) has_na |= in[i] == NA_INTEGER;
      // An empty vector goes to the copying branch, so no view is ever made on the data pointer of
      // a zero-length R vector.
      if (n > 0 && !has_na) {
        // Reading an int through an unsigned pointer is allowed by the language, and -1 appears as
        // 4294967295, the same answer to_unsigned gives for -1.0. Nothing is protected here: x is
        // an argument of the running .Call, which R keeps alive until the call returns.
        value_.reset(
            new index_vec(reinterpret_cast<unsigned int*>(in), n, false, true));
      } else {
        std::unique_ptr<index_vec> copy(new index_vec(n));
        // The elements other than NA are converted by the same modular rule as in the view, so one
        // NA in a vector does not change how its other entries are read.
        for (arma::uword i = 0; i < n; ++i) {
          (*copy)[i] =
              in[i] == NA_INTEGER ? 0u : static_cast<unsigned int>(in[i]);
        }
        value_ = std::move(copy);
      }
    } else {
      // index_value does its own coercion and refuses types that are not numeric, so a character
      // vector ends in an error here rather than in a vector of zeros.
      value_.reset(new index_vec(index_value(x)));
    }
  }
  const index_vec& get() const { return *value_; }

 private:
  // The pointer allows either a view or an owned copy to be chosen at run time. The const element
  // type matters for the view, since a write would land in the caller's R vector.
  std::unique_ptr<const index_vec> value_;
};

// Integer NA is coerced to a double NA, which is a NaN, and so arrives as 0. The temporary
// DoubleArg lives to the end of the full expression, so the number is read before its protection
// ends.
unsigned int unsigned_value(SEXP x) {
  require_single(x);
  return to_unsigned(*DoubleArg(x).data());
}

// No range or NA test: NA, NaN and infinities pass through to the routine as they are.
double double_value(SEXP x) {
  require_single(x);
  return *DoubleArg(x).data();
}

// Numbers follow R's own rule, where 0 is false and other values are true. R stores a logical NA
// as a nonzero int, which is why the comparison below turns it into true.
bool logical_value(SEXP x) {
  require_single(x);
  const Rcpp::Shield<SEXP> r(coerce(x, LGLSXP));
  return LOGICAL(r)[0] != 0;  // NA reads as true
}

// The call of the R function that made the .Call. sys.calls() is evaluated
// through evalq, which gives it a frame to count from; the call before that
// evalq is the caller's. (A bare evaluation of sys.calls() from C sees no
// frames at all and yields NULL.)
bool is_probe(SEXP call) {
  // Recognises the probe built in calling_call by its shape. The type and length tests come first,
  // and && stops at the first failure, so CAR and its relatives are applied only to calls. R keeps
  // one object per symbol name, so comparing pointers compares names.
  return TYPEOF(call) == LANGSXP && Rf_length(call) == 3 &&
         CAR(call) == Rf_install("evalq") && TYPEOF(CADR(call)) == LANGSXP &&
         CAR(CADR(call)) == Rf_install("sys.calls") &&
         CADDR(call) == R_GlobalEnv;
}

// Returns NULL when there is no R call before the probe. The result is no longer protected here,
// so the caller must protect it before the next allocation, as condition_of does.
SEXP calling_call() {
  static SEXP sys_calls_sym = Rf_install("sys.calls");
  static SEXP evalq_sym = Rf_install("evalq");
  SEXP inner = PROTECT(Rf_lang1(sys_calls_sym));
  SEXP probe = PROTECT(Rf_lang3(evalq_sym, inner, R_GlobalEnv));
  // Evaluated in the base environment, so evalq is found there even if the user's workspace
  // defines a function of that name.
  SEXP calls = PROTECT(Rf_eval(probe, R_BaseEnv));
  SEXP caller = R_NilValue;
  // sys.calls() lists the outermost call first, and `caller` trails the cursor by one. With the
  // calls f(), g(), evalq(sys.calls(), <environment>), the loop stores f(), then g(), and stops at
  // the third, leaving g().
  for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur)) {
    if (is_probe(CAR(cur))) break;
    caller = CAR(cur);
  }
  UNPROTECT(3);
  return caller;
}

// A condition with "message", "call" and "cppstack" (always NULL: no native
// stack trace reaches R), classed as the exception's type, "C++Error",
// "error", "condition".
SEXP condition_of(const std::exception& e, bool include_call) {
  // Each new R object is protected before the next is made, since any allocation may run the
  // garbage collector. The finished condition is returned unprotected, and guarded wraps both of
  // its calls in PROTECT.
  SEXP call = PROTECT(include_call ? calling_call() : R_NilValue);
  // typeid on a reference to a polymorphic class gives the type actually thrown, not
  // std::exception. The error of require_matrix_rows therefore arrives as std::length_error, and R
  // code can catch it by that class.
  SEXP classes = PROTECT(get_exception_classes(demangle(typeid(e).name())));
  SEXP condition = make_condition(e.what(), call, R_NilValue, classes);
  UNPROTECT(2);
  return condition;
}

// Runs `routine` inside R's random-number scope and turns every C++ failure
// into an R condition or interrupt once all C++ objects are gone: R's
// longjmp must not skip a destructor.
template <typename Routine>
SEXP guarded(Routine&& routine) {
  // The work is split in two. The handlers only record what happened and build the condition; the
  // switch after them acts on it. Rf_onintr, resumeJump and stop can all leave by longjmp, and
  // doing that inside a handler would skip the cleanup of the caught exception.
  static SEXP stop_sym = Rf_install("stop");
  enum { ok, interrupted, failed, jumped } outcome = ok;
  SEXP condition = R_NilValue;
  int protected_count = 0;
  // Lives outside the try block so that the result stays protected while rng_scope is destroyed,
  // which writes the random-number state back to R and may allocate.
  Rcpp::RObject result;
  try {
    // Loads R's random-number state on entry and stores it on every way out of the block,
    // including a throw.
    Rcpp::RNGScope rng_scope;
    result = routine();
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = interrupted;
  } catch (Rcpp::LongjumpException& e) {
    // An R error or other jump raised in R code that Rcpp was evaluating. The token identifies the
    // jump, and passing it on lets R continue to the original target with the original condition,
    // instead of making a new error.
    outcome = jumped;
    condition = e.token;
  } catch (Rcpp::exception& e) {
    outcome = failed;
    condition = PROTECT(condition_of(e, e.include_call()));
    ++protected_count;
  } catch (std::exception& e) {
    outcome = failed;
    condition = PROTECT(condition_of(e, true));
    ++protected_count;
  } catch (...) {
    outcome = failed;
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++protected_count;
  }
  switch (outcome) {
    case interrupted:
      Rf_onintr();
      break;
    case jumped:
      Rcpp::internal::resumeJump(condition);
      break;
    case failed: {
      // stop() given a condition object signals that object itself, so its classes, message and
      // call are kept. It does not return here, and R resets the protection stack as it jumps, so
      // the UNPROTECT below serves only the paths that come back.
      SEXP call = PROTECT(Rf_lang2(stop_sym, condition));
      ++protected_count;
      Rf_eval(call, R_BaseEnv);
      break;
    }
    case ok:
      break;
  }
  UNPROTECT(protected_count);
  return result;
}

// The segments' arguments, converted once for a routine.
struct SegmentArgs {
  // Members are initialised in declaration order, which matches this list, so the first bad
  // argument in the order Z, start, end, panel, count, grid is the one reported.
  SegmentArgs(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel, SEXP panel_count,
              SEXP n_grid)
      : z(Z), start(seg_start), end(seg_end), panel(seg_panel), count(panel_count),
        grid(unsigned_value(n_grid)) {}
  // Filled by position. start, end and panel have the same type, so a swap among them would
  // compile without complaint. The object must stay alive while its data is in use, because its
  // members protect and view R's memory; the wrappers therefore keep it as a local through the
  // whole call.
  voskam::SegmentData data() const {
    return voskam::SegmentData{z.get(), start.get(), end.get(), panel.get(), count.get(), grid};
  }
  const MatrixArg z;
  const IndexArg start, end, panel;
  const VectorRefArg count;
  const unsigned int grid;
};

}  // namespace

extern "C" {

// The pattern of all wrappers below: convert each argument into a local inside the lambda, then
// call the routine. Because the conversions run inside guarded, a bad argument becomes an R error,
// and the locals are destroyed before R sees it.
SEXP _voskam_em_fit_cpp(SEXP X, SEXP cell_subject, SEXP cell_grid,
                        SEXP cell_panel, SEXP panel_count, SEXP panel_subject,
                        SEXP n_subjects, SEXP n_grid, SEXP beta_start,
                        SEXP lambda_start, SEXP max_iter, SEXP tol,
                        SEXP accelerate) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg subject(cell_subject);
    const IndexArg grid(cell_grid);
    const IndexArg panel(cell_panel);
    const VectorRefArg count(panel_count);
    const IndexArg psubject(panel_subject);
    const unsigned int n_subj = unsigned_value(n_subjects);
    const unsigned int n_gr = unsigned_value(n_grid);
    // The starting values are private copies and are moved into the routine below, so it can
    // iterate on them without touching the R vectors.
    arma::vec beta = vector_value(beta_start);
    arma::vec lambda = vector_value(lambda_start);
    const unsigned int iter = unsigned_value(max_iter);
    const double tolerance = double_value(tol);
    const bool accel = logical_value(accelerate);
    return em_fit_cpp(x.get(), subject.get(), grid.get(), panel.get(),
                      count.get(), psubject.get(), n_subj, n_gr,
                      std::move(beta), std::move(lambda), iter, tolerance,
                      accel);
  });
}

SEXP _voskam_covariance_cpp(SEXP X, SEXP cell_subject, SEXP cell_grid,
                            SEXP cell_panel, SEXP panel_count,
                            SEXP panel_subject, SEXP n_subjects, SEXP n_grid,
                            SEXP beta, SEXP lambda) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg subject(cell_subject);
    const IndexArg grid(cell_grid);
    const IndexArg panel(cell_panel);
    const VectorRefArg count(panel_count);
    const IndexArg psubject(panel_subject);
    // Read in place, unlike the starting values of the fit, since these are only evaluated at and
    // not updated.
    const VectorRefArg b(beta);
    const VectorRefArg l(lambda);
    const unsigned int n_subj = unsigned_value(n_subjects);
    const unsigned int n_gr = unsigned_value(n_grid);
    return covariance_cpp(x.get(), subject.get(), grid.get(), panel.get(),
                          count.get(), psubject.get(), n_subj, n_gr, b.get(),
                          l.get());
  });
}

SEXP _voskam_profile_gradient_cpp(SEXP X, SEXP cell_subject, SEXP cell_grid,
                                  SEXP cell_panel, SEXP panel_count,
                                  SEXP panel_subject, SEXP n_subjects,
                                  SEXP n_grid, SEXP beta, SEXP lambda, SEXP h,
                                  SEXP max_iter, SEXP tol) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg subject(cell_subject);
    const IndexArg grid(cell_grid);
    const IndexArg panel(cell_panel);
    const VectorRefArg count(panel_count);
    const IndexArg psubject(panel_subject);
    const VectorRefArg b(beta);
    const VectorRefArg l(lambda);
    const unsigned int n_subj = unsigned_value(n_subjects);
    const unsigned int n_gr = unsigned_value(n_grid);
    const double step = double_value(h);
    const unsigned int iter = unsigned_value(max_iter);
    const double tolerance = double_value(tol);
    return profile_gradient_cpp(x.get(), subject.get(), grid.get(), panel.get(),
                                count.get(), psubject.get(), n_subj, n_gr,
                                b.get(), l.get(), step, iter, tolerance);
  });
}

SEXP _voskam_mean_fit_cpp(SEXP X, SEXP cell_subject, SEXP cell_grid,
                          SEXP cell_count, SEXP n_subjects, SEXP n_grid,
                          SEXP beta_start, SEXP max_iter, SEXP tol) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg subject(cell_subject);
    const IndexArg grid(cell_grid);
    const VectorRefArg count(cell_count);
    const unsigned int n_subj = unsigned_value(n_subjects);
    const unsigned int n_gr = unsigned_value(n_grid);
    // Only beta is copied; this fit takes no baseline start.
    arma::vec beta = vector_value(beta_start);
    const unsigned int iter = unsigned_value(max_iter);
    const double tolerance = double_value(tol);
    return mean_fit_cpp(x.get(), subject.get(), grid.get(), count.get(), n_subj,
                        n_gr, std::move(beta), iter, tolerance);
  });
}

SEXP _voskam_isotonic_blocks_cpp(SEXP total, SEXP weight) {
  return guarded([&] {
    const VectorRefArg t(total);
    const VectorRefArg w(weight);
    return isotonic_blocks_cpp(t.get(), w.get());
  });
}

SEXP _voskam_pseudo_profile_cpp(SEXP X, SEXP cell_grid, SEXP cell_count,
                                SEXP n_grid, SEXP beta) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg grid(cell_grid);
    const VectorRefArg count(cell_count);
    const unsigned int n_gr = unsigned_value(n_grid);
    const VectorRefArg b(beta);
    return pseudo_profile_cpp(x.get(), grid.get(), count.get(), n_gr, b.get());
  });
}

SEXP _voskam_pseudo_fit_cpp(SEXP X, SEXP cell_subject, SEXP cell_grid, SEXP cell_count,
                            SEXP n_subjects, SEXP n_grid, SEXP beta, SEXP max_iter, SEXP tol,
                            SEXP iterations, SEXP converged, SEXP criterion, SEXP trail,
                            SEXP spread) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg subject(cell_subject);
    const IndexArg grid(cell_grid);
    const VectorRefArg count(cell_count);
    const unsigned int n_subj = unsigned_value(n_subjects);
    const unsigned int n_gr = unsigned_value(n_grid);
    const VectorRefArg b(beta);
    voskam::PseudoSettings settings;
    settings.max_iter = unsigned_value(max_iter);
    settings.tol = double_value(tol);
    // Read as a double although it is a count, so NA or a fraction reaches the routine unchanged.
    // max_iter above goes through to_unsigned instead, where NA would become 0.
    const double done = double_value(iterations);
    const bool conv = logical_value(converged);
    const double crit = double_value(criterion);
    const MatrixArg t(trail);
    const VectorRefArg sp(spread);
    return pseudo_fit_cpp(x.get(), subject.get(), grid.get(), count.get(), n_subj, n_gr, b.get(),
                          settings, done, conv, crit, t.get(), sp.get());
  });
}

SEXP _voskam_segment_point_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                               SEXP panel_count, SEXP n_grid, SEXP beta, SEXP support,
                               SEXP level) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const IndexArg sup(support);
    const VectorRefArg l(level);
    return segment_point_cpp(s.data(), b.get(), sup.get(), l.get());
  });
}

SEXP _voskam_segment_certificate_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                     SEXP panel_count, SEXP n_grid, SEXP beta, SEXP support,
                                     SEXP level, SEXP loglik_tol) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const IndexArg sup(support);
    const VectorRefArg l(level);
    const double tol = double_value(loglik_tol);
    return segment_certificate_cpp(s.data(), b.get(), sup.get(), l.get(), tol);
  });
}

SEXP _voskam_support_newton_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                SEXP panel_count, SEXP n_grid, SEXP beta, SEXP support,
                                SEXP level, SEXP free, SEXP watch, SEXP max_iter, SEXP tol,
                                SEXP loglik_tol, SEXP certificate_loglik_tol,
                                SEXP round_seconds, SEXP counts, SEXP trail, SEXP spread) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const IndexArg sup(support);
    const VectorRefArg l(level);
    // Fields not assigned here keep whatever NewtonSettings starts with. The two scalar kinds
    // differ on NA: max_iter becomes 0, while the tolerances and round_seconds stay NaN.
    voskam::NewtonSettings settings;
    settings.free = logical_value(free);
    settings.watch = logical_value(watch);
    settings.max_iter = unsigned_value(max_iter);
    settings.tol = double_value(tol);
    settings.loglik_tol = double_value(loglik_tol);
    settings.certificate_loglik_tol = double_value(certificate_loglik_tol);
    settings.round_seconds = double_value(round_seconds);
    const VectorRefArg c(counts);
    const MatrixArg t(trail);
    const VectorRefArg sp(spread);
    return support_newton_cpp(s.data(), b.get(), sup.get(), l.get(), settings, c.get(), t.get(),
                              sp.get());
  });
}

SEXP _voskam_support_pieces_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                SEXP panel_count, SEXP n_grid, SEXP beta, SEXP support,
                                SEXP level, SEXP panel_subject) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const IndexArg sup(support);
    const VectorRefArg l(level);
    const IndexArg subject(panel_subject);
    return support_pieces_cpp(s.data(), b.get(), sup.get(), l.get(), subject.get());
  });
}

SEXP _voskam_segment_derivatives_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                     SEXP panel_count, SEXP n_grid, SEXP beta, SEXP support,
                                     SEXP level, SEXP observed) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const IndexArg sup(support);
    const VectorRefArg l(level);
    const bool obs = logical_value(observed);
    return segment_derivatives_cpp(s.data(), b.get(), sup.get(), l.get(), obs);
  });
}

SEXP _voskam_fitted_support_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                SEXP panel_count, SEXP n_grid, SEXP beta, SEXP lambda) {
  // Takes the baseline as a lambda vector rather than as the support and level pair that most
  // segment wrappers pass.
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const VectorRefArg l(lambda);
    return fitted_support_cpp(s.data(), b.get(), l.get());
  });
}

SEXP _voskam_segment_covariance_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                    SEXP panel_count, SEXP n_grid, SEXP beta, SEXP lambda,
                                    SEXP panel_subject, SEXP n_subjects) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const VectorRefArg l(lambda);
    const IndexArg subject(panel_subject);
    const unsigned int n = unsigned_value(n_subjects);
    return segment_covariance_cpp(s.data(), b.get(), l.get(), subject.get(), n);
  });
}

SEXP _voskam_profile_scores_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                SEXP panel_count, SEXP n_grid, SEXP beta, SEXP support,
                                SEXP level, SEXP h, SEXP max_iter, SEXP tol, SEXP loglik_tol,
                                SEXP certificate_loglik_tol, SEXP panel_subject,
                                SEXP n_subjects) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const IndexArg sup(support);
    const VectorRefArg l(level);
    const double step = double_value(h);
    voskam::NewtonSettings settings;
    // Fixed here rather than taken from R. watch and round_seconds, which the support_newton
    // wrapper does set, are left at their initial values.
    settings.free = false;
    settings.max_iter = unsigned_value(max_iter);
    settings.tol = double_value(tol);
    settings.loglik_tol = double_value(loglik_tol);
    settings.certificate_loglik_tol = double_value(certificate_loglik_tol);
    const IndexArg subject(panel_subject);
    const unsigned int n = unsigned_value(n_subjects);
    return profile_scores_cpp(s.data(), b.get(), sup.get(), l.get(), step, settings,
                              subject.get(), n);
  });
}

SEXP _voskam_score_products_cpp(SEXP Z, SEXP seg_start, SEXP seg_end, SEXP seg_panel,
                                SEXP panel_count, SEXP n_grid, SEXP beta, SEXP support,
                                SEXP level, SEXP panel_subject, SEXP n_subjects) {
  return guarded([&] {
    const SegmentArgs s(Z, seg_start, seg_end, seg_panel, panel_count, n_grid);
    const VectorRefArg b(beta);
    const IndexArg sup(support);
    const VectorRefArg l(level);
    const IndexArg subject(panel_subject);
    const unsigned int n = unsigned_value(n_subjects);
    return score_products_cpp(s.data(), b.get(), sup.get(), l.get(), subject.get(), n);
  });
}

SEXP _voskam_leverage_sandwich_cpp(SEXP Dt, SEXP K_Dt, SEXP K_e, SEXP Q, SEXP floor,
                                   SEXP subject, SEXP n_subjects) {
  return guarded([&] {
    const MatrixArg d(Dt);
    const MatrixArg kd(K_Dt);
    const VectorRefArg ke(K_e);
    const MatrixArg q(Q);
    const VectorRefArg fl(floor);
    const IndexArg sub(subject);
    const unsigned int n = unsigned_value(n_subjects);
    return leverage_sandwich_cpp(d.get(), kd.get(), ke.get(), q.get(), fl.get(), sub.get(), n);
  });
}

SEXP _voskam_grouped_pieces_cpp(SEXP X, SEXP subject, SEXP group, SEXP y, SEXP mu,
                                SEXP n_groups) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg sub(subject);
    const IndexArg grp(group);
    const VectorRefArg yy(y);
    const VectorRefArg m(mu);
    const unsigned int n = unsigned_value(n_groups);
    return grouped_pieces_cpp(x.get(), sub.get(), grp.get(), yy.get(), m.get(), n);
  });
}

SEXP _voskam_covariate_summary_cpp(SEXP X, SEXP rows, SEXP value, SEXP subject) {
  return guarded([&] {
    const MatrixArg x(X);
    const IndexArg r(rows);
    const VectorRefArg v(value);
    const IndexArg s(subject);
    return covariate_summary_cpp(x.get(), r.get(), v.get(), s.get());
  });
}

SEXP _voskam_shape_fit_cpp(SEXP left, SEXP right, SEXP count, SEXP subject, SEXP n_subjects,
                           SEXP knots, SEXP Z, SEXP eta_start, SEXP max_iter, SEXP tol) {
  return guarded([&] {
    const VectorRefArg l(left);
    const VectorRefArg r(right);
    const VectorRefArg c(count);
    const IndexArg s(subject);
    const unsigned int n = unsigned_value(n_subjects);
    const VectorRefArg k(knots);
    const MatrixArg z(Z);
    // A private copy, moved into the routine like the other starting values.
    arma::vec eta = vector_value(eta_start);
    const unsigned int iter = unsigned_value(max_iter);
    const double tolerance = double_value(tol);
    return shape_fit_cpp(l.get(), r.get(), c.get(), s.get(), n, k.get(), z.get(), std::move(eta),
                         iter, tolerance);
  });
}

// The number in each row must equal the count of SEXP parameters of its wrapper, for example 13
// for the EM fit. The cast to DL_FUNC hides the signature from the compiler, so a change of
// parameters has to be made here by hand; R checks the number of arguments passed to .Call against
// this table. The row of NULLs ends the table, and R reads on until it finds it.
static const R_CallMethodDef call_methods[] = {
    {"_voskam_em_fit_cpp", (DL_FUNC)&_voskam_em_fit_cpp, 13},
    {"_voskam_covariance_cpp", (DL_FUNC)&_voskam_covariance_cpp, 10},
    {"_voskam_profile_gradient_cpp", (DL_FUNC)&_voskam_profile_gradient_cpp,
     13},
    {"_voskam_mean_fit_cpp", (DL_FUNC)&_voskam_mean_fit_cpp, 9},
    {"_voskam_isotonic_blocks_cpp", (DL_FUNC)&_voskam_isotonic_blocks_cpp, 2},
    {"_voskam_pseudo_profile_cpp", (DL_FUNC)&_voskam_pseudo_profile_cpp, 5},
    {"_voskam_pseudo_fit_cpp", (DL_FUNC)&_voskam_pseudo_fit_cpp, 14},
    {"_voskam_segment_point_cpp", (DL_FUNC)&_voskam_segment_point_cpp, 9},
    {"_voskam_segment_certificate_cpp", (DL_FUNC)&_voskam_segment_certificate_cpp, 10},
    {"_voskam_support_newton_cpp", (DL_FUNC)&_voskam_support_newton_cpp, 19},
    {"_voskam_support_pieces_cpp", (DL_FUNC)&_voskam_support_pieces_cpp, 10},
    {"_voskam_segment_derivatives_cpp", (DL_FUNC)&_voskam_segment_derivatives_cpp, 10},
    {"_voskam_fitted_support_cpp", (DL_FUNC)&_voskam_fitted_support_cpp, 8},
    {"_voskam_segment_covariance_cpp", (DL_FUNC)&_voskam_segment_covariance_cpp, 10},
    {"_voskam_profile_scores_cpp", (DL_FUNC)&_voskam_profile_scores_cpp, 16},
    {"_voskam_score_products_cpp", (DL_FUNC)&_voskam_score_products_cpp, 11},
    {"_voskam_leverage_sandwich_cpp", (DL_FUNC)&_voskam_leverage_sandwich_cpp, 7},
    {"_voskam_grouped_pieces_cpp", (DL_FUNC)&_voskam_grouped_pieces_cpp, 6},
    {"_voskam_covariate_summary_cpp", (DL_FUNC)&_voskam_covariate_summary_cpp, 4},
    {"_voskam_shape_fit_cpp", (DL_FUNC)&_voskam_shape_fit_cpp, 10},
    {NULL, NULL, 0}};

// R calls this when it loads the library and finds it by name, R_init_ followed by the package
// name, so the two must change together.
void R_init_voskam(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // Turns off lookup by exported symbol, so a new wrapper cannot be reached from R until it has a
  // row in call_methods.
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
