test_that("networks match the plain R reference under every generator", {
  # Sizes around powers of two as well, where the selection's descent
  # changes depth.
  sizes <- list(c(1, 1), c(1, 2), c(2, 2), c(3, 4), c(1, 33), c(2, 64),
                c(3, 65), c(7, 100), c(3, 1000))
  # Marsaglia-Multicarry warns of its poor statistical properties.
  seed_kind <- function(kind) suppressWarnings(set.seed(20240601, kind = kind))
  with_rng_restored({
    for (kind in rng_kinds) {
      for (size in sizes) {
        label <- sprintf("%s, n_init = %d, n_nodes = %d",
                         kind, size[1], size[2])
        seed_kind(kind)
        ref <- sf_network_ref(size[2], size[1])
        ref_seed <- .Random.seed
        seed_kind(kind)
        got <- sf_network(size[2], size[1])
        expect_identical(got, ref, label = paste("network:", label))
        expect_identical(.Random.seed, ref_seed,
                         label = paste(".Random.seed:", label))
      }
    }
  })
})

test_that("every joining node adds one edge to an earlier node", {
  cases <- list(
    list(n_init = 1, ones = 2 * 40 - 1, loops = 1),
    list(n_init = 2, ones = 2 * 40 - 2, loops = 0),
    list(n_init = 3, ones = 2 * 40, loops = 0),
    list(n_init = 6, ones = 2 * 40, loops = 0)
  )
  with_rng_restored({
    set.seed(3)
    for (case in cases) {
      label <- sprintf("n_init = %d", case$n_init)
      adj <- sf_network(40, case$n_init)
      upper <- adj
      upper[lower.tri(upper, diag = TRUE)] <- 0L
      joiners <- seq(case$n_init + 1, 40)
      expect_true(isSymmetric(adj), label = label)
      expect_true(all(adj %in% 0:1), label = label)
      expect_identical(unname(colSums(upper)[joiners]), rep(1, length(joiners)),
                       label = label)
      expect_equal(sum(adj), case$ones, label = label)
      expect_equal(sum(diag(adj)), case$loops, label = label)
    }
  })
})

test_that("a ring alone draws nothing and creates no random state", {
  with_rng_restored({
    for (n in c(1L, 2L, 5L)) {
      ring <- matrix(0L, n, n)
      ring[cbind(seq_len(n), seq_len(n) %% n + 1L)] <- 1L
      ring[cbind(seq_len(n) %% n + 1L, seq_len(n))] <- 1L
      set.seed(8)
      before <- .Random.seed
      expect_identical(sf_network(n, n), ring, label = sprintf("ring of %d", n))
      expect_identical(.Random.seed, before, label = sprintf("seed, %d", n))
    }
    rm(".Random.seed", envir = globalenv())
    sf_network(4, 4)
    sf_network(4, 4, format = "edges")
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  })
})

test_that("parallel streams give independent networks that reproduce", {
  skip_on_os("windows")
  with_rng_restored({
    RNGkind("L'Ecuyer-CMRG")
    draw <- function() {
      set.seed(11)
      parallel::mclapply(1:3, function(i) sf_network(40), mc.cores = 2,
                         mc.set.seed = TRUE, mc.preschedule = FALSE)
    }
    first <- draw()
    expect_identical(draw(), first)
    expect_false(identical(first[[1]], first[[2]]))
    # Job i draws from stream i of the parent's seed.
    set.seed(11)
    stream <- .Random.seed
    for (i in 1:3) {
      stream <- parallel::nextRNGStream(stream)
      assign(".Random.seed", stream, envir = globalenv())
      expect_identical(sf_network(40), first[[i]], label = paste("job", i))
    }
  })
})

test_that("bad arguments are refused with the argument's name", {
  expect_snapshot(error = TRUE, {
    sf_network(0)
    sf_network(46341)
    sf_network(2.5)
    sf_network("10")
    sf_network(NA_integer_)
    sf_network(c(10, 20))
    sf_network(10, 0)
    sf_network(10, 11)
    sf_network(10, Inf)
    sf_network(2)
    sf_network(Sys.Date())
    sf_network(as.POSIXct("2024-01-01", tz = "UTC"))
    sf_network(as.difftime(10, units = "mins"))
    sf_network(factor(10))
    sf_network(structure(10, class = "count"))
    sf_network(TRUE)
    sf_network(10, format = "dense")
    sf_network(10, format = c("edges", "sparse"))
    sf_network(1e5)
    sf_network(10, 11, format = "edges")
  })
})

# A time limit that falls while a format's package loads is that limit's
# error, not the package's absence; only a package that is not there is
# reported so. Each limited case runs in a fresh R, where the package is not
# yet loaded. How long a package takes to load depends on the machine, so
# the limit is made to fall inside loadNamespace() by a busy wait traced
# into it, fifty times the limit, not left to the load's own length.
test_that("a package that fails to load is reported as its own error", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("igraph")
  slow_load <- paste(
    "trace(loadNamespace, quote({t0 <- proc.time()[[3]];",
    "while (proc.time()[[3]] - t0 < 10) NULL}), print = FALSE)")
  for (format in c("sparse", "igraph")) {
    expect_stops_promptly(sprintf("sf_network(10, format = '%s')", format),
                          setup = slow_load, limit = "0.2", late = "1",
                          probe = FALSE, inside = FALSE)
  }
  expect_error(kelvora:::load_suggested("notapackage", "sparse"),
               "`format` must be \"matrix\" or \"edges\" while the notapackage")
  expect_s4_class(sf_network(10, format = "sparse"), "nsCMatrix")
})
