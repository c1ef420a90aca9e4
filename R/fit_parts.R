# What a fit object holds for the methods that read it: its baseline on the
# internal scale, where its mean function is unknown, the cache of what
# they compute; and the size limit of the joint variance behind bands. (A
# fit of an earlier version is brought up to date by current_fit(), in
# methods.R.)

# Above this many parameters the joint variance matrix is too large to
# invert in reasonable time and memory.
max_band_parameters <- 3000L

too_many_parameters <- function(q) {
  if (q > max_band_parameters) {
    stop(sprintf(paste0(
      "The delta-method band would need the joint variance of %d coefficients and baseline ",
      "steps (at most %d); a bootstrap fit (variance = \"bootstrap\") gives a band instead."),
      q, max_band_parameters), call. = FALSE)
  }
}

# The time from which the fit does not determine the mean function (see
# undetermined_from()); Inf for a fit made before it was recorded.
unknown_from <- function(object) {
  if (is.null(object$unknown_from)) Inf else object$unknown_from
}

# The baseline mean at the grid times on the fit's internal scale.
internal_baseline <- function(object) {
  if (is.null(object$internal$mean)) cumsum(object$internal$lambda) else object$internal$mean
}

# What a fit's methods compute at some cost and may be asked for again (a
# variance of another type, the joint variance behind its bands) is kept
# in the fit's cache, an environment, since the fit itself is a value:
# `compute()` runs once per `key`, and its warnings are given again each
# time the value is (before its error, where it fails: nothing is kept
# then). A fit without a cache computes afresh.
cached <- function(object, key, compute) {
  cache <- object$cache
  if (!is.environment(cache)) return(compute())
  if (!exists(key, envir = cache, inherits = FALSE)) {
    warnings <- list()
    value <- tryCatch(withCallingHandlers(compute(), warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }), error = function(e) {
      for (w in warnings) warning(w)
      stop(e)
    })
    assign(key, list(value = value, warnings = warnings), envir = cache)
  }
  got <- get(key, envir = cache, inherits = FALSE)
  for (w in got$warnings) warning(w)
  got$value
}

# An empty cache of this version (see cached()).
new_cache <- function() {
  cache <- new.env(parent = emptyenv())
  cache$version <- utils::packageVersion("voskam")
  cache
}
