#include "base/heap.h"

#include <malloc.h>

namespace bindle {

void ReleaseFreeHeap() {
#if defined(__GLIBC__)
  // 0 keeps no padding at the top of the main heap; the other arenas are
  // trimmed page by page whatever the argument.
  (void)malloc_trim(0);
#endif
}

}  // namespace bindle
