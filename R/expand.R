# Visit table -> the zero-based cells of the native routines.
#
# Grid interval j runs from grid[j - 1] (0 for the first) to grid[j]. The
# segment of a visit, from the subject's previous visit to this one, covers
# the grid intervals after the previous visit's position up to its own, one
# cell each, with the covariates of the visit that closes it; its cells
# belong to the visit's panel interval.
likelihood_cells <- function(visits) {
  used <- visits$used
  all_used <- all(used)
  pick <- function(v) if (all_used) v else v[used]
  pos <- pick(visits$pos)
  covered <- pos - pick(visits$prev_pos)
  z <- standardised_x(visits)
  if (all(covered == 1L) && (!visits$cumulative || !anyDuplicated(visits$panel[used]))) {
    # Every segment is one grid interval and one panel (a common visit
    # schedule): the cells are the panels themselves, and nothing is
    # replicated.
    X <- z
    cell_grid <- pos - 1L
    subject <- visits$panel_subject
    panel <- seq_along(subject) - 1L
  } else {
    subject <- pick(visits$subject) - 1L
    panel <- pick(visits$panel) - 1L
    cell_visit <- rep.int(seq_along(covered), covered)
    X <- z[, cell_visit, drop = FALSE]
    subject <- subject[cell_visit]
    panel <- panel[cell_visit]
    cell_grid <- sequence(covered, from = pos - covered + 1L) - 1L
  }
  list(
    X = X,
    cell_subject = subject,
    cell_grid = cell_grid,
    cell_panel = panel,
    panel_count = visits$panel_count,
    panel_subject = visits$panel_subject,
    n_subjects = visits$n_subjects,
    n_grid = visits$n_grid
  )
}

# The estimating equation's cells: one per usable visit, its running total
# and the grid position of its time.
mean_cells <- function(visits, used = visits$used) {
  z <- standardised_x(visits, used)
  pick <- if (identical(used, visits$used) && all(used)) identity else function(v) v[used]
  list(
    X = z,
    cell_subject = pick(visits$subject) - 1L,
    cell_grid = pick(visits$pos) - 1L,
    cell_count = pick(visits$total),
    n_subjects = visits$n_subjects,
    n_grid = visits$n_grid
  )
}
