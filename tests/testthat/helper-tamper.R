# A rows x cols double matrix whose dim attribute reads c(NA, cols), as a
# saved object edited by hand holds it: R's own dim<- refuses to make one.
matrix_with_na_rows <- function(rows, cols) {
  bytes <- serialize(matrix(0, rows, cols), NULL, xdr = TRUE)
  # The dim attribute: an integer vector of length 2, big-endian.
  dim_bytes <- as.raw(c(0, 0, 0, 2, 0, 0, 0, rows, 0, 0, 0, cols))
  n <- length(dim_bytes)
  at <- which(vapply(seq_len(length(bytes) - n + 1L), function(i) {
    identical(bytes[i:(i + n - 1L)], dim_bytes)
  }, TRUE))[1L]
  bytes[at + 4:7] <- as.raw(c(0x80, 0, 0, 0))
  unserialize(bytes)
}
