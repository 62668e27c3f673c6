// Checks of what the code itself must keep true, as opposed to what the
// caller must: a count that a dispatch has a kernel for, a buffer big enough
// for what is put in it.  The native tests' build defines KELVORA_DEBUG and
// stops at the first broken one; in the package they compile to nothing, so
// that a solve costs no test of them (and calls nothing that R CMD check
// forbids).
#ifndef KELVORA_INVARIANTS_H
#define KELVORA_INVARIANTS_H

#if defined(KELVORA_DEBUG)
#define KELVORA_INVARIANT(cond) \
  do {                          \
    if (!(cond)) __builtin_trap(); \
  } while (0)
#else
#define KELVORA_INVARIANT(cond) \
  do {                          \
  } while (0)
#endif

#endif
