# Every argument error goes through here, so all of them read the same way:
# "`arg` must <requirement>", without the call and without a final period.
abort_arg <- function(arg, requirement) {
  stop(sprintf("`%s` must %s", arg, requirement), call. = FALSE)
}

# .C passes lengths and offsets as 32-bit integers.
int_max <- .Machine$integer.max

is_number_matrix <- function(x) {
  is.matrix(x) && (is.double(x) || is.integer(x))
}

check_finite <- function(x, arg) {
  if (!all(is.finite(x))) abort_arg(arg, "contain no missing or infinite values")
}

# A single whole number in [lower, upper], as an integer. upper_label names
# the bound in the message when it comes from another argument.
check_count <- function(x, arg, lower, upper, upper_label = format(upper)) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) ||
      x != trunc(x) || x < lower || x > upper) {
    abort_arg(arg, sprintf("be a single whole number from %s to %s",
                           format(lower), upper_label))
  }
  as.integer(x)
}
