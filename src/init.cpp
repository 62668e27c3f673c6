#include "common/exact_fp.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Rdynload.h>

#include "kelvora.h"

// No routine tables: R finds every entry, the .C ones (blasso, SFGen) and
// the .Call ones declared in kelvora.h alike, by its exported name when
// the R code names it with PACKAGE = "kelvora".
void R_init_kelvora(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
