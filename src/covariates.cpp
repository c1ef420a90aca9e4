// What the checks before a fit ask of the covariates, in one pass over the
// visits: which covariates are indicators and where the events lie, and
// which change within a subject.
#include "voskam.h"

namespace voskam {

CovariateSummary covariate_summary(const arma::mat& X, const index_vec& rows,
                                   const arma::vec& value, const index_vec& subject) {
  const arma::uword p = X.n_rows;
  CovariateSummary out;
  out.binary.ones(p);
  out.varying.zeros(p);
  out.on.zeros(p);
  out.off.zeros(p);
  for (arma::uword i = 0; i < rows.n_elem; ++i) {
    const arma::uword j = rows(i);
    const double* x = X.colptr(j);
    const bool same_subject = i > 0 && subject(j) == subject(rows(i - 1));
    const double* before = same_subject ? X.colptr(rows(i - 1)) : nullptr;
    for (arma::uword k = 0; k < p; ++k) {
      if (x[k] == 1) {
        out.on(k) += value(j);
      } else if (x[k] == 0) {
        out.off(k) += value(j);
      } else {
        out.binary(k) = 0;
      }
      if (before && x[k] != before[k]) out.varying(k) = 1;
    }
  }
  return out;
}

}  // namespace voskam
