library(testthat)
library(VELTRO)

test_check("VELTRO")
