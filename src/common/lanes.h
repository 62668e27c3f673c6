// Doubles operated on lane by lane, for loops that run independent
// quantities side by side.  Each operation rounds each lane on its own,
// exactly as the scalar operation does, so a lane computes the same bits as
// a plain loop over one quantity would.  Nothing here ever combines lanes.
//
// Code that uses them is compiled twice, with 128-bit vectors for the
// baseline instruction set and with 256-bit ones for CPUs that have them,
// and chosen at run time by use_wide(): both run the same operations on the
// same lanes in the same order, so they give the same bits.
#ifndef KELVORA_LANES_H
#define KELVORA_LANES_H

#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KELVORA_WIDE 1
#else
#define KELVORA_WIDE 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KELVORA_INLINE inline __attribute__((always_inline))
// Loops over a tile's lanes, panels and columns are unrolled, so that its
// sums stay in registers.
#define KELVORA_UNROLL _Pragma("GCC unroll 16")
#else
#define KELVORA_INLINE inline
#define KELVORA_UNROLL
#endif

namespace kelvora {

#if defined(__GNUC__) || defined(__clang__)
typedef double Narrow __attribute__((vector_size(16)));
typedef double Wide __attribute__((vector_size(32)));
KELVORA_INLINE void splat(Narrow &v, double x) { v = Narrow{x, x}; }
KELVORA_INLINE void splat(Wide &v, double x) { v = Wide{x, x, x, x}; }
#else
struct Narrow {
  double v[2];
  double &operator[](int c) { return v[c]; }
  double operator[](int c) const { return v[c]; }
};
inline Narrow operator+(Narrow a, const Narrow &b) {
  for (int c = 0; c < 2; ++c) a.v[c] = a.v[c] + b.v[c];
  return a;
}
inline Narrow operator-(Narrow a, const Narrow &b) {
  for (int c = 0; c < 2; ++c) a.v[c] = a.v[c] - b.v[c];
  return a;
}
inline Narrow operator*(Narrow a, const Narrow &b) {
  for (int c = 0; c < 2; ++c) a.v[c] = a.v[c] * b.v[c];
  return a;
}
inline Narrow operator/(Narrow a, const Narrow &b) {
  for (int c = 0; c < 2; ++c) a.v[c] = a.v[c] / b.v[c];
  return a;
}
inline void splat(Narrow &v, double x) { v.v[0] = v.v[1] = x; }
#endif

// Lanes of a vector.
template <class V>
constexpr int lanes() {
  return static_cast<int>(sizeof(V) / sizeof(double));
}

// Arguments by reference: a 256-bit value passed by value would change the
// calling convention between the two builds of a function.
template <class V>
KELVORA_INLINE void load(V &v, const double *from) {
  std::memcpy(&v, from, sizeof v);
}
template <class V>
KELVORA_INLINE void store(double *to, const V &v) {
  std::memcpy(to, &v, sizeof v);
}

// Which build runs: the wide one where the CPU has it and it is allowed.
inline bool use_wide(bool allowed) {
#if KELVORA_WIDE
  return allowed && __builtin_cpu_supports("avx2");
#else
  (void)allowed;
  return false;
#endif
}

}  // namespace kelvora

#endif
