# Every native entry stopped at chosen polls by the poll watch
# (helper-stops.R): the first, one a third of the way, one half-way and the
# last, by an R error and by an interrupt. Each stop must end the call there,
# with the stop rather than a value, and leave R as it was: the same call
# made again gives the same bits as before it. The polls are spaced closely
# (every 2^12 units of work in place of 2^23) so that small problems have
# many of them; that spacing may not change a bit of any result either. Run
# in this R, so that under the memory checkers every stopped path is theirs
# to check for leaks and bad reads.
test_that("a stop at any poll of any entry ends the call there and leaves R as it was", {
  every <- 4096
  d <- path_data(3, 60, 40)
  d3 <- path_data(4, 50, 12, 3)
  sparse <- if (requireNamespace("Matrix", quietly = TRUE)) {
    Matrix::Matrix(d$x * (abs(d$x) > 1.5), sparse = TRUE)
  }
  pq <- random_problem(5, 30, 4)
  S <- precision_fixture(q = 30)$S
  cases <- list(
    .C = function() .C("blasso", as.double(pq$P), as.double(pq$C),
                       as.double(pq$Q), 30L, 4L, as.double(pq$lambda), 1e-9,
                       0L, double(120), 0L, PACKAGE = "kelvora")[[9]],
    blasso = function() blasso(pq$P, pq$C, pq$Q, pq$lambda, tol = 1e-9),
    data_products = function() kelvora:::data_products(d$x, as.matrix(d$y)),
    blasso_path = function() blasso_path(d$x, d$y),
    several_responses = function() blasso_path(d3$x, d3$y),
    sparse_x = if (!is.null(sparse)) function() blasso_path(sparse, d$y),
    cv_blasso = function() withr::with_seed(1, cv_blasso(d$x, d$y, nfolds = 3,
                                                        nlambda = 20)),
    sparse_precision = function() sparse_precision(S, c(0.3, 0.1)),
    blasso_joint = function() blasso_joint(d3$x, d3$y, nlambda = 4, nrho = 2),
    cv_blasso_joint = function() withr::with_seed(
      1, cv_blasso_joint(d3$x, d3$y, nfolds = 3, nlambda = 4, nrho = 2)),
    # The dense format's stops, while its matrix is zeroed, are
    # test-network-formats.R's.
    sf_network = function() withr::with_seed(1, sf_network(50000, format = "edges"))
  )
  cases <- Filter(Negate(is.null), cases)
  for (name in names(cases)) {
    f <- cases[[name]]
    before <- suppressWarnings(f())
    closely <- watch_polls(suppressWarnings(f()), every = every)
    expect_identical(closely$value, before, label = name)
    n <- closely$polls
    expect_gte(n, 4, label = sprintf("polls of %s", name))
    for (at in unique(ceiling(c(1, n / 2, n)))) {
      expect_stop_at_poll(f(), at, every = every,
                          label = sprintf("%s, to stop at poll %g of %g", name, at, n))
    }
    if (.Platform$OS.type != "windows") {
      expect_stop_at_poll(f(), ceiling(n / 3), interrupt = TRUE, every = every,
                          label = sprintf("%s, interrupted at poll %g of %g", name,
                                          ceiling(n / 3), n))
    }
    expect_identical(suppressWarnings(f()), before, label = sprintf("%s after its stops", name))
  }
})
