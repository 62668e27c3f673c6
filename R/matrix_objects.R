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
  names <- attr(x, "Dimnames", exact = TRUE)
  ok <- function(v, n) {
    is.null(v) || (is.character(v) && !is.object(v) && length(v) == n)
  }
  if (!is.list(names) || is.object(names) || length(names) != 2L ||
      !ok(names[[1L]], nrow(m)) || !ok(names[[2L]], ncol(m))) {
    abort_arg(arg, sprintf(paste(
      "be a valid %s; its `Dimnames` is not a list of two NULL or",
      "character vectors as long as its dimensions"), class(x)[1L]))
  }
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
