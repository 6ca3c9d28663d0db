// Varnel/platform/os/freed_memory.h
//
// Gives the memory a process has freed back to the system. The allocator keeps freed blocks for
// reuse and hands back by itself only what lies free at the top of its heaps, so a process whose
// burst of many small allocations is over (the state of a million listed names, say) otherwise
// stays at the resident size of its peak, however much of it is free.

#ifndef VARNEL_PLATFORM_OS_FREED_MEMORY_H_
#define VARNEL_PLATFORM_OS_FREED_MEMORY_H_

namespace varnel {

// Returns the whole free pages of every heap of the process's allocator to the system; the blocks
// stay free for reuse, and the next use of such a page faults in a zeroed one. Walks every heap,
// so call it once a burst is over, not on every free. Never fails. Thread-safe.
void releaseFreedMemory();

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_FREED_MEMORY_H_
