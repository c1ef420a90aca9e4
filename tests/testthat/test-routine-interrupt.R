# A user interrupt during a long native call must end it as an R interrupt:
# not as an error, not as a crash, and with R still usable afterwards. Each
# routine runs in a child R process that receives SIGINT.

test_that("SIGINT during a long fit ends the call as an R interrupt", {
  skip_if_not(.Platform$OS.type == "unix", "needs POSIX signals")
  skip_if_not(dir.exists(file.path(find.package("voskam"), "Meta")),
              "the child processes load the installed package")
  script <- test_path("scripts", "interrupt-child.R")
  lib <- dirname(find.package("voskam"))
  rscript <- file.path(R.home("bin"), "Rscript")
  routines <- c("em_fit_cpp", "mean_fit_cpp", "profile_gradient_cpp", "support_newton_cpp")

  dirs <- setNames(vapply(routines, function(r) {
    dir <- tempfile(paste0("interrupt-", r, "-"))
    dir.create(dir)
    dir
  }, ""), routines)

  for (r in routines) {
    system2(rscript, c("--vanilla", shQuote(script), shQuote(lib), r, shQuote(dirs[[r]])),
            stdout = file.path(dirs[[r]], "log"), stderr = file.path(dirs[[r]], "log"),
            wait = FALSE)
  }

  wait_for <- function(path, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(path)
  }
  pids <- integer(0)
  # A child that never reports back is not left running.
  on.exit(for (r in names(pids)) {
    if (!file.exists(file.path(dirs[[r]], "outcome"))) tools::pskill(pids[[r]], tools::SIGKILL)
  }, add = TRUE)
  for (r in routines) {
    started <- file.path(dirs[[r]], "started")
    expect_true(wait_for(started, 60), label = paste(r, "started"))
    pids[r] <- as.integer(readLines(started))
  }
  # The children wrote "started" just before the call; give them time to
  # be well inside it.
  Sys.sleep(0.5)
  for (r in routines) tools::pskill(pids[[r]], tools::SIGINT)

  for (r in routines) {
    outcome <- file.path(dirs[[r]], "outcome")
    finished <- wait_for(outcome, 60)
    expect_true(finished, label = paste(r, "finished"))
    if (!finished) next
    # Interrupted, then a further call works: 2 iterations were made.
    expect_identical(readLines(outcome), c("interrupt", "2"), label = r)
  }
  unlink(dirs, recursive = TRUE)
})
