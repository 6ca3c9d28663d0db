// bench/counted_calls.h
//
// Counts the calls of a benchmark program that must not grow with its work: the syncs (fsync,
// fdatasync, syncfs) and the thread starts (pthread_create). The program's own definitions take
// the place of the C library's for the whole process (SQLite, libcurl and the standard library
// included), so that every call is counted where it is asked for. Include it in one source file
// of a program only.

#ifndef BENCH_COUNTED_CALLS_H_
#define BENCH_COUNTED_CALLS_H_

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace varnel::bench {

inline std::atomic<std::int64_t> syncCalls{0};
inline std::atomic<std::int64_t> threadStarts{0};

template <typename Function>
Function* nextDefinition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace varnel::bench

extern "C" int fsync(int descriptor) {
  static auto* const next = varnel::bench::nextDefinition<int(int)>("fsync");
  varnel::bench::syncCalls.fetch_add(1, std::memory_order_relaxed);
  return next(descriptor);
}

extern "C" int fdatasync(int descriptor) {
  static auto* const next = varnel::bench::nextDefinition<int(int)>("fdatasync");
  varnel::bench::syncCalls.fetch_add(1, std::memory_order_relaxed);
  return next(descriptor);
}

extern "C" int syncfs(int descriptor) {
  static auto* const next = varnel::bench::nextDefinition<int(int)>("syncfs");
  varnel::bench::syncCalls.fetch_add(1, std::memory_order_relaxed);
  return next(descriptor);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create = int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static auto* const next = varnel::bench::nextDefinition<Create>("pthread_create");
  varnel::bench::threadStarts.fetch_add(1, std::memory_order_relaxed);
  return next(thread, attributes, start, argument);
}

#endif  // BENCH_COUNTED_CALLS_H_
