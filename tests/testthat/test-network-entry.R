# The .C entry called directly, as sf_network() cannot reach these paths.

test_that("entries set before the call survive it", {
  n <- 12L
  with_rng_restored({
    set.seed(5)
    clean <- sf_network(n, 3L)
    pre <- matrix(rep_len(c(0L, 2L, -1L, 0L, 1L), n * n), n, n)
    set.seed(5)
    got <- .C("SFGen", n_init = 3L, n_nodes = n, adj = pre,
              PACKAGE = "kelvora")$adj
  })
  expected <- pre
  expected[clean == 1L] <- 1L
  expect_identical(got, expected)
})

test_that("the entry refuses sizes that would reach outside adj", {
  expect_snapshot(error = TRUE, {
    .C("SFGen", n_init = 0L, n_nodes = 4L, adj = integer(16),
       PACKAGE = "kelvora")
    .C("SFGen", n_init = 5L, n_nodes = 4L, adj = integer(16),
       PACKAGE = "kelvora")
    .C("SFGen", n_init = -1L, n_nodes = -1L, adj = integer(1),
       PACKAGE = "kelvora")
    .C("SFGen", n_init = 1L, n_nodes = 46341L, adj = integer(1),
       PACKAGE = "kelvora")
  })
})

test_that("a damaged random state stops the call with R's own error", {
  with_rng_restored({
    RNGkind("Mersenne-Twister")
    # Too short for the kind it names, which GetRNGstate() refuses.
    for (format in c("matrix", "edges")) {
      assign(".Random.seed", c(10403L, 1L, 2L), envir = globalenv())
      expect_snapshot(error = TRUE, sf_network(50, format = format))
    }
    set.seed(9)
    ref <- sf_network_ref(50, 3)
    set.seed(9)
    expect_identical(sf_network(50), ref)
  })
})
