// How an R-free core lets its caller look for interrupts while it works.
//
// A core takes a Poll and calls it every so often: after about `every`
// terms of work, a term being about one term of a sum (or one element
// copied or scanned).  The R entries (r/poll.h) check for interrupts
// there, which may leave by a long jump, so a core holds nothing that needs
// a destructor across a poll.  Native tests and benchmarks pass no poll, or
// one of their own.  No R header.
#ifndef KELVORA_COMMON_POLL_H
#define KELVORA_COMMON_POLL_H

namespace kelvora {

// Terms of work between two polls by default: a few milliseconds of
// summing.
constexpr long long kPollWork = 1LL << 23;

struct Poll {
  void (*fn)(void *ctx) = nullptr;
  void *ctx = nullptr;
  long long every = kPollWork;
};

// Counts work against a Poll.  Every loop of a core charges the work it
// does where it does it, so that a stop is never further away than
// poll.every terms, whatever the sizes and whichever path a solve takes.
struct Pacer {
  Poll poll;
  long long work = 0;
  long long total = 0;  // all the work charged, for callers that weigh it
  void charge(long long terms) {
    work += terms;
    total += terms;
    if (work >= poll.every) {
      work = 0;
      if (poll.fn) poll.fn(poll.ctx);
    }
  }
};

}  // namespace kelvora

#endif
