library(testthat)
library(kelvora)

test_check("kelvora")
