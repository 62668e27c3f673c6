// Included first by every translation unit of the library.
//
// kelvora promises the same bits on every compiler and processor, so each
// product, quotient, sum and difference must be rounded to double on its own.
// GCC contracts a*b+c into a fused multiply-add by default in its GNU modes,
// and clang within expressions; both are switched off here rather than in
// Makevars, where R CMD check does not allow -f flags.
#ifndef KELVORA_EXACT_FP_H
#define KELVORA_EXACT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cfloat>

// Wider intermediates (x87) or value-changing optimisations would break the
// same promise; refuse to build rather than return different numbers.
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "kelvora needs double arithmetic without wider intermediates"
#endif
#if defined(__FAST_MATH__)
#error "kelvora must not be built with -ffast-math"
#endif

#endif
