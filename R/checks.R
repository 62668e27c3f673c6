# Every argument error goes through here, so all of them read the same way:
# "`arg` must <requirement>", without the call and without a final period.
abort_arg <- function(arg, requirement) {
  stop(sprintf("`%s` must %s", arg, requirement), call. = FALSE)
}

# A required argument the caller left out, named as the caller knows it
# rather than through whichever helper first touched it.
abort_missing <- function(arg) {
  stop(sprintf("`%s` is missing", arg), call. = FALSE)
}

# A named argument the function does not have: R would drop it into `...`
# or say only "unused argument"; this names the function and its help.
abort_unknown <- function(arg, fun) {
  stop(sprintf("`%s` is not an argument of %s(); see ?%s", arg, fun, fun),
       call. = FALSE)
}

# Control arguments renamed so that each name has one meaning across the
# package: thresh bounds a certified gap, maxit the passes or sweeps, and
# the joint fit's outer loop has alternation_thresh and alternation_maxit.
# For one release an old name still works (NEWS): its value is taken, with
# a message once a session per function and name; both names at once is
# an error. renames is c(new = "old", ...), both formals of fun, whose
# frame this reads and sets; an old name is forced only when given.
take_renamed <- function(renames, fun, frame = parent.frame()) {
  given <- function(name) !eval(call("missing", as.name(name)), frame)
  for (new in names(renames)) {
    old <- renames[[new]]
    if (!given(old)) next
    if (given(new)) {
      abort_arg(new, sprintf("be given once; `%s` is its old name", old))
    }
    key <- paste0(fun, "$", old)
    if (is.null(renamed_told[[key]])) {
      renamed_told[[key]] <- TRUE
      message(sprintf(paste(
        "%s(): `%s` is now called `%s`; the old name works until the next",
        "release"), fun, old, new))
    }
    assign(new, get(old, envir = frame), envir = frame)
  }
}
renamed_told <- new.env(parent = emptyenv())

# What was passed, for the end of a message: "a data.frame", "a 3 x 2
# numeric matrix", "a character vector of length 4", "an object of class
# "Date"". It reads attributes directly, so no method of the object runs.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data.frame")
  if (is.object(x)) {
    return(sprintf("an object of class \"%s\"", class(x)[1L]))
  }
  type <- if (is.double(x) || is.integer(x)) "numeric" else typeof(x)
  d <- attr(x, "dim", exact = TRUE)
  if (length(d) == 2L) return(sprintf("a %d x %d %s matrix", d[1L], d[2L], type))
  if (length(d) > 2L) return(sprintf("a %d-dimensional %s array", length(d), type))
  sprintf("a %s vector of length %d", type, length(x))
}

# Plain numbers are double or integer storage with no class. A classed
# object can report one shape through dim() and hold another, or turn into
# other numbers through as.double(); a Date or difftime matrix is a number
# of days or seconds, not a value to fit. So objects are refused before
# anything about them is measured.
is_plain_numbers <- function(x) {
  !is.object(x) && (is.double(x) || is.integer(x))
}

# x as a bare double matrix, refused unless it is a plain numeric matrix.
# The shape is read from the dim attribute itself, and the length checked
# against it, so that nothing beyond the stored values can reach native
# code. what describes the matrix wanted ("a numeric matrix").
as_number_matrix <- function(x, arg, what = "a numeric matrix") {
  if (is.data.frame(x)) {
    abort_arg(arg, sprintf("be %s, not a data.frame; use as.matrix()", what))
  }
  d <- attr(x, "dim", exact = TRUE)
  if (!is_plain_numbers(x) || length(d) != 2L) {
    abort_arg(arg, sprintf("be %s, not %s", what, describe(x)))
  }
  # R's own dim<- refuses these, but a saved object edited by hand holds
  # whatever was written into it.
  if (!is.numeric(d) || anyNA(d) || any(d < 0)) {
    abort_arg(arg, sprintf("have a dim of two non-negative whole numbers, not c(%s)",
                           paste(d, collapse = ", ")))
  }
  if (length(x) != as.double(d[1L]) * d[2L]) {
    abort_arg(arg, sprintf("hold %s values for its %d x %d shape, not %s",
                           format(as.double(d[1L]) * d[2L]), d[1L], d[2L],
                           format(length(x))))
  }
  if (is.integer(x)) storage.mode(x) <- "double"
  x
}

# The position of entry at (1-based, column-major) of matrix x, as "[i, j]";
# of a vector, as "[i]".
matrix_position <- function(x, at) {
  d <- attr(x, "dim", exact = TRUE)
  if (length(d) != 2L) return(sprintf("[%.0f]", at))
  at <- at - 1
  rows <- d[1L]
  sprintf("[%.0f, %.0f]", at %% rows + 1, at %/% rows + 1)
}

value_text <- function(v, digits = NULL) {
  if (is.na(v) && !is.nan(v)) "NA" else format(v, digits = digits)
}

# Two numbers that differ, as text with the fewest significant digits, 7 at
# least, that tell them apart.
distinct_text <- function(a, b) {
  for (digits in 7:17) {
    shown <- c(value_text(a, digits), value_text(b, digits))
    if (shown[1L] != shown[2L]) break
  }
  shown
}

# One native pass over plain numbers x as they are (src/r/scan_entry.cpp):
# no copy of x and no temporary of its size, and interruptible. rule is
# "finite" or "non-negative" (Inf allowed, NA and NaN not); columns asks for
# the flags of the constant and the all-zero columns too, and each column's
# largest absolute value. Returns bad, the position of the first entry that
# breaks the rule (0 when none), and, with columns, the logical vectors
# constant and zero and the double vector largest.
scan_numbers <- function(x, arg, rule = "finite", columns = FALSE) {
  .Call("kelvora_scan", x, arg,
        match(rule, c("finite", "non-negative")) - 1L, columns,
        PACKAGE = "kelvora")
}

# New observations for a fit of p variables: one column per column of the
# `x` it was fitted to, every value finite.
check_newx <- function(newx, p) {
  if (ncol(newx) != p) {
    abort_arg("newx", sprintf(
      "have one column per column of `x`; `newx` has %d columns but `x` had %d",
      ncol(newx), p))
  }
  check_finite(newx, "newx")
  newx
}

# Finite entries only; the first offending one is named. Returns the scan,
# whose column flags the caller may have asked for.
check_finite <- function(x, arg, columns = FALSE) {
  if (is_sparse_x(x)) {
    scan <- scan_sparse(x, values = TRUE)
    # The callers have checked x's slots (check_sparse_x()) already.
    if (scan$problem != 0L) abort_arg(arg, "be a valid sparse matrix")
    values <- methods::slot(x, "x")
    if (scan$bad > 0) {
      at <- scan$bad
      row <- methods::slot(x, "i")[at] + 1L
      col <- findInterval(at - 1L, methods::slot(x, "p"), left.open = FALSE)
      abort_arg(arg, sprintf(
        "contain no missing or infinite values; %s[%d, %d] is %s", arg, row,
        col, value_text(values[at])))
    }
    if (!columns) scan[c("constant", "zero", "largest")] <- list(NULL)
    return(invisible(scan[c("bad", "constant", "zero", "largest")]))
  }
  scan <- scan_numbers(x, arg, "finite", columns)
  if (scan$bad > 0) {
    abort_arg(arg, sprintf(
      "contain no missing or infinite values; %s%s is %s", arg,
      matrix_position(x, scan$bad), value_text(x[scan$bad])))
  }
  invisible(scan)
}

# Symmetric bit for bit, the first entry that differs from its mirror
# named, both shown with the digits that tell them apart. x is a square
# double matrix; the native pass (src/r/scan_entry.cpp) makes neither t(x)
# nor x == t(x), and can be interrupted.
check_symmetric <- function(x, arg) {
  at <- .Call("kelvora_scan_symmetric", x, PACKAGE = "kelvora")
  if (at > 0) {
    at <- at - 1
    i <- at %% nrow(x) + 1L
    j <- at %/% nrow(x) + 1L
    shown <- distinct_text(x[i, j], x[j, i])
    abort_arg(arg, sprintf(paste(
      "be symmetric; %s[%d, %d] is %s but %s[%d, %d] is %s;",
      "(%s + t(%s)) / 2 is the symmetric matrix nearest it"),
      arg, i, j, shown[1L], arg, j, i, shown[2L], arg, arg))
  }
}

# A vector of penalties (lambda, or s for the methods) given in place of
# the default NULL: plain numbers, not a matrix, every one positive and
# finite; returned as doubles, the first bad entry named.
check_penalties <- function(x, arg) {
  if (!is_plain_numbers(x) || !is.null(attr(x, "dim")) || length(x) < 1L) {
    abort_arg(arg, sprintf("be NULL or a numeric vector, not %s",
                           describe(x)))
  }
  x <- as.double(x)
  ok <- is.finite(x) & x > 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg(arg, sprintf("be positive and finite; %s[%d] is %s", arg, at,
                           value_text(x[at])))
  }
  x
}

# A single number that passes ok(), as a double; requirement is what the
# message says it must be.
check_number <- function(x, arg, requirement, ok) {
  if (!is_plain_numbers(x) || length(x) != 1L || !isTRUE(ok(as.double(x)))) {
    abort_arg(arg, sprintf("be %s, not %s", requirement, describe_value(x)))
  }
  as.double(x)
}

# A scalar as it was given, for messages: its value when it is one plain
# number, otherwise what it is.
describe_value <- function(x) {
  if (is.atomic(x) && !is.object(x) && length(x) == 1L &&
      is.null(attr(x, "dim"))) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else value_text(x))
  }
  describe(x)
}

# A single whole number in [lower, upper], as an integer. upper_label names
# the bound in the message when it comes from another argument.
check_count <- function(x, arg, lower, upper, upper_label = format(upper)) {
  # The requirement is a promise, formatted only for a message.
  check_number(x, arg, sprintf("a single whole number from %s to %s",
                               format(lower), upper_label), function(v) {
    is.finite(v) && v == trunc(v) && v >= lower && v <= upper
  })
  as.integer(x)
}

# A single TRUE or FALSE.
check_flag <- function(x, arg) {
  if (!is.logical(x) || is.object(x) || length(x) != 1L || is.na(x)) {
    abort_arg(arg, sprintf("be TRUE or FALSE, not %s", describe_value(x)))
  }
  as.vector(x)
}

# One of a few strings, as match.arg() would take it (a unique prefix will
# do, and the whole default vector means its first entry), but refused in
# the package's own words.
check_choice <- function(x, arg, choices) {
  if (identical(x, choices)) return(choices[1L])
  at <- if (is.character(x) && !is.object(x) && length(x) == 1L &&
            !is.na(x)) pmatch(x, choices) else NA_integer_
  if (is.na(at)) {
    abort_arg(arg, sprintf("be one of %s, not %s",
                           paste0("\"", choices, "\"", collapse = ", "),
                           describe_value(x)))
  }
  choices[at]
}

# Significant digits for print methods: what signif() and format() take.
check_digits <- function(digits) check_count(digits, "digits", 1, 22)

# Whether x is a sparse matrix of the one class the engine takes.
is_sparse_x <- function(x) {
  isS4(x) && methods::is(x, "dgCMatrix")
}

# x's slots checked in one native pass (src/r/scan_entry.cpp), without
# copies or temporaries of their size: two dimensions, column pointers from
# 0 to the number stored, rows 0-based, inside the matrix and increasing
# within each column, values double. With values, their finiteness and the
# column flags that check_finite() gives for a dense x too: all zero, or
# constant (its unstored entries being zeros).
scan_sparse <- function(x, values = FALSE) {
  slot <- function(name) methods::slot(x, name)
  .Call("kelvora_scan_sparse", slot("p"), slot("i"), slot("x"), slot("Dim"),
        values, PACKAGE = "kelvora")
}
