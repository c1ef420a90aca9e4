#' Tests of the terms of a voskam fit
#'
#' With one fit, `anova()` gives a Wald chi-square test of each term of the
#' formula: that all its coefficients are 0, with the fit's variance (the one
#' `vcov()` gives). A factor with k levels is one test on its k - 1
#' coefficients. With two likelihood fits (`method = "mle"`) to the same
#' visits, one nested in the other, it gives the likelihood-ratio test.
#'
#' The log-likelihood of a fit ([logLik()]) counts as its degrees of freedom
#' the coefficients only. The baseline increments, one per distinct visit
#' time, are estimated too, but two fits to the same visits have the same
#' grid and so the same increments to estimate: they cancel in the
#' difference of the log-likelihoods, and twice that difference is
#' asymptotically chi-square with the difference in the number of
#' coefficients as its degrees of freedom when the smaller model holds.
#' Fits to different visits (a covariate missing in some visits of the larger
#' model, say) are not comparable, and `anova()` refuses them. The
#' likelihood-ratio test assumes Poisson counts; under overdispersion the
#' Wald test with the sandwich variance is the one that keeps its level.
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param ... Optionally a second fit, to which `object` is compared.
#' @return An object of class `"anova"` (a data frame) with columns `Df`,
#'   `Chisq` and `Pr(>Chisq)`: one row per term, named by its label, or, for
#'   two fits, a row per fit with the test in the second.
#' @examples
#' fit <- suppressWarnings(voskam(Panel(time, count) ~ treatment + number + size,
#'                                data = bladder_panel, id = id))
#' anova(fit)
#' smaller <- suppressWarnings(voskam(Panel(time, count) ~ number + size,
#'                                    data = bladder_panel, id = id))
#' anova(smaller, fit)
#' @export
anova.voskam <- function(object, ...) {
  others <- list(...)
  if (length(others) > 1L || (length(others) == 1L && !inherits(others[[1L]], "voskam"))) {
    stop("anova() compares one voskam fit with one other voskam fit; give at most one more.",
         call. = FALSE)
  }
  if (length(others)) return(likelihood_ratio(object, others[[1L]]))
  wald_terms(object)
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

likelihood_ratio <- function(small, large) {
  for (fit in list(small, large)) {
    if (fit$method != "mle") {
      stop("The likelihood-ratio test needs two likelihood fits (method = \"mle\"); ",
           "anova() of one fit gives Wald tests for any method.", call. = FALSE)
    }
  }
  if (length(coef(small)) > length(coef(large))) {
    tmp <- small
    small <- large
    large <- tmp
  }
  if (!all(names(coef(small)) %in% names(coef(large)))) {
    stop("The fits are not nested: the coefficients of the smaller are not all in the larger.",
         call. = FALSE)
  }
  if (!same_visits(small, large)) {
    stop("The fits are not to the same visits (the same subjects, times and counts), so ",
         "their log-likelihoods cannot be compared.", call. = FALSE)
  }
  df <- length(coef(large)) - length(coef(small))
  chisq <- 2 * (large$loglik - small$loglik)
  table <- data.frame(Df = c(NA, df), Chisq = c(NA, chisq),
                      `Pr(>Chisq)` = c(NA, stats::pchisq(chisq, df, lower.tail = FALSE)),
                      check.names = FALSE, row.names = c("Model 1", "Model 2"))
  heading <- c("Likelihood-ratio test\n",
               sprintf("Model %d: %s\n", 1:2,
                       vapply(list(small, large), function(f) deparse1(f$formula), "")))
  structure(table, class = c("anova", "data.frame"), heading = heading)
}

# Two fits are to the same visits when their panel intervals are the same:
# subjects, grid, cells' grid positions and counts.
same_visits <- function(a, b) {
  va <- a$visits
  vb <- b$visits
  identical(va$grid, vb$grid) && identical(va$panel_count, vb$panel_count) &&
    identical(va$panel_subject, vb$panel_subject) &&
    identical(va$pos[va$used], vb$pos[vb$used]) &&
    identical(va$prev_pos[va$used], vb$prev_pos[vb$used])
}
