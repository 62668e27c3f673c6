# Every argument error goes through here, so all of them read the same way:
# "`arg` must be <what>", without the call and without a final period.
abort_arg <- function(arg, what) {
  stop(sprintf("`%s` must be %s", arg, what), call. = FALSE)
}

# .C passes lengths and offsets as 32-bit integers.
int_max <- .Machine$integer.max

is_number_matrix <- function(x) {
  is.matrix(x) && (is.double(x) || is.integer(x))
}

all_finite <- function(x) {
  all(is.finite(x))
}

# A single whole number in [lower, upper], as an integer.
check_count <- function(x, arg, lower, upper, what) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) ||
      x != trunc(x) || x < lower || x > upper) {
    abort_arg(arg, what)
  }
  as.integer(x)
}
