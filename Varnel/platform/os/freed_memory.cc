/*
 * Trims the allocator's heaps with a pad of zero bytes.
 */
#include "Varnel/platform/os/freed_memory.h"

#include <malloc.h>

namespace varnel {

void releaseFreedMemory() { (void)::malloc_trim(0); }

}  // namespace varnel
