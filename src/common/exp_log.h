// Exponential and logarithm made of basic operations only (sums, products,
// quotients, comparisons and exact scaling by powers of two), so that they
// give the same bits on every platform, where the C library's exp(), log()
// and pow() differ.  No R header.
//
// Accuracy (checked against long double by the native tests): within 1 ulp
// of the exact value for log_fixed(x) and exp_fixed(x) with a normal result,
// and for pow_fixed(r, t) with r > 0 and |t log r| below 50 (so for every
// penalty sequence).
// Results that underflow to subnormal numbers are rounded twice and may be
// further off.  pow_fixed(r, 0) is exactly 1 and pow_fixed(r, 1) exactly r.
#ifndef KELVORA_EXP_LOG_H
#define KELVORA_EXP_LOG_H

namespace kelvora {

struct Poll;

double log_fixed(double x);
double exp_fixed(double x);
double pow_fixed(double r, double t);

// lambda[i] = lambda_max * pow_fixed(ratio, t_i), t_i = i / (count - 1)
// (one division), for i = 0, ..., count - 1: lambda[0] is lambda_max and
// lambda[count - 1] is lambda_max * ratio, each one rounding.  A count of 1
// gives lambda_max alone.  poll, when given, runs every few milliseconds of
// the work (common/poll.h), since a long sequence is made before any solve
// polls.
void lambda_sequence(double lambda_max, double ratio, int count,
                     double *lambda, const Poll *poll = nullptr);

}  // namespace kelvora

#endif
