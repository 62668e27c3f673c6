#include "common/exact_fp.h"

#include <cmath>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"

#include "kelvora.h"

// kelvora_scan(x, arg, rule, columns)
//   x: any R object; arg: its name for messages; rule: integer, 0 for
//   finite entries, 1 for non-negative ones (Inf allowed, NA and NaN not);
//   columns: TRUE to flag the constant and the all-zero columns too.
//
// One pass over x as it is, without a copy and without a temporary of its
// size, polling as it goes: the checks of large matrices that R would make
// with copies (as.double()) and n x p temporaries (is.finite(), x != x[1, ])
// which it cannot interrupt.  x must be double or integer storage whose
// length is the product of its dim (a vector without dim is one column);
// anything else is an error, although the R face has refused it before.
// Returns list(bad, constant, zero, largest): bad, a double, the 1-based
// position of the first entry that breaks the rule, 0 when none does;
// constant and zero, with columns, a logical per column: every entry equal
// to the column's first, and every entry 0, compared exactly; largest, with
// columns, the largest absolute value of each column (0 for none), which
// says how far the column is from overflowing or underflowing.  They are
// NULL without columns, and hold only the columns before bad's when bad is
// not 0.

namespace {

// Entries between two polls: a few milliseconds of the simplest work.
constexpr R_xlen_t kBlock = 1 << 16;

struct Rule {
  int kind;
  bool ok(double v) const {
    return kind == 0 ? std::isfinite(v) : (v >= 0.0);  // NaN >= 0 is false
  }
  bool ok(int v) const { return v != NA_INTEGER && (kind == 0 || v >= 0); }
};

// The first entry of x[from, to) that breaks rule, or to.
template <typename T>
R_xlen_t first_bad(const T *x, R_xlen_t from, R_xlen_t to, Rule rule,
                   kelvora::Pacer *pace) {
  for (R_xlen_t at = from; at < to;) {
    const R_xlen_t end = to - at > kBlock ? at + kBlock : to;
    for (; at < end; ++at)
      if (!rule.ok(x[at])) return at;
    pace->charge(kelvora::kPollWork / 64);
  }
  return to;
}

inline double magnitude(double v) { return std::fabs(v); }
inline double magnitude(int v) {
  return std::fabs(static_cast<double>(v));
}

template <typename T>
R_xlen_t scan(const T *x, R_xlen_t rows, R_xlen_t cols, Rule rule,
              int *constant, int *zero, double *largest,
              kelvora::Pacer *pace) {
  const R_xlen_t size = rows * cols;
  if (constant == nullptr) {
    const R_xlen_t at = first_bad(x, 0, size, rule, pace);
    return at < size ? at + 1 : 0;
  }
  for (R_xlen_t j = 0; j < cols; ++j) {
    const T *col = x + j * rows;
    const R_xlen_t at = first_bad(col, 0, rows, rule, pace);
    if (at < rows) return j * rows + at + 1;
    bool same = true, none = true;
    double top = 0.0;
    for (R_xlen_t i = 0; i < rows; ++i) {
      same = same && col[i] == col[0];
      none = none && col[i] == 0;
      const double m = magnitude(col[i]);
      if (m > top) top = m;
    }
    largest[j] = top;
    constant[j] = same ? 1 : 0;
    zero[j] = none ? 1 : 0;
    pace->charge(rows);
  }
  return 0;
}

}  // namespace

SEXP kelvora_scan(SEXP x, SEXP arg, SEXP rule, SEXP columns) {
  const char *name = CHAR(STRING_ELT(arg, 0));
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP)
    Rf_errorcall(R_NilValue, "`%s` must be double or integer numbers", name);
  const R_xlen_t size = XLENGTH(x);
  R_xlen_t rows = size, cols = 1;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (!Rf_isNull(dim)) {
    // R keeps dim as integers; anything else was set past R's own checks.
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) < 1)
      Rf_errorcall(R_NilValue, "`%s` must have an integer dim", name);
    double cells = 1;
    for (R_xlen_t d = 0; d < XLENGTH(dim); ++d) {
      const int extent = INTEGER(dim)[d];
      if (extent == NA_INTEGER || extent < 0)
        Rf_errorcall(R_NilValue, "`%s` must have a non-negative dim", name);
      cells = cells * extent;
    }
    if (cells != static_cast<double>(size))
      Rf_errorcall(R_NilValue,
                   "`%s` must hold as many values as its dim says", name);
    rows = INTEGER(dim)[0];
    cols = 1;
    for (R_xlen_t d = 1; d < XLENGTH(dim); ++d) cols = cols * INTEGER(dim)[d];
  }
  const Rule how{Rf_asInteger(rule)};
  const bool flags = Rf_asLogical(columns) == TRUE;

  const char *names[] = {"bad", "constant", "zero", "largest", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  int *constant = nullptr, *zero = nullptr;
  double *largest = nullptr;
  if (flags) {
    SEXP c = SET_VECTOR_ELT(out, 1, Rf_allocVector(LGLSXP, cols));
    SEXP z = SET_VECTOR_ELT(out, 2, Rf_allocVector(LGLSXP, cols));
    SEXP l = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, cols));
    constant = LOGICAL(c);
    zero = LOGICAL(z);
    largest = REAL(l);
    for (R_xlen_t j = 0; j < cols; ++j) largest[j] = 0.0;
  }
  // Only R's storage is touched, so a jump at a poll leaves nothing behind.
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  const R_xlen_t bad =
      TYPEOF(x) == REALSXP
          ? scan(REAL(x), rows, cols, how, constant, zero, largest, &pace)
          : scan(INTEGER(x), rows, cols, how, constant, zero, largest, &pace);
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(bad)));
  UNPROTECT(1);
  return out;
}

// kelvora_scan_sparse(p, i, x, dim, values)
//   The slots of a "dgCMatrix" as they are (p, i, x, Dim); values: TRUE to
//   check x's finiteness and flag the constant and all-zero columns too.
//
// One pass over the slots, without a copy or a temporary of their size,
// polling as it goes.  The structure is checked first, whatever values
// says, so that nothing is read out of bounds: Dim two non-negative
// integers; p integers, ncol + 1 of them, from 0, never decreasing, up to
// the number stored; i integers and x doubles, as many as p's last; every
// row in [0, nrow), increasing within each column.  Returns list(problem,
// bad, constant, zero): problem 0 when the structure holds, else 1 (Dim),
// 2 (p), 3 (i or x: types, lengths or a row out of range) or 4 (rows out
// of order within a column); with values and problem 0, bad is the 1-based
// position in x of the first value that is not finite (0 when none),
// constant and zero a logical per column: all zero (no stored value other
// than 0), and constant (all zero, or every row stored with one value),
// compared exactly, and largest the largest absolute value stored in each
// column (0 for none); they hold only the columns before bad's when bad is
// not 0.  bad, constant, zero and largest are NULL otherwise.
SEXP kelvora_scan_sparse(SEXP p, SEXP i, SEXP x, SEXP dim, SEXP values) {
  const char *names[] = {"problem", "bad", "constant", "zero", "largest", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  auto fail = [out](int code) {
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(code));
    UNPROTECT(1);
    return out;
  };
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return fail(1);
  const int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
  if (nrow == NA_INTEGER || ncol == NA_INTEGER || nrow < 0 || ncol < 0)
    return fail(1);
  if (TYPEOF(p) != INTSXP || XLENGTH(p) != static_cast<R_xlen_t>(ncol) + 1)
    return fail(2);
  if (TYPEOF(i) != INTSXP || TYPEOF(x) != REALSXP ||
      XLENGTH(i) != XLENGTH(x))
    return fail(3);
  const int *ptr = INTEGER(p);
  const int *row = INTEGER(i);
  const double *v = REAL(x);
  // NA_INTEGER is below 0, so the walk from 0 upwards refuses it too.
  if (ptr[0] != 0 || static_cast<R_xlen_t>(ptr[ncol]) != XLENGTH(i))
    return fail(2);
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  for (int j = 0; j < ncol; ++j)
    if (ptr[j + 1] < ptr[j]) return fail(2);
  pace.charge(ncol);
  for (int j = 0; j < ncol; ++j) {
    int last = -1;
    for (int e = ptr[j]; e < ptr[j + 1]; ++e) {
      const int r = row[e];
      if (r < 0 || r >= nrow) return fail(3);
      if (r <= last) return fail(4);
      last = r;
    }
    pace.charge(ptr[j + 1] - ptr[j] + 1);
  }
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(0));
  if (Rf_asLogical(values) != TRUE) {
    UNPROTECT(1);
    return out;
  }
  SEXP c = SET_VECTOR_ELT(out, 2, Rf_allocVector(LGLSXP, ncol));
  SEXP z = SET_VECTOR_ELT(out, 3, Rf_allocVector(LGLSXP, ncol));
  SEXP l = SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, ncol));
  int *constant = LOGICAL(c), *zero = LOGICAL(z);
  double *largest = REAL(l);
  for (int j = 0; j < ncol; ++j) largest[j] = 0.0;
  double bad = 0.0;
  for (int j = 0; j < ncol && bad == 0.0; ++j) {
    bool none = true, same = true;
    double top = 0.0;
    for (int e = ptr[j]; e < ptr[j + 1]; ++e) {
      if (!std::isfinite(v[e])) {
        bad = static_cast<double>(e) + 1.0;
        break;
      }
      none = none && v[e] == 0.0;
      same = same && v[e] == v[ptr[j]];
      const double m = std::fabs(v[e]);
      if (m > top) top = m;
    }
    largest[j] = top;
    zero[j] = none ? 1 : 0;
    constant[j] = none || (same && ptr[j + 1] - ptr[j] == nrow) ? 1 : 0;
    pace.charge(ptr[j + 1] - ptr[j] + 1);
  }
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(bad));
  UNPROTECT(1);
  return out;
}

// kelvora_scan_symmetric(x)
//   x: a square double matrix, as the R face has checked it.
//
// Whether x equals its transpose bit for bit, compared with !=, so that a
// NaN matches nothing: returns the 1-based column-major position of the
// first entry below the diagonal that differs from its mirror, which is
// the first entry of x that does, or 0 when none does.  One pass over the
// lower triangle, without the copy and the n x n logical temporary of
// x == t(x), polling as it goes.
SEXP kelvora_scan_symmetric(SEXP x) {
  const R_xlen_t n = Rf_nrows(x);
  const double *v = REAL(x);
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  for (R_xlen_t j = 0; j < n; ++j) {
    for (R_xlen_t i = j + 1; i < n; ++i)
      if (v[i + j * n] != v[j + i * n])
        return Rf_ScalarReal(static_cast<double>(i + j * n) + 1.0);
    // Half the reads are a row apart: charge them as several units each.
    pace.charge(4 * (n - j));
  }
  return Rf_ScalarReal(0.0);
}
