/*
 * Copies each log record into a list guarded by a mutex; readers get copies of it, so they can
 * look while other threads still log.
 */
#include "tests/support/capturing_log_sink.h"

#include "Varnel/platform/base/mutex.h"

namespace varnel::testing {

void CapturingLogSink::write(const LogRecord& record) noexcept {
  MutexLock lock(mutex_);
  // Owned strings keep the line valid after the record is gone.
  lines_.push_back(CapturedLine{record.level, std::string(record.subsystem),
                                std::string(record.category), std::string(record.message)});
}

std::vector<CapturedLine> CapturingLogSink::lines() const {
  MutexLock lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingLogSink::messages() const {
  MutexLock lock(mutex_);
  std::vector<std::string> messages;
  for (const CapturedLine& line : lines_) messages.push_back(line.message);
  return messages;
}

}  // namespace varnel::testing
