// Makes the n-th allocation from the package's own code fail (1 = the next
// one), through the linker's --wrap=malloc, --wrap=calloc, --wrap=realloc
// and --wrap=free: malloc, calloc and realloc count alike.
#ifndef KELVORA_FAIL_MALLOC_H
#define KELVORA_FAIL_MALLOC_H

#include <cstddef>

namespace fail_malloc {
void arm(int nth);
void disarm();
int calls();          // allocations seen since arm()
int live();           // blocks from those allocations not yet freed
}  // namespace fail_malloc

#endif
