# Matrix package objects as arguments. Their slots are read with attr(), so
# that no method of theirs runs, and checked in one native pass
# (src/r/matrix_entry.cpp) before anything reads through them: an object
# built with check = FALSE, or a saved one edited by hand, is refused by
# name instead of reaching Matrix's own conversions or the package's native
# code, which trust their slots. Every function that takes a matrix argument
# in dense form goes through as_plain_matrix(); one that keeps a sparse
# object as it is checks it with check_matrix_slots().

is_matrix_package <- function(x) {
  isS4(x) && methods::is(x, "Matrix")
}

# The native check's codes for x's class: list(layout, shape, kind), each
# NA when the class is none the check knows (a complex or an index matrix).
# They come from the class alone, through Matrix's virtual classes.
matrix_codes <- function(x) {
  is <- function(class) methods::is(x, class)
  layout <- if (is("diagonalMatrix")) 5L else if (is("CsparseMatrix")) 2L else
    if (is("RsparseMatrix")) 3L else if (is("TsparseMatrix")) 4L else
      if (is("packedMatrix")) 1L else if (is("unpackedMatrix")) 0L else NA
  shape <- if (is("symmetricMatrix")) 1L else
    if (is("triangularMatrix")) 2L else 0L
  kind <- if (is("dMatrix")) 0L else if (is("lMatrix")) 1L else
    if (is("nMatrix")) 2L else NA
  list(layout = layout, shape = shape, kind = kind)
}

# x's slots checked, and with dense = TRUE, x as a bare double matrix built
# from them (without its dimnames). A broken slot stops with a message
# naming arg, the class and the slot; a class the check does not know stops
# too, what saying what the argument may be instead.
check_matrix_slots <- function(x, arg, dense = FALSE, what = "a numeric matrix") {
  codes <- matrix_codes(x)
  if (anyNA(unlist(codes))) {
    abort_arg(arg, sprintf(
      "be %s or a Matrix object of numbers, logicals or a pattern, not %s",
      what, describe(x)))
  }
  slot <- function(name) attr(x, name, exact = TRUE)
  a <- switch(codes$layout + 1L, NULL, NULL, slot("p"), slot("p"), slot("i"),
              NULL)
  b <- switch(codes$layout + 1L, NULL, NULL, slot("i"), slot("j"), slot("j"),
              NULL)
  res <- .Call("kelvora_scan_matrix", codes$layout, codes$shape, codes$kind,
               slot("Dim"), a, b, slot("x"), slot("uplo"), slot("diag"),
               dense, PACKAGE = "kelvora")
  if (res$problem != 0L) abort_matrix_slots(x, arg, codes, res$problem)
  res$value
}

# x's Dimnames slot, checked against its dimensions d: a list of two, each
# NULL or a character vector of the length of its side.
matrix_dimnames <- function(x, arg, d) {
  names <- attr(x, "Dimnames", exact = TRUE)
  ok <- function(v, n) {
    is.null(v) || (is.character(v) && !is.object(v) && length(v) == n)
  }
  if (!is.list(names) || is.object(names) || length(names) != 2L ||
      !ok(names[[1L]], d[1L]) || !ok(names[[2L]], d[2L])) {
    abort_arg(arg, sprintf(paste(
      "be a valid %s; its `Dimnames` is not a list of two NULL or",
      "character vectors as long as its dimensions"), class(x)[1L]))
  }
  names
}

abort_matrix_slots <- function(x, arg, codes, problem) {
  index <- c("", "", "`i`", "`j`", "`i` and `j`", "")[codes$layout + 1L]
  within <- if (codes$layout == 3L) "row" else "column"
  values <- if (codes$kind == 0L) "double" else "logical value"
  reason <- switch(problem,
    sprintf("its `Dim` is not two non-negative integers%s",
            if (codes$shape != 0L || codes$layout %in% c(1L, 5L))
              ", equal for a square class" else ""),
    "its `uplo` is not \"U\" or \"L\", or its `diag` not \"N\" or \"U\"",
    sprintf(paste("its pointers (`p`) do not run from 0, never decreasing,",
                  "to the number of entries stored in %s"), index),
    sprintf("its indices (%s) are not integers inside its `Dim`", index),
    sprintf("its indices (%s) do not increase within each %s", index, within),
    if (codes$shape == 2L) {
      "it stores an entry off its `uplo` triangle, or on a unit diagonal"
    } else {
      "it stores an entry off its `uplo` triangle"
    },
    sprintf("its values (`x`) are not one %s per entry it stores", values))
  abort_arg(arg, sprintf("be a valid %s; %s", class(x)[1L], reason))
}

# x as a bare double matrix with its dimnames: a plain numeric matrix as
# as_number_matrix() takes it, or a Matrix object whose slots hold (logical
# values give 1, 0 and NA, a pattern 1 where it has an entry). what
# describes the plain matrix wanted.
as_plain_matrix <- function(x, arg, what = "a numeric matrix") {
  if (!is_matrix_package(x)) return(as_number_matrix(x, arg, what))
  m <- check_matrix_slots(x, arg, dense = TRUE, what = what)
  names <- matrix_dimnames(x, arg, dim(m))
  # A symmetric object may name one side for both, as Matrix shows it.
  if (methods::is(x, "symmetricMatrix")) {
    if (is.null(names[[1L]])) names[1L] <- names[2L]
    if (is.null(names[[2L]])) names[2L] <- names[1L]
  }
  if (!is.null(names[[1L]]) || !is.null(names[[2L]])) {
    dimnames(m) <- unname(names)
  }
  m
}

# An argument that may be a vector or a matrix (an offset, limits, penalty
# factors): a vector comes back as it is, for the caller's own checks of
# its length; a matrix, plain or a Matrix object, as as_plain_matrix()
# gives it, so that its dim and length are known to agree. what describes
# the forms the argument takes, for the message.
as_plain_shape <- function(x, arg, what) {
  if (!is_matrix_package(x) && is.null(attr(x, "dim", exact = TRUE))) {
    return(x)
  }
  as_plain_matrix(x, arg, what)
}

# A sparse x as the engine takes it: a "dgCMatrix" whose slots and names
# hold.
check_sparse_x <- function(x, arg) {
  check_matrix_slots(x, arg)
  matrix_dimnames(x, arg, attr(x, "Dim", exact = TRUE))
  x
}

# x as the path engine takes predictors: a "dgCMatrix", checked and kept
# sparse; another sparse Matrix object, checked and then made one; a dense
# Matrix object or a plain numeric matrix as a bare double matrix with its
# dimnames; or a data.frame whose columns are all plain numbers as one with
# its column names. The data.frame's columns are read as they are stored,
# so that no method of theirs runs; a factor, a character column or a
# classed one is refused by name, since turning it into numbers is a
# modelling choice (model.matrix()).
as_predictors <- function(x, arg) {
  if (is_sparse_x(x)) return(check_sparse_x(x, arg))
  if (is_matrix_package(x)) {
    if (!methods::is(x, "sparseMatrix")) return(as_plain_matrix(x, arg))
    # Matrix's own conversions read the slots, checked first.
    check_matrix_slots(x, arg)
    matrix_dimnames(x, arg, attr(x, "Dim", exact = TRUE))
    general <- methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix")
    return(check_sparse_x(methods::as(general, "dMatrix"), arg))
  }
  if (!is.data.frame(x)) return(as_number_matrix(x, arg))
  columns <- frame_columns(x, arg)
  n <- attr(columns, "rows")
  p <- length(columns)
  m <- unlist(columns, use.names = FALSE)
  if (is.null(m)) m <- double()
  storage.mode(m) <- "double"
  dim(m) <- c(n, p)
  if (p > 0L) dimnames(m) <- list(NULL, names(columns))
  m
}

# The columns of data.frame x, each checked to be plain numbers of the
# frame's length, with that length as attribute "rows". A frame whose row
# names count other rows than its columns hold (one edited by hand, or
# built past data.frame()'s checks) is refused, since which of the two to
# believe is a guess.
frame_columns <- function(x, arg) {
  columns <- unclass(x)
  attributes(columns) <- list(names = names(columns))
  p <- length(columns)
  n <- .row_names_info(x, 2L)
  for (j in seq_len(p)) {
    v <- columns[[j]]
    if (!is_plain_numbers(v) || !is.null(attr(v, "dim", exact = TRUE))) {
      label <- names(columns)[j]
      abort_arg(arg, sprintf(paste(
        "be a numeric matrix or a data.frame of numeric columns; column %d",
        "(\"%s\") is %s; use model.matrix() for factors"), j, label,
        describe(v)))
    }
    if (length(v) != n) {
      abort_arg(arg, sprintf(paste(
        "be a data.frame whose columns are as long as its row names count;",
        "column %d has %.0f values, the row names %.0f"), j,
        as.double(length(v)), as.double(n)))
    }
  }
  structure(columns, rows = n)
}

# The number of rows of predictors x, as as_predictors() would read them,
# without converting a data.frame (the fit that follows converts it once).
count_rows <- function(x, arg) {
  if (is.data.frame(x)) return(attr(frame_columns(x, arg), "rows"))
  nrow(as_predictors(x, arg))
}
