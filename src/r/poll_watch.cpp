#include "common/exact_fp.h"

#include <chrono>
#include <csignal>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <Rinternals.h>

#include "r/poll.h"

#include "kelvora.h"

// kelvora_poll_watch(stop_at, interrupt, every), for the package's tests
//   stop_at: a double; NA turns the watch off, 0 counts the polls from now
//   on, k >= 1 counts them and makes the k-th stop the call that makes it;
//   interrupt: TRUE to stop by SIGINT, FALSE by an R error; every: a
//   double, the units of work between two polls of the entries started
//   while the watch is on (see kelvora::Poll), or NA for the usual.
// Returns what the watch saw since it was last set, as
// c(polls, first, longest, in_poll): the polls counted, the seconds from its
// setting to the first poll, the longest seconds between two polls (0 when
// there were fewer than two), and 1 when a stop left through the last poll,
// 0 otherwise; and then sets it anew.  The tests set it with an exit
// handler that turns it off again, so that no watch outlives its test.

namespace kelvora {

void poll_watched(void *ctx) {
  PollWatch &w = poll_watch;
  const auto now = std::chrono::steady_clock::now();
  const double gap =
      std::chrono::duration<double>(now - (w.polls > 0 ? w.last : w.set))
          .count();
  if (w.polls == 0)
    w.first = gap;
  else if (gap > w.longest)
    w.longest = gap;
  w.last = now;
  w.polls = w.polls + 1;
  w.in_poll = true;
  if (w.stop_at > 0 && w.polls == w.stop_at) {
    w.stop_at = 0;
    if (!w.interrupt)
      Rf_errorcall(R_NilValue, "stopped at poll %.0f by the poll watch",
                   w.polls);
    // R's handler marks the interrupt pending, and the check below takes
    // it as it would a user's.
    std::raise(SIGINT);
    R_CheckUserInterrupt();
    Rf_errorcall(R_NilValue, "the poll watch's SIGINT did not interrupt R");
  }
  poll_checks(ctx);
  w.in_poll = false;
}

}  // namespace kelvora

SEXP kelvora_poll_watch(SEXP stop_at, SEXP interrupt, SEXP every) {
  kelvora::PollWatch &w = kelvora::poll_watch;
  SEXP seen = PROTECT(Rf_allocVector(REALSXP, 4));
  REAL(seen)[0] = w.polls;
  REAL(seen)[1] = w.first;
  REAL(seen)[2] = w.longest;
  REAL(seen)[3] = w.in_poll ? 1 : 0;
  const double k = Rf_asReal(stop_at);
  w = kelvora::PollWatch();
  if (!ISNAN(k)) {
    w.on = true;
    w.stop_at = k >= 1 ? k : 0;
    w.interrupt = Rf_asLogical(interrupt) == TRUE;
    const double e = Rf_asReal(every);
    if (e >= 1 && e < static_cast<double>(kelvora::kPollWork))
      w.every = static_cast<long long>(e);
    w.set = std::chrono::steady_clock::now();
  }
  UNPROTECT(1);
  return seen;
}
