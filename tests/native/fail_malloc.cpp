#include "fail_malloc.h"

#include <set>

// Counts the core's allocations and fails the armed one.
extern "C" void *__real_malloc(std::size_t size);
extern "C" void __real_free(void *block);
namespace {
int g_fail_at = 0;
int g_calls = 0;
std::set<void *> *g_live = nullptr;
}  // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
  if (g_fail_at == 0) return __real_malloc(size);
  ++g_calls;
  if (g_calls == g_fail_at) return nullptr;
  void *block = __real_malloc(size);
  g_live->insert(block);
  return block;
}

extern "C" void __wrap_free(void *block) {
  if (g_live != nullptr) g_live->erase(block);
  __real_free(block);
}

namespace fail_malloc {
void arm(int nth) {
  static std::set<void *> live;
  live.clear();
  g_live = &live;
  g_calls = 0;
  g_fail_at = nth;
}
void disarm() { g_fail_at = 0; }
int calls() { return g_calls; }
int live() { return static_cast<int>(g_live ? g_live->size() : 0); }
}  // namespace fail_malloc

