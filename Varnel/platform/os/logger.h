// Varnel/platform/os/logger.h
//
// Logging: a `Logger` names a subsystem and a category and writes messages at debug, info or error
// level to a `LogSink`. `makeSystemLogSink` picks the system journal when it is there and standard
// error otherwise; tests hand in a sink of their own to capture lines.

#ifndef VARNEL_PLATFORM_OS_LOGGER_H_
#define VARNEL_PLATFORM_OS_LOGGER_H_

#include <memory>
#include <string>
#include <string_view>

namespace varnel {

enum class LogLevel { debug, info, error };

// Returns "debug", "info" or "error".
std::string_view logLevelName(LogLevel level);

// One message on its way to a sink. The views point into the logger and the caller's message and
// are valid only during `LogSink::write`.
struct LogRecord {
  LogLevel level;
  std::string_view subsystem;
  std::string_view category;
  std::string_view message;
};

// Where log records go. Implementations must be safe for concurrent calls and must not throw.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) noexcept = 0;
};

// Writes each record as one line to standard error:
// "<UTC time> <subsystem>[<category>] <level>: <message>".
class StderrLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
};

// Sends each record to the systemd journal with PRIORITY, SYSLOG_IDENTIFIER (the subsystem) and the
// fields QUILLBOX_SUBSYSTEM and QUILLBOX_CATEGORY.
class JournalLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
};

// The journal sink when the journal's socket exists, else the standard-error sink.
std::shared_ptr<LogSink> makeSystemLogSink();

// A named source of log lines. Cheap to copy; safe for concurrent use when its sink is.
class Logger final {
 public:
  Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink);

  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void log(LogLevel level, std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_LOGGER_H_
