# Fuzz test of the .Call entry layer: each routine is called with generated
# argument sets (a valid base with a few arguments of the wrong type, length
# or value) in child R processes, so that a crash or a hang shows as a dead
# or stuck child instead of taking the test run down. The child
# (scripts/fuzz-child.R) checks every call; this file runs the children two
# at a time and turns their summaries into expectations.
#
# The cases are reproducible: case i of a routine draws from
# set.seed(VOSKAM_FUZZ_SEED + i). Set VOSKAM_FUZZ_SEED to explore others.

fuzz_routines <- c("em_fit_cpp", "covariance_cpp", "profile_gradient_cpp", "mean_fit_cpp")
# Under the sanitizers every call is several times slower and an
# address-space cap cannot be set (their shadow memory needs far more), so
# fewer cases run, without the huge sizes that only the cap makes safe.
sanitized <- nzchar(Sys.getenv("VOSKAM_SANITIZED"))
fuzz_cases <- if (sanitized) 300 else 1200  # per routine
fuzz_batch <- if (sanitized) 300 else 600   # cases per child
fuzz_seed <- as.integer(Sys.getenv("VOSKAM_FUZZ_SEED", "20240"))
# Far beyond the few seconds a batch takes; a child still running then is
# stuck in a call.
fuzz_deadline <- 120

# Starts one child for cases `first` to `last` of `routine`. The child runs
# under an address-space cap, so that a size read from a huge index fails to
# allocate instead of taking the machine's memory, and on one thread.
fuzz_start <- function(job, root) {
  job$dir <- file.path(root, sprintf("%s-%d", job$routine, job$first))
  dir.create(job$dir)
  file <- function(name) shQuote(file.path(job$dir, name))
  command <- paste(
    if (sanitized) "cap=0;" else "if ulimit -v 3000000 2>/dev/null; then cap=1; else cap=0; fi;",
    "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1",
    shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
    shQuote(test_path("scripts", "fuzz-child.R")), shQuote(dirname(find.package("voskam"))),
    job$routine, fuzz_seed, job$first, job$last, '"$cap"', shQuote(job$dir),
    ">", file("log"), "2>&1; echo $? >", file("status"))
  system2("sh", c("-c", shQuote(command)), wait = FALSE)
  job$deadline <- Sys.time() + fuzz_deadline
  job$killed <- FALSE
  job
}

read_if <- function(path) if (file.exists(path)) readLines(path, warn = FALSE) else character(0)

# What became of a finished child: its summary, or a description of the
# crash or hang naming the case it was calling. After a crash the rest of
# the batch runs in a new child, so one fault does not hide the others.
fuzz_finish <- function(job, status) {
  summary_file <- file.path(job$dir, "summary.rds")
  out <- list(failures = read_if(file.path(job$dir, "failures")), summary = NULL,
              crash = NULL, resume = NULL)
  if (!job$killed && identical(status, 0L) && file.exists(summary_file)) {
    out$summary <- readRDS(summary_file)
    return(out)
  }
  current <- read_if(file.path(job$dir, "current"))
  case <- if (length(current)) as.integer(current[1]) else NA_integer_
  how <- if (job$killed) sprintf("was still running after %d s (killed)", fuzz_deadline)
         else sprintf("died with exit status %s", status)
  out$crash <- paste0(
    sprintf("%s cases %d-%d: the child %s", job$routine, job$first, job$last, how),
    if (is.na(case)) " before its first call" else paste0(" in ", current[2]),
    "\n  rerun: Rscript tests/testthat/scripts/fuzz-child.R <lib> ", job$routine, " ",
    fuzz_seed, " ", case, " ", case, " 1 <dir>",
    "\n  log: ", paste(utils::tail(read_if(file.path(job$dir, "log")), 6), collapse = "\n       "))
  if (!is.na(case) && case < job$last) out$resume <- modifyList(job, list(first = case + 1))
  out
}

fuzz_run <- function() {
  root <- tempfile("fuzz-")
  dir.create(root)
  on.exit(unlink(root, recursive = TRUE), add = TRUE)
  queue <- list()
  for (routine in fuzz_routines) {
    for (first in seq(1, fuzz_cases, by = fuzz_batch)) {
      queue <- c(queue, list(list(routine = routine, first = first,
                                  last = min(first + fuzz_batch - 1, fuzz_cases))))
    }
  }
  running <- list()
  found <- list(summaries = list(), failures = character(0), crashes = character(0))
  resumed <- 0
  # A child that never reports back is not left running.
  on.exit(for (job in running) {
    pid <- suppressWarnings(as.integer(read_if(file.path(job$dir, "started"))))
    if (length(pid) == 1 && !is.na(pid)) tools::pskill(pid, tools::SIGKILL)
  }, add = TRUE, after = FALSE)
  while (length(queue) || length(running)) {
    while (length(running) < 2 && length(queue)) {
      running <- c(running, list(fuzz_start(queue[[1]], root)))
      queue <- queue[-1]
    }
    Sys.sleep(0.05)
    still <- list()
    for (job in running) {
      status <- suppressWarnings(as.integer(read_if(file.path(job$dir, "status"))))
      if (length(status) == 1) {
        out <- fuzz_finish(job, status)
        found$failures <- c(found$failures, out$failures)
        found$summaries <- c(found$summaries, list(out$summary))
        found$crashes <- c(found$crashes, out$crash)
        if (!is.null(out$resume) && resumed < 6) {
          resumed <- resumed + 1
          queue <- c(queue, list(out$resume))
        }
        next
      }
      if (Sys.time() > job$deadline) {
        pid <- suppressWarnings(as.integer(read_if(file.path(job$dir, "started"))))
        if (!job$killed && length(pid) == 1 && !is.na(pid)) {
          tools::pskill(pid, tools::SIGKILL)
          job$killed <- TRUE
          job$deadline <- Sys.time() + 30
        } else {
          found$crashes <- c(found$crashes, sprintf(
            "%s cases %d-%d: the child could not be started or stopped; log: %s", job$routine,
            job$first, job$last, paste(read_if(file.path(job$dir, "log")), collapse = " ")))
          next
        }
      }
      still <- c(still, list(job))
    }
    running <- still
  }
  found
}

fuzz_env <- new.env()
fuzz_outcome <- function() {
  # make test-r leaves it to make fuzz (and make test).
  skip_if(identical(Sys.getenv("VOSKAM_SKIP_FUZZ"), "1"), "VOSKAM_SKIP_FUZZ is set")
  skip_if_not(.Platform$OS.type == "unix", "the children run under sh with ulimit")
  skip_if_not(dir.exists(file.path(find.package("voskam"), "Meta")),
              "the child processes load the installed package")
  if (is.null(fuzz_env$outcome)) fuzz_env$outcome <- fuzz_run()
  fuzz_env$outcome
}

# Per routine: the counts of the child summaries, and the failures of the
# given kinds (a failure line is "kind | routine case ... | detail").
fuzz_counts <- function(outcome, routine) {
  mine <- Filter(function(s) identical(s$routine, routine), outcome$summaries)
  Reduce(`+`, lapply(mine, `[[`, "counts"), c(calls = 0, results = 0, errors = 0, shared = 0))
}
fuzz_hits <- function(outcome, routine) {
  mine <- Filter(function(s) identical(s$routine, routine), outcome$summaries)
  Reduce(`+`, lapply(mine, `[[`, "hits"), 0)
}
fuzz_failures <- function(outcome, routine, kinds) {
  f <- outcome$failures
  kind <- sub(" .*", "", f)
  f[kind %in% kinds & startsWith(f, paste0(kind, " | ", routine, " "))]
}
failure_text <- function(lines, what) {
  shown <- utils::head(lines, 15)
  paste0(length(lines), " ", what, ":\n", paste(shown, collapse = "\n"),
         if (length(lines) > length(shown)) "\n...")
}

test_that("no generated argument set crashes or hangs the R process", {
  outcome <- fuzz_outcome()
  expect(length(outcome$crashes) == 0,
         failure_text(outcome$crashes, "child processes did not finish"))
  for (routine in fuzz_routines) {
    expect_equal(fuzz_counts(outcome, routine)[["calls"]], fuzz_cases,
                 label = paste("number of calls of", routine))
  }
})

test_that("every call ends in a documented error or a well-formed result", {
  outcome <- fuzz_outcome()
  for (routine in fuzz_routines) {
    bad <- fuzz_failures(outcome, routine, c("message", "result", "warning", "interrupt"))
    expect(length(bad) == 0, failure_text(bad, paste("calls of", routine, "ended badly")))
    # The generator must get past the conversions often enough, and reach
    # many different failures, for the checks above to mean much.
    counts <- fuzz_counts(outcome, routine)
    expect_gt(counts[["results"]], 0.2 * counts[["calls"]],
              label = paste("results of", routine))
    expect_gt(counts[["errors"]], 0.2 * counts[["calls"]], label = paste("errors of", routine))
    expect_gte(sum(fuzz_hits(outcome, routine) > 0), 6,
               label = paste("distinct messages of", routine))
  }
})

test_that("no call changes its arguments, also when one vector is passed as several", {
  outcome <- fuzz_outcome()
  for (routine in fuzz_routines) {
    changed <- fuzz_failures(outcome, routine, "modified")
    expect(length(changed) == 0,
           failure_text(changed, paste("calls of", routine, "changed an argument")))
    # About one case in seven shares a vector; far fewer means the check
    # is not being exercised.
    expect_gt(fuzz_counts(outcome, routine)[["shared"]], fuzz_cases / 25,
              label = paste("calls of", routine, "with a vector passed twice"))
  }
})
