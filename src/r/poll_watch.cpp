#include "common/exact_fp.h"

#include <chrono>
#include <csignal>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <Rinternals.h>

#include "r/poll.h"

#include "kelvora.h"

// kelvora_poll_watch(stop_at, interrupt), for the package's tests only
//   stop_at: a double; NA turns the watch off, 0 counts the polls from now
//   on, k >= 1 counts them and makes the k-th stop the call that makes it;
//   interrupt: TRUE to stop by SIGINT, FALSE by an R error.
// Returns what the watch saw since it was last set, as
// c(polls, first, longest): the polls counted, the seconds from its setting
// to the first poll, and the longest seconds between two polls (both 0
// without polls), and then sets it anew.  The tests set it with an exit
// handler that turns it off again, so that no watch outlives its test.

namespace kelvora {

bool poll_watched() {
  PollWatch &w = poll_watch;
  const auto now = std::chrono::steady_clock::now();
  const double gap =
      std::chrono::duration<double>(now - (w.polls > 0 ? w.last : w.set))
          .count();
  if (w.polls == 0) w.first = gap;
  if (gap > w.longest) w.longest = gap;
  w.last = now;
  w.polls = w.polls + 1;
  if (w.stop_at == 0 || w.polls != w.stop_at) return false;
  w.stop_at = 0;
  if (!w.interrupt)
    Rf_errorcall(R_NilValue, "stopped at poll %.0f by the poll watch",
                 w.polls);
  std::raise(SIGINT);
  return true;
}

}  // namespace kelvora

SEXP kelvora_poll_watch(SEXP stop_at, SEXP interrupt) {
  kelvora::PollWatch &w = kelvora::poll_watch;
  SEXP seen = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(seen)[0] = w.polls;
  REAL(seen)[1] = w.first;
  REAL(seen)[2] = w.longest;
  const double k = Rf_asReal(stop_at);
  w = kelvora::PollWatch();
  if (!ISNAN(k)) {
    w.on = true;
    w.stop_at = k >= 1 ? k : 0;
    w.interrupt = Rf_asLogical(interrupt) == TRUE;
    w.set = std::chrono::steady_clock::now();
  }
  UNPROTECT(1);
  return seen;
}
