#include "app/freed_memory.h"

#include "platform/linux/main_thread.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace varnex::app {
namespace {

// The main thread's arena and one the other threads share. Measured with the session soak (reconnects
// every 20 s): with glibc's default (here 61 arenas) the program after each teardown grew 161, 211, 276,
// 300, 330, 354 MB; with two arenas and the trim below it stayed at 125-133 MB. The streaming threads
// allocate little besides the pictures and packets, so sharing an arena costs them little.
constexpr int kMallocArenas = 2;

bool environmentChoseArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr;
}

}  // namespace

void boundMallocArenas() {
  // Under a sanitizer's own allocator this does nothing, and there is nothing to bound.
  if (!environmentChoseArenas()) mallopt(M_ARENA_MAX, kMallocArenas);
}

void releaseFreedMemory() {
  VARNEX_ASSERT_MAIN_THREAD();
  malloc_trim(0);  // its result says only whether anything was given back
}

}  // namespace varnex::app
