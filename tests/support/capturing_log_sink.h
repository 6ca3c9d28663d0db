// tests/support/capturing_log_sink.h
//
// A log sink that keeps every record it is given, for tests that check log lines.

#ifndef TESTS_SUPPORT_CAPTURING_LOG_SINK_H_
#define TESTS_SUPPORT_CAPTURING_LOG_SINK_H_

#include <mutex>
#include <string>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/logger.h"

namespace varnel::testing {

struct CapturedLine {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
};

// Thread-safe.
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;

  std::vector<CapturedLine> lines() const;
  // The messages alone, in order.
  std::vector<std::string> messages() const;

 private:
  mutable Mutex mutex_;
  std::vector<CapturedLine> lines_ GUARDED_BY(mutex_);
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_CAPTURING_LOG_SINK_H_
