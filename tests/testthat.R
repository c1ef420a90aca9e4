library(testthat)
library(voskam)

test_check("voskam")
