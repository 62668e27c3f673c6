test_that("the library resolves its entries by name and reloads cleanly", {
  dll <- getLoadedDLLs()[["kelvora"]]
  expect_true(dll[["dynamicLookup"]])
  path <- dll[["path"]]
  fit_before <- blasso(matrix(2), matrix(12), matrix(3), 6, tol = 0.5,
                       min_sweeps = 0)

  dyn.unload(path)
  expect_false(is.loaded("blasso"))
  dyn.load(path)
  expect_true(is.loaded("blasso", PACKAGE = "kelvora"))
  expect_identical(
    blasso(matrix(2), matrix(12), matrix(3), 6, tol = 0.5, min_sweeps = 0),
    fit_before
  )
})
