#include "fail_malloc.h"

#include <set>

// Counts the core's allocations and fails the armed one.
extern "C" void *__real_malloc(std::size_t size);
extern "C" void *__real_calloc(std::size_t count, std::size_t size);
extern "C" void *__real_realloc(void *block, std::size_t size);
extern "C" void __real_free(void *block);
namespace {
int g_fail_at = 0;
int g_calls = 0;
std::set<void *> *g_live = nullptr;

// Whether this allocation is the one to fail.
bool failing() {
  ++g_calls;
  return g_calls == g_fail_at;
}
}  // namespace

extern "C" void *__wrap_malloc(std::size_t size) {
  if (g_fail_at == 0) return __real_malloc(size);
  if (failing()) return nullptr;
  void *block = __real_malloc(size);
  g_live->insert(block);
  return block;
}

extern "C" void *__wrap_calloc(std::size_t count, std::size_t size) {
  if (g_fail_at == 0) return __real_calloc(count, size);
  if (failing()) return nullptr;
  void *block = __real_calloc(count, size);
  g_live->insert(block);
  return block;
}

// A failed realloc leaves the old block held, as the real one does.
extern "C" void *__wrap_realloc(void *old, std::size_t size) {
  if (g_fail_at == 0) return __real_realloc(old, size);
  if (failing()) return nullptr;
  void *block = __real_realloc(old, size);
  if (block != nullptr) {
    g_live->erase(old);
    g_live->insert(block);
  }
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
