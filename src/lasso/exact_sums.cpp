#include "common/exact_fp.h"

// The chains' lanes (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "lasso/exact_sums.h"

#include <cstdint>

#include "common/invariants.h"

namespace kelvora {

namespace {

// One term of an exact sum, a step of a serial chain, costs about as much
// as this many terms of an estimate.
constexpr long long kExactTermCost = 4;

// Adds the terms of rows from .. upto-1 to the partial sums of G1 chains of
// row a.row and G2 of row b.row, side by side in registers so that the
// chains overlap; each still adds its own terms in the literal order.
// B[l][m] * P[row][l] is formed once for all of a row's chains.
template <int G1, int G2>
KELVORA_INLINE void add_chains_body(
    Fast *f, const Chains &a, const Chains &b, int from, int upto) {
  constexpr int G = G1 + G2;
  static_assert(G1 >= 1 && G2 >= 0 && G <= 2 * kGroup,
                "Scratch::qsub holds 2 kGroup columns of Q");
  double s[G];
  for (int g = 0; g < G1; ++g) s[g] = a.acc[a.ks[g]];
  for (int g = 0; g < G2; ++g) s[G1 + g] = b.acc[b.ks[g]];
  // The G columns of Q side by side, so that the products of a term are
  // formed from contiguous loads.
  double *qs = f->qsub;
  for (int m = 0; m < f->q; ++m) {
    for (int g = 0; g < G1; ++g) qs[m * G + g] = f->Q[m][a.ks[g]];
    for (int g = 0; g < G2; ++g) qs[m * G + G1 + g] = f->Q[m][b.ks[g]];
  }
  const double *pa = f->P[a.row];
  const double *pb = f->P[G2 > 0 ? b.row : a.row];
  long long terms = 0;
  const int *live = f->live;
  const int first = live_from(f, from), past = live_from(f, upto);
  for (int i = first; i < past; ++i) {
    const int l = live[i];
    const double pal = pa[l];
    const double pbl = pb[l];
    const double *bl = b_row(f, l);
    for (int word = 0; word < f->row_words; ++word) {
      std::uint64_t bits = b_word(f, l, word);
      if (bits == 0) continue;
      do {
        const int m = word * 64 + lowest_bit(bits);
        bits &= bits - 1;
        ++terms;
        const double bpa = bl[m] * pal;
        const double bpb = bl[m] * pbl;
        const double *qm = qs + m * G;
        for (int g = 0; g < G1; ++g) {
          const double term = bpa * qm[g];
          s[g] = s[g] + term;
        }
        for (int g = 0; g < G2; ++g) {
          const double term = bpb * qm[G1 + g];
          s[G1 + g] = s[G1 + g] + term;
        }
      } while (bits != 0);
    }
  }
  for (int g = 0; g < G1; ++g) a.acc[a.ks[g]] = s[g];
  for (int g = 0; g < G2; ++g) b.acc[b.ks[g]] = s[G1 + g];
  // The copy of Q, the list's search, the visited rows' words, and each
  // term's G additions.
  const long long visited = past - first;
  charge(f, static_cast<long long>(f->q) * G + 64 + visited * f->row_words +
                terms * G);
}

template <int G1, int G2>
void add_chains_plain(Fast *f, const Chains &a, const Chains &b,
                      int from, int upto) {
  add_chains_body<G1, G2>(f, a, b, from, upto);
}

#if KELVORA_WIDE
// The same code for CPUs with 256-bit vectors, chosen at run time: the
// same operations on the same lanes, in the same order, so the same bits.
// (The instruction set named has no fused multiply-add, and contraction is
// off in any case.)
template <int G1, int G2>
__attribute__((target("avx2"))) void add_chains_wide(
    Fast *f, const Chains &a, const Chains &b, int from, int upto) {
  add_chains_body<G1, G2>(f, a, b, from, upto);
}
#endif

// The rows are taken in slices of at most about poll.every units of work
// each, so that a long prefix (up to p * q terms) is charged as it runs.
// Each slice carries the chains on from where the last left them, so the
// order of every chain's additions is the literal one whatever the slices.
template <int G1, int G2>
void add_chains(Fast *f, const Chains &a, const Chains &b, int from,
                int upto) {
  const long long row_work =
      static_cast<long long>(f->q) * (G1 + G2) + f->row_words;
  const long long slice_rows = f->pace.poll.every / row_work;
  const int slice = slice_rows < 1 ? 1
                    : slice_rows < upto - from ? static_cast<int>(slice_rows)
                                               : upto - from;
  for (int lo = from; lo < upto; lo += slice) {
    const int hi = upto - lo < slice ? upto : lo + slice;
#if KELVORA_WIDE
    if (f->wide) {
      add_chains_wide<G1, G2>(f, a, b, lo, hi);
      continue;
    }
#endif
    add_chains_plain<G1, G2>(f, a, b, lo, hi);
  }
}

// Each dispatch below has a case for every count it accepts: 0 to kGroup
// chains of a second row, 1 to kGroup of a first, and a row's own chains,
// 1 to 2 kGroup at a time.  A count outside them is a fault of the caller.
static_assert(kGroup == 8,
              "the chain dispatches have a case for each count up to kGroup, "
              "and up to 2 kGroup for a row's own chains");

template <int G1>
void add_chains_with(Fast *f, const Chains &a, const Chains &b,
                     int from, int upto) {
  switch (b.n) {
    case 0: add_chains<G1, 0>(f, a, b, from, upto); break;
    case 1: add_chains<G1, 1>(f, a, b, from, upto); break;
    case 2: add_chains<G1, 2>(f, a, b, from, upto); break;
    case 3: add_chains<G1, 3>(f, a, b, from, upto); break;
    case 4: add_chains<G1, 4>(f, a, b, from, upto); break;
    case 5: add_chains<G1, 5>(f, a, b, from, upto); break;
    case 6: add_chains<G1, 6>(f, a, b, from, upto); break;
    case 7: add_chains<G1, 7>(f, a, b, from, upto); break;
    case 8: add_chains<G1, 8>(f, a, b, from, upto); break;
    default: KELVORA_INVARIANT(false); break;
  }
}

}  // namespace

void run_chains(Fast *f, const Chains &a, const Chains &b, int from,
                int upto) {
  switch (a.n) {
    case 1: add_chains_with<1>(f, a, b, from, upto); break;
    case 2: add_chains_with<2>(f, a, b, from, upto); break;
    case 3: add_chains_with<3>(f, a, b, from, upto); break;
    case 4: add_chains_with<4>(f, a, b, from, upto); break;
    case 5: add_chains_with<5>(f, a, b, from, upto); break;
    case 6: add_chains_with<6>(f, a, b, from, upto); break;
    case 7: add_chains_with<7>(f, a, b, from, upto); break;
    case 8: add_chains_with<8>(f, a, b, from, upto); break;
    default: KELVORA_INVARIANT(false); break;
  }
}

void run_row_chains(Fast *f, const Chains &a, int from, int upto) {
  const Chains none;
  for (int i = 0; i < a.n; i += 2 * kGroup) {
    Chains part = a;
    part.ks = a.ks + i;
    part.n = a.n - i < 2 * kGroup ? a.n - i : 2 * kGroup;
    switch (part.n) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8: run_chains(f, part, none, from, upto); break;
      case 9: add_chains<9, 0>(f, part, none, from, upto); break;
      case 10: add_chains<10, 0>(f, part, none, from, upto); break;
      case 11: add_chains<11, 0>(f, part, none, from, upto); break;
      case 12: add_chains<12, 0>(f, part, none, from, upto); break;
      case 13: add_chains<13, 0>(f, part, none, from, upto); break;
      case 14: add_chains<14, 0>(f, part, none, from, upto); break;
      case 15: add_chains<15, 0>(f, part, none, from, upto); break;
      case 16: add_chains<16, 0>(f, part, none, from, upto); break;
      default: KELVORA_INVARIANT(false); break;
    }
  }
}

bool exact_is_cheap(Fast *f, int k) {
  const std::uint64_t *qk = terms_mask(f, k);
  long long cost = 0;
  int looked = f->row_words;
  for (int word = 0; word < f->row_words; ++word) {
    for (std::uint64_t bits = qk[word]; bits != 0; bits &= bits - 1) {
      ++looked;
      cost += kExactTermCost * f->counts[word * 64 + lowest_bit(bits)];
      if (cost >= f->p) {
        charge(f, looked);
        return false;
      }
    }
  }
  charge(f, looked);
  return true;
}

namespace {

// sum_rows() where column m alone counts for column k: the union is column
// m's bitmap, and each row visited adds one term, B[l][m]'s.  The same
// terms in the same order, without the words of each row, and charged as
// sum_rows() charges them.
double sum_rows_sole(Fast *f, int j, int k, int m, int first, double s) {
  const double *pj = f->P[j];
  const double qmk = f->Q[m][k];
  const std::uint64_t *col = nz_row(f->cnz, f->col_words, m);
  const long long per_row = f->row_words + kExactTermCost;
  for (int rw = first >> 6; rw < f->col_words; ++rw) {
    std::uint64_t rows = col[rw];
    if (rw == first >> 6) rows &= ~std::uint64_t{0} << (first & 63);
    long long visited = 0;
    for (; rows != 0; rows &= rows - 1) {
      const int l = rw * 64 + lowest_bit(rows);
      ++visited;
      const double bp = b_row(f, l)[m] * pj[l];
      const double term = bp * qmk;
      s = s + term;
    }
    charge(f, f->row_words + 1 + visited * per_row);
  }
  return s;
}

}  // namespace

// Only the rows that hold a non-zero B[l][m] in one of the columns m that
// count for column k are visited: the union of those columns' bitmaps.
double sum_rows(Fast *f, int j, int k, int first, double s) {
  const std::uint64_t *qk = terms_mask(f, k);
  const double *pj = f->P[j];
  if (f->row_words == 1 && qk[0] == f->ones[0]) {
    // Every column counts and a row's bits fit one word: the common dense
    // case, walked without the union of columns.
    long long terms = 0;
    const int *live = f->live;
    for (int i = live_from(f, first); i < f->live_count; ++i) {
      const int l = live[i];
      std::uint64_t bits = b_word(f, l, 0);
      const double pjl = pj[l];
      const double *bl = b_row(f, l);
      do {
        const int m = lowest_bit(bits);
        bits &= bits - 1;
        ++terms;
        const double bp = bl[m] * pjl;
        const double term = bp * f->Q[m][k];
        s = s + term;
      } while (bits != 0);
    }
    charge(f, 64 + kExactTermCost * terms);
    return s;
  }
  if (f->skip_q_zeros && f->sole[k] >= 0)
    return sum_rows_sole(f, j, k, f->sole[k], first, s);
  // Charged block by block of 64 rows, as the work is done: the words of
  // the union formed, each visited row's words, and the terms added.
  for (int rw = first >> 6; rw < f->col_words; ++rw) {
    std::uint64_t rows = 0;
    long long work = f->row_words;
    for (int word = 0; word < f->row_words; ++word) {
      for (std::uint64_t bits = qk[word]; bits != 0; bits &= bits - 1) {
        const int m = word * 64 + lowest_bit(bits);
        rows |= nz_row(f->cnz, f->col_words, m)[rw];
        ++work;
      }
    }
    if (rw == first >> 6) rows &= ~std::uint64_t{0} << (first & 63);
    for (; rows != 0; rows &= rows - 1) {
      const int l = rw * 64 + lowest_bit(rows);
      const std::uint64_t *row = nz_row(f->bnz, f->row_words, l);
      const double pjl = pj[l];
      const double *bl = b_row(f, l);
      work += f->row_words;
      for (int word = 0; word < f->row_words; ++word) {
        for (std::uint64_t bits = row[word] & qk[word]; bits != 0;
             bits &= bits - 1) {
          const int m = word * 64 + lowest_bit(bits);
          work += kExactTermCost;
          const double bp = bl[m] * pjl;
          const double term = bp * f->Q[m][k];
          s = s + term;
        }
      }
    }
    charge(f, work);
  }
  return s;
}

namespace {

// The lanes of diagonal_sums(), compiled once plainly and once for 256-bit
// vectors: the same operations on the same lanes, so the same bits.
KELVORA_INLINE void diagonal_body(Fast *f, int j,
                                         double *__restrict s) {
  const int q = f->q;
  const double *__restrict pj = f->P[j];
  const double *__restrict qd = f->qdiag;
  for (int k = 0; k < q; ++k) s[k] = 0.0;
  charge(f, q);
  for (int i = 0; i < f->live_count; ++i) {
    const int l = f->live[i];
    const double pjl = pj[l];
    const double *__restrict bl = b_row(f, l);
    // One lane per column; nothing crosses lanes.
    for (int k = 0; k < q; ++k) {
      const double bp = bl[k] * pjl;
      const double term = bp * qd[k];
      s[k] = s[k] + term;
    }
    charge(f, q + 1);
  }
}

void diagonal_plain(Fast *f, int j, double *s) { diagonal_body(f, j, s); }

#if KELVORA_WIDE
__attribute__((target("avx2"))) void diagonal_wide(Fast *f, int j,
                                                   double *s) {
  diagonal_body(f, j, s);
}
#endif

}  // namespace

void diagonal_sums(Fast *f, int j, double *s) {
#if KELVORA_WIDE
  if (f->wide) {
    diagonal_wide(f, j, s);
    return;
  }
#endif
  diagonal_plain(f, j, s);
}

int list_nonzero(Fast *f, int j, int *ks) {
  const std::uint64_t *brow = nz_row(f->bnz, f->row_words, j);
  int n = 0;
  for (int word = 0; word < f->row_words; ++word)
    for (std::uint64_t bits = brow[word]; bits != 0; bits &= bits - 1)
      ks[n++] = word * 64 + lowest_bit(bits);
  charge(f, f->row_words + n);
  return n;
}

}  // namespace kelvora
