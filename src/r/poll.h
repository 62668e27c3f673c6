// The one poll of every R-facing entry, handed to the core as its
// kelvora::Poll.  It runs R's own interrupt check, which also enforces
// setTimeLimit(), and, when the entry was given one, watches a stop flag: a
// file whose appearance asks the call to stop.
//
// The stop flag is for calls that run in another process on someone else's
// behalf, such as the folds of a cross-validation on parallel workers.  An
// interrupt or a time limit reaches only the process that asked for the
// work; that process creates the file (cv_blasso() does so from its exit
// handler), and every worker polling for it stops at its next look with an
// R error, releasing what it holds as after an interrupt.  The file is
// looked at with one stat() at most every kStopLook of polls, so a poll
// stays cheap however often the core calls it.
//
// The tests can also make a chosen poll stop the call (see PollWatch below),
// so that a test of a stop need not race the clock.
//
// Header only, and nothing in it has a destructor, so that an R error or an
// interrupt may leave through it at any poll.  Entries include it after R's
// headers' defines, like the rest of the R-facing code.
#ifndef KELVORA_R_POLL_H
#define KELVORA_R_POLL_H

#include <chrono>
#include <cstddef>
#include <cstring>
#include <sys/stat.h>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "common/poll.h"

namespace kelvora {

// The longest time between two looks at a stop flag.
constexpr std::chrono::milliseconds kStopLook(5);

struct StopFlag {
  const char *path = nullptr;  // null: no flag, interrupts only
  std::chrono::steady_clock::time_point next{};
};

// flag: NULL, or a character string naming the flag's file.  The string is
// R's own, so it lives as long as the entry's argument does.
inline StopFlag stop_flag(SEXP flag) {
  StopFlag s;
  if (TYPEOF(flag) == STRSXP && XLENGTH(flag) == 1 &&
      STRING_ELT(flag, 0) != NA_STRING)
    s.path = CHAR(STRING_ELT(flag, 0));
  return s;
}

// Stops with an R error once the flag's file exists.
inline void check_stop_flag(StopFlag *s) {
  if (s == nullptr || s->path == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < s->next) return;
  s->next = now + kStopLook;
  struct stat info;
  if (stat(s->path, &info) == 0)
    Rf_errorcall(R_NilValue, "stopped: the caller raised this call's stop flag");
}

// A watch on the polls, for the package's tests alone (kelvora_poll_watch,
// r/poll_watch.cpp, sets and reads it): it counts the polls of every entry,
// notes the longest stretch between two of them and whether a stop left the
// call through one, and can make the stop_at-th poll stop the call, with an
// R error or with a real SIGINT that R's own handler and interrupt check
// then take as a user's.  A stop so made is where a time limit or an
// interrupt would land, at a point a test chooses whatever the machine's
// speed.  It can also space the polls of the entries started while it is on
// more closely (every, in units of work), so that a small problem has many
// places to stop at; the slices of work between polls never change the
// order of any sum, so the results keep their bits.  Off, it costs one test
// of a flag per poll.
struct PollWatch {
  bool on = false;
  bool interrupt = false;
  bool in_poll = false;  // set while R checks for a stop: left set by one
  double polls = 0;
  double stop_at = 0;  // 0: count only
  long long every = 0;  // work between polls; 0: kPollWork
  std::chrono::steady_clock::time_point set{}, last{};
  double first = 0, longest = 0;  // seconds
};
inline PollWatch poll_watch;

// poll_r's own checks, unwatched.
inline void poll_checks(void *ctx) {
  R_CheckUserInterrupt();
  check_stop_flag(static_cast<StopFlag *>(ctx));
}

// poll_r while the watch is on.
void poll_watched(void *ctx);

// ctx: null, or the StopFlag of the call.
inline void poll_r(void *ctx) {
  if (poll_watch.on)
    poll_watched(ctx);
  else
    poll_checks(ctx);
}

inline Poll r_poll(StopFlag *flag = nullptr) {
  Poll poll;
  poll.fn = poll_r;
  poll.ctx = flag;
  if (poll_watch.on && poll_watch.every > 0) poll.every = poll_watch.every;
  return poll;
}

// Zeroes size doubles from v a few milliseconds at a time, charging pace,
// for the n x n results that R allocates uninitialised.
inline void zero_fill(double *v, R_xlen_t size, Pacer *pace) {
  for (R_xlen_t at = 0; at < size;) {
    const R_xlen_t step = size - at < (1 << 20) ? size - at : (1 << 20);
    std::memset(v + at, 0, sizeof(double) * static_cast<std::size_t>(step));
    at += step;
    pace->charge(step / 16);
  }
}

}  // namespace kelvora

#endif
