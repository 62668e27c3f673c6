# A user-supplied uniform generator with its state in .Random.seed, so that
# the fetch and store of R's random state are seen, and with the values R's
# own generators never give: 0, 1, more than 1 and NaN.  Built into tempdir()
# when a compiler is at hand.
user_unif_so <- function() {
  dir <- tempfile("unif")
  dir.create(dir)
  src <- file.path(dir, "user_unif.c")
  writeLines(c(
    "#include <R_ext/Random.h>",
    "static Int32 state[1];",
    "static double value;",
    "static int nseed = 1;",
    "double *user_unif_rand(void) {",
    "  state[0] = 69069u * state[0] + 1234567u;",
    "  unsigned int x = state[0] >> 8;",
    "  value = x * (1.0 / 16777216.0);",
    "  if (x % 11u == 0u) value = 0.0;",
    "  if (x % 13u == 0u) value = 1.0;",
    "  if (x % 17u == 0u) value = 1.5;",
    "  if (x % 19u == 0u) value = 0.0 / 0.0;",
    "  return &value;",
    "}",
    "void user_unif_init(Int32 seed) { state[0] = seed; }",
    "int *user_unif_nseed(void) { return &nseed; }",
    "int *user_unif_seedloc(void) { return (int *) state; }"
  ), src)
  so <- file.path(dir, paste0("user_unif", .Platform$dynlib.ext))
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so),
                                     shQuote(src)),
    stdout = FALSE, stderr = FALSE))
  if (status != 0L || !file.exists(so)) return(NULL)
  so
}

test_that("every format is the .C entry's network and leaves the same seed", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("igraph")
  # The entry called directly with a poll after every draw: R's state is then
  # stored and fetched again around each one.
  every_draw <- function(n_nodes, n_init) {
    .Call("SFGenEdges", as.integer(n_init), as.integer(n_nodes), 1L,
          PACKAGE = "kelvora")
  }
  draw <- list(
    matrix = function(n, m) sf_network(n, m),
    edges = function(n, m) sf_network(n, m, format = "edges"),
    sparse = function(n, m) sf_network(n, m, format = "sparse"),
    igraph = function(n, m) sf_network(n, m, format = "igraph"),
    polled = every_draw
  )
  # Past 16 and 256 nodes the weights gain a tier.
  sizes <- list(c(1, 1), c(2, 2), c(3, 3), c(1, 2), c(2, 3), c(3, 4),
                c(1, 40), c(2, 64), c(7, 257), c(3, 1000))
  kinds <- rng_kinds
  so <- user_unif_so()
  if (!is.null(so)) {
    dyn.load(so)
    on.exit(dyn.unload(so), add = TRUE)
    kinds <- c(kinds, "user-supplied")
  }
  seed_kind <- function(kind) suppressWarnings(set.seed(20240601, kind = kind))
  with_rng_restored({
    for (kind in kinds) {
      for (size in sizes) {
        n <- size[2]
        seed_kind(kind)
        dense <- .C("SFGen", n_init = as.integer(size[1]),
                    n_nodes = as.integer(n), adj = matrix(0L, n, n),
                    PACKAGE = "kelvora")$adj
        dense_seed <- .Random.seed
        for (format in names(draw)) {
          label <- sprintf("%s, %s, n_init = %d, n_nodes = %d", format, kind,
                           size[1], n)
          seed_kind(kind)
          got <- draw[[format]](n, size[1])
          expect_identical(.Random.seed, dense_seed,
                           label = paste(".Random.seed:", label))
          net <- if (format == "matrix") got else dense_from(got, n)
          expect_identical(net, dense, label = label)
          if (format %in% c("edges", "polled")) {
            expect_identical(got, edges_in_order(dense, size[1]),
                             label = paste("order:", label))
          }
        }
      }
    }
    # Leaving a kind draws one number from it to seed the next, and R warns
    # when that is not in [0, 1], as the user-supplied one may not be.
    suppressWarnings(RNGkind("Mersenne-Twister"))
  })
  # Checked once, not per case: the shapes of the three results.
  with_rng_restored({
    set.seed(1)
    edges <- sf_network(30, 1, format = "edges")
    set.seed(1)
    sparse <- sf_network(30, 1, format = "sparse")
    set.seed(1)
    graph <- sf_network(30, 1, format = "igraph")
  })
  expect_true(is.integer(edges) && identical(dim(edges), c(30L, 2L)))
  expect_identical(edges[1, ], c(1L, 1L))
  expect_s4_class(sparse, "nsCMatrix")
  expect_true(Matrix::isSymmetric(sparse))
  expect_false(igraph::is_directed(graph))
  expect_equal(igraph::vcount(graph), 30)
  # Edge r of the graph is row r, its lower node first.
  expect_equal(igraph::as_edgelist(graph, names = FALSE),
               unname(edges[, 2:1]))
})

test_that("the formats past the dense matrix stop where 2 n_nodes would overflow", {
  expect_snapshot(error = TRUE, {
    sf_network(1073741824, format = "edges")
    .Call("SFGenEdges", 1L, 1073741824L, 8192L, PACKAGE = "kelvora")
    .Call("SFGenEdges", 5L, 4L, 8192L, PACKAGE = "kelvora")
    .Call("SFGenEdges", 1L, 4L, 0L, PACKAGE = "kelvora")
    .Call("SFGenMatrix", 1L, 46341L, 8192L, PACKAGE = "kelvora")
  })
  # Past the dense limit the edge list is an ordinary call.
  with_rng_restored({
    set.seed(2)
    edges <- sf_network(46341, format = "edges")
  })
  expect_identical(dim(edges), c(46341L, 2L))
  expect_identical(edges[46341, 1], 46341L)
})

# The call that a time limit stops runs in a child R process, so that a
# generator which never polled would fail on the timeout rather than hang
# the suite.
test_that("a time limit stops a ten-million-node draw mid-way within a second", {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  out <- run_in_child(c(
    "library(kelvora)",
    "set.seed(1)",
    "setTimeLimit(elapsed = 0.3)",
    "t0 <- proc.time()[['elapsed']]",
    "msg <- tryCatch(sf_network(1e7, format = 'edges'),",
    "                error = conditionMessage)",
    "took <- proc.time()[['elapsed']] - t0",
    "setTimeLimit()",
    "cat('caught:', msg, '\\n')",
    "cat('within:', took < 0.3 + 1, '\\n')",
    # The state left is that of the draws made, a whole number of polls'
    # worth of them and fewer than the call would have made.
    "stopped <- .Random.seed",
    "set.seed(1)",
    "polls <- NA",
    "for (i in 0:1220) {",
    "  if (identical(.Random.seed, stopped)) { polls <- i; break }",
    "  runif(8192)",
    "}",
    "cat('polls:', polls, '\\n')",
    "cat('mid-way:', !is.na(polls) && polls < 1220, '\\n')",
    # R stays usable, and the same seed gives the same network again.
    "set.seed(3); a <- sf_network(50); set.seed(3)",
    "cat('after:', identical(a, sf_network(50)), '\\n')"
  ))
  expect_match(out, "caught: reached elapsed time limit")
  expect_match(out, "within: TRUE")
  expect_match(out, "mid-way: TRUE")
  expect_match(out, "after: TRUE")
})

test_that("a time limit stops a dense network while it is zeroed, drawing nothing", {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  # 20000 nodes: 1.6 GB to zero, a second or more, where .C's copies could
  # not be stopped.
  out <- run_in_child(c(
    "library(kelvora)",
    "set.seed(1)",
    "seed <- .Random.seed",
    "setTimeLimit(elapsed = 0.1)",
    "t0 <- proc.time()[['elapsed']]",
    "msg <- tryCatch(sf_network(20000), error = conditionMessage)",
    "took <- proc.time()[['elapsed']] - t0",
    "setTimeLimit()",
    "cat('caught:', msg, '\\n')",
    "cat('within:', took < 0.1 + 0.5, '\\n')",
    "cat('seed kept:', identical(.Random.seed, seed), '\\n')"
  ))
  expect_match(out, "caught: reached elapsed time limit")
  expect_match(out, "within: TRUE")
  expect_match(out, "seed kept: TRUE")
})
