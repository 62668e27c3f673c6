#include "common/exact_fp.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"

#include "kelvora.h"

// kelvora_scan_matrix(layout, shape, kind, dim, a, b, x, uplo, diag, dense)
//   A matrix of the Matrix package, given as its slots, read as they are
//   (R/matrix_objects.R takes them with attr(), so that no method runs):
//   layout 0 dense, 1 packed dense, 2 column-compressed (a = p, b = i),
//   3 row-compressed (a = p, b = j), 4 triplets (a = i, b = j),
//   5 diagonal; shape 0 general, 1 symmetric, 2 triangular; kind 0
//   double values, 1 logical values, 2 a pattern (no x for the sparse
//   layouts; the dense ones keep logical x, NA standing for TRUE).
//   dense: TRUE to return the matrix as a plain double matrix as well.
//
// Every slot is checked before anything is read through it, in one pass
// without copies, polling as it goes: Dim two non-negative integers, square
// unless general; uplo "U" or "L" and diag "N" or "U" where the shape has
// them; pointers of the compressed layouts from 0, never decreasing, up to
// the number stored; indices integers inside the matrix, increasing within
// each column (row) of a compressed layout, on the stored triangle of a
// symmetric or triangular shape, and off the diagonal of a unit triangular
// one; x of the kind's type and of the length the layout needs.  Returns
// list(problem, value): problem 0 when every slot holds, else 1 (Dim), 2
// (uplo or diag), 3 (the pointers), 4 (the indices' types, lengths or
// range), 5 (indices out of order or repeated), 6 (an entry off the stored
// triangle, or a stored diagonal of a unit triangular matrix), 7 (x's type
// or length); value the dense matrix when asked for and problem is 0,
// else NULL.
//
// The dense matrix: a stored entry as it is, a logical one as 1, 0 or
// NA; a pattern's entries 1; the other triangle of a symmetric matrix its
// mirror, of a triangular one zeros; a unit diagonal ones.  Triplets with
// the same position add up in the order stored, each sum from 0.0 (for
// logical values: TRUE if any is TRUE, else NA if any is NA).

namespace {

// The work of one entry, against a pace of a few milliseconds a poll.
constexpr long long kCharge = 1;

enum Layout { kDense = 0, kPacked = 1, kColumns = 2, kRows = 3, kTriplets = 4,
              kDiagonal = 5 };
enum Shape { kGeneral = 0, kSymmetric = 1, kTriangular = 2 };
enum Kind { kDouble = 0, kLogical = 1, kPattern = 2 };

// A single string among two, or 0.
char letter(SEXP s, char one, char other) {
  if (TYPEOF(s) != STRSXP || XLENGTH(s) != 1 || STRING_ELT(s, 0) == NA_STRING)
    return 0;
  const char *c = CHAR(STRING_ELT(s, 0));
  if (c[0] != '\0' && c[1] == '\0' && (c[0] == one || c[0] == other))
    return c[0];
  return 0;
}

struct Slots {
  int layout, shape, kind;
  int nrow, ncol;
  char uplo, diag;  // 0 where the shape has none
  SEXP a, b, x;
};

// Where (row, col) may be stored: on the stored triangle, and off the
// diagonal of a unit triangular matrix.
bool on_triangle(const Slots &m, int row, int col) {
  if (m.shape == kGeneral) return true;
  if (m.uplo == 'U' ? row > col : row < col) return false;
  return !(m.shape == kTriangular && m.diag == 'U' && row == col);
}

int check_x(const Slots &m, R_xlen_t needed) {
  if (m.kind == kPattern && m.layout != kDense && m.layout != kPacked)
    return 0;
  const int type = m.kind == kDouble ? REALSXP : LGLSXP;
  if (TYPEOF(m.x) != type || XLENGTH(m.x) != needed) return 7;
  return 0;
}

// The compressed layouts: outer is the number of columns (rows), inner of
// rows (columns).
int check_compressed(const Slots &m, kelvora::Pacer *pace) {
  const bool by_column = m.layout == kColumns;
  const int outer = by_column ? m.ncol : m.nrow;
  const int inner = by_column ? m.nrow : m.ncol;
  if (TYPEOF(m.a) != INTSXP || XLENGTH(m.a) != static_cast<R_xlen_t>(outer) + 1)
    return 3;
  const int *ptr = INTEGER(m.a);
  // NA_INTEGER is below 0, so the walk from 0 upwards refuses it too.
  if (ptr[0] != 0) return 3;
  for (int k = 0; k < outer; ++k)
    if (ptr[k + 1] < ptr[k]) return 3;
  pace->charge(outer);
  if (TYPEOF(m.b) != INTSXP) return 4;
  if (XLENGTH(m.b) != static_cast<R_xlen_t>(ptr[outer])) return 3;
  const int *index = INTEGER(m.b);
  for (int k = 0; k < outer; ++k) {
    int last = -1;
    for (int e = ptr[k]; e < ptr[k + 1]; ++e) {
      const int at = index[e];
      if (at < 0 || at >= inner) return 4;
      if (at <= last) return 5;
      last = at;
      if (!on_triangle(m, by_column ? at : k, by_column ? k : at)) return 6;
    }
    pace->charge(ptr[k + 1] - ptr[k] + 1);
  }
  return check_x(m, ptr[outer]);
}

int check_triplets(const Slots &m, kelvora::Pacer *pace) {
  if (TYPEOF(m.a) != INTSXP || TYPEOF(m.b) != INTSXP ||
      XLENGTH(m.a) != XLENGTH(m.b))
    return 4;
  const R_xlen_t count = XLENGTH(m.a);
  const int *row = INTEGER(m.a), *col = INTEGER(m.b);
  for (R_xlen_t e = 0; e < count; ++e) {
    if (row[e] < 0 || row[e] >= m.nrow || col[e] < 0 || col[e] >= m.ncol)
      return 4;
    if (!on_triangle(m, row[e], col[e])) return 6;
    pace->charge(kCharge);
  }
  return check_x(m, count);
}

int check(const Slots &m, kelvora::Pacer *pace) {
  switch (m.layout) {
    case kDense:
      return check_x(m, static_cast<R_xlen_t>(m.nrow) * m.ncol);
    case kPacked: {
      const R_xlen_t n = m.nrow;
      return check_x(m, n * (n + 1) / 2);
    }
    case kColumns:
    case kRows:
      return check_compressed(m, pace);
    case kTriplets:
      return check_triplets(m, pace);
    default:  // kDiagonal
      return check_x(m, m.diag == 'U' ? 0 : m.nrow);
  }
}

// ---- the dense matrix ------------------------------------------------------

double logical_value(int v, bool pattern) {
  if (v == NA_LOGICAL) return pattern ? 1.0 : NA_REAL;
  return v != 0 ? 1.0 : 0.0;
}

// Entry e's value.
double value(const Slots &m, R_xlen_t e) {
  if (m.kind == kDouble) return REAL(m.x)[e];
  if (m.kind == kLogical || m.layout == kDense || m.layout == kPacked)
    return logical_value(LOGICAL(m.x)[e], m.kind == kPattern);
  return 1.0;
}

// R's | on two logical values held as 1, 0 and NA.
double logical_or(double a, double b) {
  if (a == 1.0 || b == 1.0) return 1.0;
  if (ISNAN(a) || ISNAN(b)) return NA_REAL;
  return 0.0;
}

void fill(const Slots &m, double *out, kelvora::Pacer *pace) {
  const R_xlen_t rows = m.nrow;
  const int n = m.ncol;
  switch (m.layout) {
    case kDense:
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m.nrow; ++i)
          if (on_triangle(m, i, j)) out[i + j * rows] = value(m, i + j * rows);
        pace->charge(m.nrow);
      }
      break;
    case kPacked: {
      R_xlen_t e = 0;
      for (int j = 0; j < n; ++j) {
        const int from = m.uplo == 'U' ? 0 : j;
        const int to = m.uplo == 'U' ? j + 1 : n;
        for (int i = from; i < to; ++i, ++e)
          if (on_triangle(m, i, j)) out[i + j * rows] = value(m, e);
        pace->charge(to - from);
      }
      break;
    }
    case kColumns:
    case kRows: {
      const bool by_column = m.layout == kColumns;
      const int outer = by_column ? m.ncol : m.nrow;
      const int *ptr = INTEGER(m.a), *index = INTEGER(m.b);
      for (int k = 0; k < outer; ++k) {
        for (int e = ptr[k]; e < ptr[k + 1]; ++e) {
          const R_xlen_t i = by_column ? index[e] : k;
          const R_xlen_t j = by_column ? k : index[e];
          out[i + j * rows] = value(m, e);
        }
        pace->charge(ptr[k + 1] - ptr[k] + 1);
      }
      break;
    }
    case kTriplets: {
      const int *row = INTEGER(m.a), *col = INTEGER(m.b);
      const R_xlen_t count = XLENGTH(m.a);
      for (R_xlen_t e = 0; e < count; ++e) {
        double *at = out + (row[e] + static_cast<R_xlen_t>(col[e]) * rows);
        const double v = value(m, e);
        *at = m.kind == kDouble ? *at + v : logical_or(*at, v);
        pace->charge(kCharge);
      }
      break;
    }
    default:  // kDiagonal
      for (int j = 0; j < n; ++j)
        out[j + j * rows] = m.diag == 'U' ? 1.0 : value(m, j);
      pace->charge(n);
  }
  if (m.shape == kSymmetric) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < j; ++i) {
        const R_xlen_t upper = i + j * rows, lower = j + i * rows;
        if (m.uplo == 'U') {
          out[lower] = out[upper];
        } else {
          out[upper] = out[lower];
        }
      }
      pace->charge(j + 1);
    }
  }
  if (m.shape == kTriangular && m.diag == 'U')
    for (int j = 0; j < n; ++j) out[j + j * rows] = 1.0;
}

}  // namespace

SEXP kelvora_scan_matrix(SEXP layout, SEXP shape, SEXP kind, SEXP dim, SEXP a,
                         SEXP b, SEXP x, SEXP uplo, SEXP diag, SEXP dense) {
  const char *names[] = {"problem", "value", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  Slots m;
  m.layout = Rf_asInteger(layout);
  m.shape = Rf_asInteger(shape);
  m.kind = Rf_asInteger(kind);
  m.a = a;
  m.b = b;
  m.x = x;
  m.uplo = m.diag = 0;
  int problem = 0;
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    problem = 1;
  } else {
    m.nrow = INTEGER(dim)[0];
    m.ncol = INTEGER(dim)[1];
    // NA_INTEGER is below 0.
    if (m.nrow < 0 || m.ncol < 0 ||
        ((m.shape != kGeneral || m.layout == kDiagonal ||
          m.layout == kPacked) && m.nrow != m.ncol))
      problem = 1;
  }
  if (problem == 0 && (m.shape != kGeneral || m.layout == kPacked)) {
    m.uplo = letter(uplo, 'U', 'L');
    if (m.uplo == 0) problem = 2;
  }
  if (problem == 0 && (m.shape == kTriangular || m.layout == kDiagonal)) {
    m.diag = letter(diag, 'N', 'U');
    if (m.diag == 0) problem = 2;
  }
  if (problem == 0 && m.layout == kDiagonal) m.shape = kGeneral;
  // Only R's storage is touched, so a jump at a poll leaves nothing behind.
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  pace.poll.every = kelvora::kPollWork / 64;
  if (problem == 0) problem = check(m, &pace);
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(problem));
  if (problem == 0 && Rf_asLogical(dense) == TRUE) {
    SEXP value = SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, m.nrow, m.ncol));
    double *v = REAL(value);
    kelvora::zero_fill(v, XLENGTH(value), &pace);
    fill(m, v, &pace);
  }
  UNPROTECT(1);
  return out;
}
