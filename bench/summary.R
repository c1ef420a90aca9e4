# Prints the summary table: the C++ core rows from Google Benchmark's JSON,
# then the rows the R benchmarks recorded. Every ratio compares two figures
# of this run.
out <- Sys.getenv("VOSKAM_BENCH_OUT", "bench/out")
core_file <- file.path(out, "core.json")
results_file <- file.path(out, "results.tsv")

line <- function(...) cat(sprintf(...), "\n", sep = "")
rule <- function() cat(strrep("-", 118), "\n")

if (file.exists(core_file)) {
  js <- jsonlite::fromJSON(core_file)
  b <- js$benchmarks
  if ("aggregate_name" %in% names(b)) {
    b <- b[!is.na(b$aggregate_name) & b$aggregate_name == "median", ]
    b$name <- sub("_median$", "", b$run_name)
  } else {
    b$name <- b$run_name
  }
  b$fn <- sub("/.*", "", b$name)
  b$size <- sub("^[^/]*/([^/]*).*", "\\1", b$name)
  # CPU time in ms (the program reports in ms); see README for why CPU time.
  ms <- function(fn, size) {
    v <- b$cpu_time[b$fn == fn & b$size == size]
    if (length(v)) v[1] else NA_real_
  }
  cells_of <- function(size) b$cells[b$fn == "em_step" & b$size == size][1]
  sizes <- unique(b$size)
  numeric_sizes <- sizes[sizes != "cohort"]
  numeric_sizes <- numeric_sizes[order(as.numeric(numeric_sizes))]

  cat("\nC++ core (Google Benchmark, median CPU ms of 3 repetitions; p = 5)\n")
  rule()
  line("%-8s %10s %10s | %10s %10s %8s %-12s | %s", "size", "cells",
       "em_step", "exp floor", "em/floor", "target", "status",
       "loglik_at/floor, growth")
  rule()
  first <- NA
  for (s in c(numeric_sizes, if ("cohort" %in% sizes) "cohort")) {
    em <- ms("em_step", s)
    fl <- ms("exp_floor", s)
    n <- cells_of(s)
    per_cell <- em / n
    growth <- ""
    if (s != "cohort") {
      if (is.na(first)) first <- per_cell
      growth <- sprintf(", em_step per cell / at %s cells = %.2f",
                        numeric_sizes[1], per_cell / first)
    }
    line("%-8s %10.0f %10.3f | %10.3f %10.2f %8s %-12s | %.2f%s", s, n, em, fl,
         em / fl, "<= 4", if (em / fl <= 4) "met" else "NOT met",
         ms("loglik_at", s) / fl, growth)
  }
  rule()

  cat("\nWhere a pass goes (CPU ms; share of one em_step). em_step calls cell_risk,\n")
  cat("risk_totals, panel_totals + estep twice, mstep_lambda and weighted_score.\n")
  rule()
  parts <- c("read_X", "exp_floor", "cell_risk", "risk_totals", "panel_totals",
             "estep", "mstep_lambda", "baseline_update", "weighted_score",
             "subject_loglik", "loglik_at", "em_step")
  all_sizes <- c(numeric_sizes, if ("cohort" %in% sizes) "cohort")
  line("%-16s %s", "function", paste(sprintf("%18s", all_sizes), collapse = ""))
  for (f in parts) {
    cells <- vapply(all_sizes, function(s) {
      v <- ms(f, s)
      sprintf("%9.3f (%4.0f%%)", v, 100 * v / ms("em_step", s))
    }, "")
    line("%-16s %s", f, paste(sprintf("%18s", cells), collapse = ""))
  }
  model <- vapply(all_sizes, function(s) {
    v <- ms("cell_risk", s) + ms("risk_totals", s) +
      2 * (ms("panel_totals", s) + ms("estep", s)) + ms("mstep_lambda", s) +
      ms("weighted_score", s)
    sprintf("%9.3f (%4.0f%%)", v, 100 * v / ms("em_step", s))
  }, "")
  line("%-16s %s", "sum of calls", paste(sprintf("%18s", model), collapse = ""))
  rule()
}

if (file.exists(results_file)) {
  # Sizes stay text: a file whose sizes are all "1e5"-like would otherwise
  # read them as numbers and print "1e+05".
  r <- utils::read.delim(results_file, stringsAsFactors = FALSE,
                         colClasses = c(size = "character"))
  cat("\nR level (CPU seconds unless stated; ratio as noted per row)\n")
  rule()
  line("%-15s %-34s %-7s %11s %-6s | %-28s %11s | %8s | %-14s %-8s",
       "section", "case", "size", "voskam", "unit", "peer / reference",
       "peer", "ratio", "target", "status")
  rule()
  for (i in seq_len(nrow(r))) {
    x <- r[i, ]
    na <- function(v) if (is.na(v) || identical(v, "NA")) "" else as.character(v)
    line("%-15s %-34s %-7s %11s %-6s | %-28s %11s | %8s | %-14s %-8s",
         x$section, x$case, x$size, na(x$value), x$unit, x$peer,
         na(x$peer_value), na(x$ratio), na(x$target), na(x$status))
    if (nzchar(na(x$note))) line("%17s%s", "", x$note)
  }
  rule()
}
