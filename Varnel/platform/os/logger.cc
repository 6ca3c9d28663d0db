/*
 * Wraps a logger's message in a LogRecord of views and passes it to the sink, which formats a line
 * for standard error or sends fields to the journal. Both sinks build strings of their own, which
 * can throw, and they swallow that because an exception leaving a noexcept `write` would end the
 * process.
 */
#include "Varnel/platform/os/logger.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "Varnel/platform/base/date.h"

namespace varnel {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::error:
      return LOG_ERR;
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new level has no case.
  return LOG_INFO;
}

std::string utcTimestamp() {
  return formatUTCDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now()),
                       'T', true) +
         "Z";
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

void StderrLogSink::write(const LogRecord& record) noexcept {
  try {
    std::string line = utcTimestamp();
    line.append(" ").append(record.subsystem).append("[").append(record.category).append("] ");
    line.append(logLevelName(record.level)).append(": ").append(record.message).append("\n");
    // One write per line keeps lines from concurrent threads and processes whole.
    std::size_t written = 0;
    // A write may take only part of the line, so the loop sends the rest from `written` on. An
    // error drops what is left.
    while (written < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Logging must never take the caller down.
  }
}

void JournalLogSink::write(const LogRecord& record) noexcept {
  try {
    // The views need not end in a null byte, which "%s" reads up to, so each is copied into a
    // string first.
    std::string subsystem(record.subsystem);
    std::string category(record.category);
    std::string message(record.message);
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", syslogPriority(record.level),
                    "SYSLOG_IDENTIFIER=%s", subsystem.c_str(), "QUILLBOX_SUBSYSTEM=%s",
                    subsystem.c_str(), "QUILLBOX_CATEGORY=%s", category.c_str(), nullptr);
  } catch (...) {
  }
}

std::shared_ptr<LogSink> makeSystemLogSink() {
  std::error_code error;
  // The error_code overload reports a failed check as false instead of throwing, which selects
  // standard error.
  if (std::filesystem::exists(kJournalSocket, error)) return std::make_shared<JournalLogSink>();
  return std::make_shared<StderrLogSink>();
}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void Logger::log(LogLevel level, std::string_view message) const {
  // A logger with a null sink drops its messages.
  if (sink_) sink_->write(LogRecord{level, subsystem_, category_, message});
}

}  // namespace varnel
