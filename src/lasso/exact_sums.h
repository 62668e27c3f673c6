// Exact sums, cheaper.  A coefficient's sum runs over the non-zero entries of
// B in row-major order; a bitmap of those entries, kept up to date as
// coefficients change (mark() in fast_state.h), replaces the literal's test
// of every entry.  A term whose Q[m][k] is zero adds a zero to a sum that is
// never -0.0, which changes nothing, so where Q is sparse only the rows and
// columns that can reach column k are visited (while no B[l][m] * P[j][l]
// can overflow, when the term would be inf * 0 = NaN instead).  The sums of
// several coefficients over the same rows can run side by side, each still
// adding its own terms in the literal order: the chains below.
//
// This part reads B, P, Q and the bitmaps, and writes only the partial sums
// it is given.
#ifndef KELVORA_EXACT_SUMS_H
#define KELVORA_EXACT_SUMS_H

#include "lasso/fast_state.h"

namespace kelvora {

// Whether the exact sum of a coefficient in column k, which adds about as
// many terms as the columns that count for k hold non-zero entries, costs
// less than an estimate of it (about p).
bool exact_is_cheap(Fast *f, int k);

// Adds the terms of rows first .. p-1 of element (j, k) of P B Q to s, in
// the literal order, and returns the sum.
double sum_rows(Fast *f, int j, int k, int first, double s);

// Where Q is diagonal, the sums of row j's q coefficients do not depend on
// one another: each adds only its own column's terms.  Sets s[k] to the
// exact sum of element (j, k) of P B Q for every k at once, the columns in
// vector lanes and every lane in the literal order; a row with no non-zero
// entry is skipped, and a lane whose entry in a visited row is zero adds a
// zero (a sum that is never -0.0 is left unchanged by it).  Only while no
// B[l][k] * P[j][l] can overflow (skip_q_zeros).
void diagonal_sums(Fast *f, int j, double *s);

// Lists row j's non-zero columns in ks; returns how many.
int list_nonzero(Fast *f, int j, int *ks);

// Some coefficients of one row whose shared sums over rows above it are
// being formed: their columns, and their partial sums by column.
struct Chains {
  int row = 0;
  const int *ks = nullptr;
  int n = 0;
  double *acc = nullptr;
};

// Adds the terms of rows from .. upto-1 to a.n chains of row a.row, 1 to
// kGroup of them, and b.n of row b.row, 0 to kGroup, side by side.
void run_chains(Fast *f, const Chains &a, const Chains &b, int from,
                int upto);

// Any number of chains of one row, over rows from .. upto-1, up to twice
// kGroup at a time.
void run_row_chains(Fast *f, const Chains &a, int from, int upto);

}  // namespace kelvora

#endif
