/*
 * Measures memory through /proc: the constructor resets the kernel's peak and then reads the
 * current size, and growth subtracts that start from the later peak. The peak belongs to the
 * process, so making a second meter resets it for the first.
 */
#include "tests/support/peak_memory.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace varnel::testing {
namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoll skips the padding and stops at the unit, so "2048 kB" gives 2048 * 1024 = 2,097,152
    // bytes.
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

}  // namespace

PeakMemoryMeter::PeakMemoryMeter() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";  // the peak starts again from the current size
  clear.close();
  // The write is buffered, so a refusal by the kernel shows once close has flushed it.
  if (!clear) throw std::runtime_error("cannot reset the peak resident size");
  start_ = statusBytes("VmRSS");
}

std::int64_t PeakMemoryMeter::growth() const { return statusBytes("VmHWM") - start_; }

std::int64_t PeakMemoryMeter::allowance(std::int64_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 8 * bytes;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 8 * bytes;
#else
  return bytes;
#endif
#else
  return bytes;
#endif
}

}  // namespace varnel::testing
