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
  # Under valgrind one kind stands for all (helper-network.R): the
  # user-supplied one when it could be built, since its odd values reach
  # the most.
  kinds <- checked_cases(rev(kinds))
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

# A stop lands at a poll, and a poll comes between two draws; the poll
# watch (helper-stops.R) makes a chosen one stop the draw, as a time limit or
# an interrupt would.
test_that("a draw stopped mid-way leaves the state of the draws it made", {
  with_rng_restored({
    set.seed(1)
    start <- .Random.seed
    restart <- function() assign(".Random.seed", start, envir = globalenv())
    for (at in c(1L, 5L)) {
      restart()
      expect_stop_at_poll(sf_network(1e5, format = "edges"), at)
      stopped <- .Random.seed
      # Exactly the draws made before the stop, one uniform each: `at` polls'
      # worth of them, of the call's 12.
      restart()
      polls <- NA
      for (i in 0:12) {
        if (identical(.Random.seed, stopped)) {
          polls <- i
          break
        }
        runif(8192)
      }
      expect_identical(polls, at, label = sprintf("draws' polls, stopped at poll %g", at))
    }
    # R stays usable, and the same seed gives the same network again.
    set.seed(3)
    a <- sf_network(50)
    set.seed(3)
    expect_identical(sf_network(50), a)
  })
})

test_that("a dense network stopped while it is zeroed draws nothing", {
  # 4100 nodes: five polls while the matrix is zeroed, before any draw, and
  # none after.
  with_rng_restored({
    set.seed(1)
    seed <- .Random.seed
    for (at in 1:5) {
      expect_stop_at_poll(sf_network(4100), at)
      expect_identical(.Random.seed, seed, label = sprintf("seed, stopped at poll %d", at))
    }
  })
})
