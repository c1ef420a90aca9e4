# Visit table -> the zero-based cells of the native routines.
#
# Grid interval j runs from grid[j - 1] (0 for the first) to grid[j]. The
# segment of a visit, from the subject's previous visit to this one, covers
# the grid intervals after the previous visit's position up to its own, one
# cell each, with the covariates of the visit that closes it; its cells
# belong to the visit's panel interval.
likelihood_cells <- function(visits) {
  used <- visits$used
  covered <- visits$pos[used] - visits$prev_pos[used]
  n_used <- length(covered)
  z <- standardised_x(visits, used)
  colnames(z) <- NULL
  if (all(covered == 1L)) {
    # Every segment is one grid interval (a common visit schedule): the
    # cells are the visits themselves, and nothing is replicated.
    cell_visit <- seq_len(n_used)
    X <- z
  } else {
    cell_visit <- rep.int(seq_len(n_used), covered)
    X <- z[, cell_visit, drop = FALSE]
  }
  list(
    X = X,
    cell_subject = (visits$subject[used] - 1L)[cell_visit],
    cell_grid = if (n_used == length(cell_visit)) visits$pos[used] - 1L
                else sequence(covered, from = visits$prev_pos[used] + 1L) - 1L,
    cell_panel = (visits$panel[used] - 1L)[cell_visit],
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
  colnames(z) <- NULL
  list(
    X = z,
    cell_subject = visits$subject[used] - 1L,
    cell_grid = visits$pos[used] - 1L,
    cell_count = visits$total[used],
    n_subjects = visits$n_subjects,
    n_grid = visits$n_grid
  )
}
