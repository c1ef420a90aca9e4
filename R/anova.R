#' Tests of the terms of a voskam fit, and of nested fits
#'
#' With one fit, `anova()` gives a Wald chi-square test of each term of the
#' formula: that all its coefficients are 0, with the fit's variance (the one
#' `vcov()` gives). A factor with k levels is one test on its k - 1
#' coefficients.
#'
#' With two fits to the same visits, one nested in the other, it tests the
#' coefficients the larger model adds. By default (`test = "Wald"`) that is
#' the Wald test of the added coefficients \eqn{b}{b} with their variance
#' \eqn{V}{V} in the larger fit, \eqn{b^\top V^{-1} b}{b' V^-1 b}, chi-square
#' with as many degrees of freedom as coefficients added. The variance is
#' the one the larger fit was made with (the sandwich by default, or the
#' profile or bootstrap variance), which stays valid when counts vary more
#' than Poisson counts would, as counts of events usually do when subjects
#' differ beyond their covariates; it works for every method. The smaller
#' fit enters only to say which coefficients are added.
#'
#' `test = "LR"` gives the likelihood-ratio test of two likelihood fits
#' (`method = "mle"`). It assumes that the counts are Poisson: with counts
#' that vary more than that it rejects a true smaller model far too often
#' (in simulations with a gamma frailty of variance 1, in most data sets),
#' so use it only where the counts are known to be Poisson. The
#' log-likelihood of a fit ([logLik()]) counts as its degrees of freedom the
#' coefficients only. The baseline increments, one per distinct visit time,
#' are estimated too, but two fits to the same visits have the same grid and
#' so the same increments to estimate: they cancel in the difference of the
#' log-likelihoods, and twice that difference is asymptotically chi-square
#' with the difference in the number of coefficients as its degrees of
#' freedom when the smaller model holds and the counts are Poisson.
#'
#' More than two fits are taken as a sequence, smallest first, each nested
#' in the next: each row tests what its model adds to the one before (the
#' Wald test with the variance of that row's model). The fits are ordered
#' by their number of coefficients, whatever the order they are given in.
#'
#' Fits are nested when every coefficient of the smaller is a coefficient
#' of the larger with the same name and the same covariate values; the
#' coefficients the larger adds are those of the names the smaller lacks.
#' Models that differ only in how a covariate is coded (`~ x` against
#' `~ factor(x)`, or a factor under other contrasts) are nested in fact but
#' not by name, and `anova()` calls them not nested: code the smaller model
#' as a part of the larger one. The fits must be made by one method and to
#' the same visits: the same subjects, grid and counts (for `"mle"`) or
#' running totals (for `"pseudo"` and `"mean"`). Fits to different visits
#' (a covariate missing in some visits of the larger model, say) are not
#' comparable, and `anova()` refuses them.
#'
#' A test uses the estimates of its fits as they are; if a fit it uses did
#' not converge, `anova()` warns, naming that fit, since its test may then
#' be wrong.
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param ... More fits made by [voskam()], to which `object` is compared.
#' @param test `"Wald"` (the default) or `"LR"`, the likelihood-ratio test of
#'   two or more `method = "mle"` fits, which assumes Poisson counts.
#' @return An object of class `"anova"` (a data frame) with columns `Df`,
#'   `Chisq` and `Pr(>Chisq)`: one row per term, named by its label, or, for
#'   two or more fits, a row per fit (`Model 1`, `Model 2`, ..., smallest
#'   first), each after the first with the test of what it adds. The heading
#'   names the test, the variance and the models' formulas.
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' anova(fit)
#' smaller <- voskam(Panel(time, count) ~ log(base) + log(age),
#'                   data = epilepsy_panel, id = id)
#' # The Wald test of the treatment coefficient, sandwich variance.
#' anova(smaller, fit)
#' # The likelihood-ratio test takes the counts as Poisson; seizure counts
#' # vary far more than that, so its p-value is not to be trusted here.
#' anova(smaller, fit, test = "LR")
#' @export
anova.voskam <- function(object, ..., test = c("Wald", "LR")) {
  test <- match.arg(test)
  fits <- c(list(object), list(...))
  not_fit <- which(!vapply(fits, inherits, logical(1), "voskam"))
  if (length(not_fit)) {
    named <- names(fits)[not_fit[1L]]
    stop(sprintf("anova() compares voskam fits, but argument %d%s is not one.", not_fit[1L],
                 if (is.null(named) || !nzchar(named)) "" else sprintf(" (`%s`)", named)),
         call. = FALSE)
  }
  fits <- lapply(fits, current_fit)
  object <- fits[[1L]]
  if (length(fits) == 1L) {
    if (test == "LR") {
      stop("`test = \"LR\"` compares two fits, one nested in the other; anova() of one ",
           "fit gives a Wald test of each term (`test = \"Wald\"`).", call. = FALSE)
    }
    warn_unconverged(fits, 1L, "its tests")
    return(wald_terms(object))
  }
  compare_fits(fits, test)
}

wald_terms <- function(object) {
  if (!length(object$coefficients)) {
    stop("The fit has no terms to test: the baseline alone was fitted.", call. = FALSE)
  }
  require_variance(object, "Wald tests")
  labels <- attr(object$terms, "term.labels")
  assign <- object$assign
  b <- object$coefficients
  v <- object$var
  rows <- lapply(seq_along(labels), function(k) {
    idx <- which(assign == k)
    vk <- v[idx, idx, drop = FALSE]
    chisq <- if (length(idx) && all(is.finite(vk))) {
      tryCatch(drop(crossprod(b[idx], solve(vk, b[idx]))), error = function(e) NA_real_)
    } else NA_real_
    c(Df = length(idx), Chisq = chisq)
  })
  table <- as.data.frame(do.call(rbind, rows))
  table[["Pr(>Chisq)"]] <- stats::pchisq(table$Chisq, table$Df, lower.tail = FALSE)
  rownames(table) <- labels
  structure(table, class = c("anova", "data.frame"),
            heading = sprintf("Wald tests of the terms (%s variance)\n", object$variance))
}

# Nested fits, smallest first: each row tests what its model adds to the one
# before it.
compare_fits <- function(fits, test) {
  size <- vapply(fits, function(f) length(f$coefficients), integer(1))
  fits <- fits[order(size)]
  k <- length(fits)
  formulas <- vapply(fits, function(f) deparse1(f$formula), "")
  methods <- vapply(fits, function(f) f$method, "")
  if (length(unique(methods)) > 1L) {
    stop(sprintf("The fits are made by different methods (%s); anova() compares fits of one method.",
                 paste(unique(methods), collapse = ", ")), call. = FALSE)
  }
  if (test == "LR" && !estimator(methods[1L])$has_likelihood) {
    stop(sprintf(paste0(
      "`test = \"LR\"` needs likelihood fits (method = \"mle\"), and these were made with ",
      "method = \"%s\"; the default Wald test works for every method."), methods[1L]),
      call. = FALSE)
  }
  added <- lapply(2:k, function(i) nested_in(fits[[i - 1L]], fits[[i]], i - 1L, i))
  # The Wald test uses the larger fit of each pair only; the
  # likelihood-ratio test uses both.
  warn_unconverged(fits, if (test == "LR") seq_len(k) else 2:k, "the test that uses it")
  stats <- if (test == "LR") {
    vapply(2:k, function(i) 2 * (fits[[i]]$loglik - fits[[i - 1L]]$loglik), numeric(1))
  } else {
    vapply(2:k, function(i) added_wald(fits[[i]], added[[i - 1L]], i), numeric(1))
  }
  df <- lengths(added)
  table <- data.frame(Df = c(NA, df), Chisq = c(NA, stats),
                      `Pr(>Chisq)` = c(NA, stats::pchisq(stats, df, lower.tail = FALSE)),
                      check.names = FALSE, row.names = paste("Model", seq_len(k)))
  title <- if (test == "LR") {
    paste0("Likelihood-ratio test, which assumes Poisson counts\n",
           "(it rejects too often where counts vary more than Poisson counts)\n")
  } else {
    variances <- paste(unique(vapply(fits[-1L], function(f) f$variance, "")), collapse = " or ")
    if (k == 2L) {
      sprintf("Wald test of the added coefficients (%s variance of Model 2)\n", variances)
    } else {
      sprintf(paste0("Wald tests of the coefficients each model adds to the one before ",
                     "(%s variance of the model that adds them)\n"), variances)
    }
  }
  heading <- c(title, paste0("Model ", seq_len(k), ": ", formulas, collapse = "\n"))
  structure(table, class = c("anova", "data.frame"), heading = heading)
}

# The names of the coefficients `large` adds to `small`, after checking that
# `small` is nested in `large` and fitted to the same visits.
nested_in <- function(small, large, i, j) {
  b_small <- names(small$coefficients)
  b_large <- names(large$coefficients)
  if (length(b_small) == length(b_large)) {
    if (setequal(b_small, b_large)) {
      stop(sprintf(paste0(
        "Model %d and Model %d have the same coefficients, so there is nothing to test: ",
        "anova() compares a model with a larger one that adds coefficients to it."), i, j),
        call. = FALSE)
    }
    stop(sprintf(paste0(
      "Model %d and Model %d are the same size (%d coefficients) but not the same model, ",
      "so neither is nested in the other."), i, j, length(b_small)), call. = FALSE)
  }
  missing <- setdiff(b_small, b_large)
  if (length(missing)) {
    stop(sprintf(paste0(
      "The fits are not nested: %s of Model %d (%s) %s not in Model %d (%s). ",
      "anova() matches coefficients by name; see ?anova.voskam."),
      paste0("`", missing, "`", collapse = ", "), i, deparse1(small$formula),
      if (length(missing) == 1L) "is" else "are", j, deparse1(large$formula)),
      call. = FALSE)
  }
  if (!same_visits(small, large)) {
    stop(sprintf(paste0(
      "Model %d and Model %d are not fitted to the same visits (the same subjects, ",
      "times and %s), so they cannot be compared."), i, j,
      if (small$visits$on_totals) "running totals" else "counts"), call. = FALSE)
  }
  differ <- b_small[!vapply(b_small, function(b) same_covariate(small$visits, large$visits, b),
                            logical(1))]
  if (length(differ)) {
    stop(sprintf(paste0(
      "The fits are not nested: %s the same name in Model %d and Model %d but ",
      "different covariate values."), quote_names(differ, "has", "have"), i, j), call. = FALSE)
  }
  setdiff(b_large, b_small)
}

# The Wald statistic of the coefficients `added` with their variance in
# `fit`, Model `j`.
added_wald <- function(fit, added, j) {
  if (identical(fit$variance, "none")) {
    stop(sprintf(paste0(
      "The Wald test needs the variance of Model %d, which was fitted with ",
      "variance = \"none\": refit it with a variance, or use `test = \"LR\"` ",
      "(method = \"mle\" only), which assumes Poisson counts."), j), call. = FALSE)
  }
  v <- stats::vcov(fit)[added, added, drop = FALSE]
  if (!all(is.finite(v))) {
    stop(sprintf("The Wald test needs the variance of Model %d, which is not available for this fit.",
                 j), call. = FALSE)
  }
  b <- fit$coefficients[added]
  chisq <- tryCatch(drop(crossprod(b, solve(v, b))), error = function(e) NULL)
  if (is.null(chisq)) {
    stop(sprintf(paste0("The variance of %s in Model %d is singular, so the Wald test ",
                        "cannot be made."), paste0("`", added, "`", collapse = ", "), j),
         call. = FALSE)
  }
  chisq
}

warn_unconverged <- function(fits, which, what) {
  bad <- which[!vapply(fits[which], function(f) isTRUE(f$converged), logical(1))]
  if (!length(bad)) return(invisible())
  if (length(fits) == 1L) {
    warning(sprintf("The fit did not converge, so %s may be wrong.", what), call. = FALSE)
  } else {
    warning(sprintf("%s did not converge, so %s may be wrong.",
                    paste("Model", bad, collapse = " and "),
                    if (length(bad) == 1L) what else "the tests that use them"),
            call. = FALSE)
  }
}

# Two fits by one method are to the same visits when what they fit is the
# same: for the likelihood the panel intervals (subjects, grid positions of
# their ends, counts); for the running totals the subjects, grid positions
# and totals of the visits used.
same_visits <- function(a, b) {
  va <- a$visits
  vb <- b$visits
  ua <- va$used
  ub <- vb$used
  if (!identical(va$grid, vb$grid) || !identical(va$subject[ua], vb$subject[ub]) ||
      !identical(va$pos[ua], vb$pos[ub])) {
    return(FALSE)
  }
  if (!va$on_totals) {
    identical(va$panel_count, vb$panel_count) && identical(va$panel_subject, vb$panel_subject) &&
      identical(va$prev_pos[ua], vb$prev_pos[ub]) && identical(va$panel[ua], vb$panel[ub])
  } else {
    identical(va$total[ua], vb$total[ub])
  }
}

# Whether coefficient `name` has the same covariate values at the visits
# fitted in both fits (called once they are known to be the same visits).
same_covariate <- function(va, vb, name) {
  identical(unname(va$x[name, va$used]), unname(vb$x[name, vb$used]))
}

#' Drop each term of a voskam fit in turn
#'
#' The tests of single term deletions, as [stats::drop1()] gives them for
#' other models. By default (`test = "Wald"`) each is the Wald test of the
#' term's coefficients with the fit's variance, the row [anova.voskam()]
#' gives for it, with nothing refitted; `test = "LR"` refits the model
#' without the term and gives the likelihood-ratio test of the two
#' likelihood fits, which assumes Poisson counts (see [anova.voskam()]).
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param scope The terms to drop, as a character vector of term labels or
#'   a formula; by default every term that no other term contains (a main
#'   effect stays while its interaction is in the model).
#' @param test `"Wald"` (the default) or `"LR"`.
#' @param ... Unused; anything given here is an error.
#' @return An object of class `"anova"` with a row per term dropped and
#'   columns `Df`, `Chisq` and `Pr(>Chisq)`.
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' drop1(fit)
#' @export
drop1.voskam <- function(object, scope, test = c("Wald", "LR"), ...) {
  no_dots(...)
  object <- current_fit(object)
  test <- match.arg(test)
  labels <- attr(object$terms, "term.labels")
  scope <- if (missing(scope)) {
    stats::drop.scope(object$terms)
  } else if (inherits(scope, "formula")) {
    attr(stats::terms(scope), "term.labels")
  } else if (is.character(scope)) {
    scope
  } else {
    stop("`scope` must be term labels or a formula.", call. = FALSE)
  }
  unknown <- setdiff(scope, labels)
  if (length(unknown)) {
    stop(sprintf("`scope` names %s, which %s no term of the fit.",
                 paste0("`", unknown, "`", collapse = ", "),
                 if (length(unknown) == 1L) "is" else "are"), call. = FALSE)
  }
  if (!length(scope)) stop("There is no term to drop.", call. = FALSE)
  if (test == "Wald") {
    table <- anova(object)[scope, , drop = FALSE]
    attr(table, "heading") <- sprintf("Single term deletions: Wald tests (%s variance)\n",
                                      object$variance)
    return(table)
  }
  if (!estimator(object$method)$has_likelihood) {
    stop(sprintf(paste0("`test = \"LR\"` needs a likelihood fit (method = \"mle\"), and this ",
                        "was made with method = \"%s\"; the default Wald test works for it."),
                 object$method), call. = FALSE)
  }
  rows <- lapply(scope, function(term) {
    # Refitted where the model's formula was made, where its data are; the
    # fit's own warnings (missing values, say) were given when it was made,
    # and anova() says whether the refit converged.
    call <- stats::update(object, stats::as.formula(paste(". ~ . -", term)),
                          variance = "none", evaluate = FALSE)
    smaller <- suppressWarnings(eval(call, environment(object$formula)))
    if (!same_visits(smaller, object)) {
      stop(sprintf(paste0(
        "`test = \"LR\"` compares the fit with the fit without each term on the same ",
        "visits, but without `%s` the fit uses visits this one left out (their covariates ",
        "are missing). Give those visits' counts as NA, so that both fits leave their ",
        "intervals out, or use the Wald test (the default)."), term), call. = FALSE)
    }
    a <- anova(smaller, object, test = "LR")
    a[2L, c("Df", "Chisq", "Pr(>Chisq)")]
  })
  table <- do.call(rbind, rows)
  rownames(table) <- scope
  structure(table, class = c("anova", "data.frame"),
            heading = "Single term deletions: likelihood-ratio tests (Poisson counts)\n")
}
