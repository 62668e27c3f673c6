// The one way an R entry runs work that holds storage of its own (malloc'd
// blocks, a core's workspace) across calls that may leave by a long jump:
// R's errors, interrupts at a poll, setTimeLimit(), a stop flag.
//
// unwind_protect(call, body, release) runs body(call) under
// R_UnwindProtect, and release(call) after it on every path: on return,
// and on any jump out, after which R carries its own condition on to the
// caller.  So that nothing leaks:
//   - body obtains every block itself, and fails (Rf_errorcall) from inside
//     when it cannot, so that release frees what it got that far;
//   - release frees whatever call holds and nothing else, and must be safe
//     on a call whose body never ran (every pointer starts null);
//   - call holds nothing with a destructor, since a jump skips destructors.
// The continuation token is made before body runs, so its own allocation
// failing leaves nothing behind.  The result is body's, unprotected: protect
// it before allocating anything else.
//
// Header only; entries include it after R's headers' defines.
#ifndef KELVORA_R_UNWIND_H
#define KELVORA_R_UNWIND_H

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <Rinternals.h>

namespace kelvora {

template <class Call>
struct Protected {
  Call *call;
  SEXP (*body)(Call *);
  void (*release)(Call *);
};

template <class Call>
SEXP unwind_protect(Call *call, SEXP (*body)(Call *),
                    void (*release)(Call *)) {
  Protected<Call> run{call, body, release};
  SEXP cont = PROTECT(R_MakeUnwindCont());
  SEXP out = R_UnwindProtect(
      [](void *data) -> SEXP {
        Protected<Call> *r = static_cast<Protected<Call> *>(data);
        return r->body(r->call);
      },
      &run,
      [](void *data, Rboolean) {
        Protected<Call> *r = static_cast<Protected<Call> *>(data);
        r->release(r->call);
      },
      &run, cont);
  UNPROTECT(1);
  return out;
}

}  // namespace kelvora

#endif
