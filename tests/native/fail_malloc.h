// Makes the n-th malloc from the package's own code fail (1 = the next one),
// through the linker's --wrap=malloc and --wrap=free.
#ifndef KELVORA_FAIL_MALLOC_H
#define KELVORA_FAIL_MALLOC_H

#include <cstddef>

namespace fail_malloc {
void arm(int nth);
void disarm();
int calls();          // mallocs seen since arm()
int live();           // blocks from those mallocs not yet freed
}  // namespace fail_malloc

#endif
