// tests/support/peak_memory.h
//
// The growth of this process's peak resident size over a stretch of a test, for tests that show
// that hostile input ends in bounded memory. The kernel's peak (VmHWM) is reset to the current
// size when the meter starts. Threads of the test that run meanwhile count too, so measure with
// nothing else going on.

#ifndef TESTS_SUPPORT_PEAK_MEMORY_H_
#define TESTS_SUPPORT_PEAK_MEMORY_H_

#include <cstdint>

namespace varnel::testing {

class PeakMemoryMeter final {
 public:
  // Resets the peak and notes the current resident size.
  PeakMemoryMeter();

  // How far the peak resident size rose above the size at the start, in bytes.
  std::int64_t growth() const;

  // The growth to allow for work that holds at most `bytes` at a time: `bytes` in a plain build;
  // eight times as much under a sanitizer, whose memory counts what the work allocated in all
  // (AddressSanitizer keeps freed blocks in quarantine) or shadows it (ThreadSanitizer).
  static std::int64_t allowance(std::int64_t bytes);

 private:
  std::int64_t start_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_PEAK_MEMORY_H_
