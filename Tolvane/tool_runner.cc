#include "Tolvane/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <variant>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/spawned_process.h"

namespace tolvane {
namespace {

using varnel::ContinuousClock;
using varnel::FileDescriptor;
using varnel::Instant;

std::string launchError(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t code;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// A started tool and the reading end of its output pipe (non-blocking).
struct StartedTool {
  varnel::SpawnedProcess process;
  FileDescriptor output;
};

// Starts the tool, or gives the launch error's text.
std::variant<StartedTool, std::string> start(const std::string& path,
                                             const std::vector<std::string>& arguments,
                                             int passed) {
  FileDescriptor null_device(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_device.valid()) return launchError(path, errno);
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return launchError(path, errno);
  FileDescriptor read_end(pipe_ends[0]);
  FileDescriptor write_end(pipe_ends[1]);
  fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  try {
    // `passed` may be any number above 2: the helper's own standard three stay open for its whole
    // life, so it is never one of them.
    varnel::SpawnedProcess process(path, arguments,
                                   {null_device.get(), write_end.get(), write_end.get(), passed});
    return StartedTool{std::move(process), std::move(read_end)};
  } catch (const std::system_error& error) {
    return launchError(path, error.code().value());
  }
}

// Reads the tool's output pipe to its end, a bit at a time, whenever it has data, and keeps the
// last ToolRunner::maxOutputKept bytes of it.
class OutputReader final {
 public:
  explicit OutputReader(int fd) : fd_(fd) {}

  // The descriptor to poll, or -1 once the end was read.
  int pollTarget() const { return ended_ ? -1 : fd_; }
  bool ended() const { return ended_; }

  // The end of the output: all of it when it fits, else its last bytes after "...", starting at a
  // whole UTF-8 character.
  std::string kept() const {
    constexpr std::size_t kMax = ToolRunner::maxOutputKept;
    if (!dropped_ && bytes_.size() <= kMax) return bytes_;
    std::size_t start = bytes_.size() > kMax ? bytes_.size() - kMax : 0;
    for (int i = 0; i < 3 && start < bytes_.size() && isContinuationByte(bytes_[start]); ++i) {
      ++start;
    }
    return "..." + bytes_.substr(start);
  }

  // Reads what is there without blocking.
  void readAvailable() {
    char buffer[65536];
    while (!ended_) {
      ssize_t count = read(fd_, buffer, sizeof buffer);
      if (count > 0) {
        bytes_.append(buffer, static_cast<std::size_t>(count));
        // Trimmed in steps, so that a flood costs no more than a copy per maxOutputKept bytes.
        if (bytes_.size() > 2 * ToolRunner::maxOutputKept) {
          bytes_.erase(0, bytes_.size() - ToolRunner::maxOutputKept);
          dropped_ = true;
        }
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else if (count < 0 && errno == EAGAIN) {
        return;
      } else {
        ended_ = true;  // end of file, or an error that no later read will mend
      }
    }
  }

 private:
  static bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  int fd_;
  bool ended_ = false;
  bool dropped_ = false;  // whether bytes were dropped from the front
  std::string bytes_;
};

// Polls `fds` until one is ready or `deadline` (if any) has passed; returns false on time-out.
// A deadline already passed still checks readiness once.
bool pollUntil(pollfd* fds, nfds_t count, std::optional<Instant> deadline) {
  while (true) {
    timespec timeout{};
    timespec* timeout_pointer = nullptr;
    if (deadline) {
      auto remaining = std::max(*deadline - ContinuousClock::now(), ContinuousClock::duration(0));
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
      timeout = timespec{static_cast<time_t>(seconds.count()),
                         static_cast<long>((remaining - seconds).count())};
      timeout_pointer = &timeout;
    }
    int ready = ppoll(fds, count, timeout_pointer, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;  // an error other than EINTR cannot happen with valid arguments
  }
}

// Waits until the tool ends or `deadline` passes, draining its output meanwhile. Returns whether it
// ended; with no deadline, waits as long as it takes.
bool waitForEnd(const StartedTool& tool, OutputReader& reader, std::optional<Instant> deadline) {
  while (true) {
    pollfd fds[2] = {{tool.process.descriptor(), POLLIN, 0}, {reader.pollTarget(), POLLIN, 0}};
    bool ready = pollUntil(fds, 2, deadline);
    if (fds[1].revents != 0) reader.readAvailable();
    if (fds[0].revents != 0) return true;
    if (!ready) return false;
  }
}

// Reads the output until its end or `deadline`; returns whether the end was reached.
bool readToEnd(OutputReader& reader, Instant deadline) {
  while (!reader.ended()) {
    pollfd fds[1] = {{reader.pollTarget(), POLLIN, 0}};
    if (!pollUntil(fds, 1, deadline)) return false;
    reader.readAvailable();
  }
  return true;
}

ContinuousClock::duration clampedTimeout(std::chrono::duration<double> timeout) {
  constexpr std::chrono::duration<double> kLongest = std::chrono::hours(24 * 365);
  if (!(timeout > std::chrono::duration<double>(0))) return ContinuousClock::duration(0);
  return std::chrono::duration_cast<ContinuousClock::duration>(std::min(timeout, kLongest));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ' ';
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string resultText(const RunResult& result) {
  if (result.timedOut) return "timed out";
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  std::string_view output = result.output;
  std::size_t first = output.find_first_not_of(kWhiteSpace);
  if (first != std::string_view::npos) {
    std::size_t last = output.find_last_not_of(kWhiteSpace);
    return std::string(output.substr(first, last - first + 1));
  }
  if (result.status == 0) return "";
  return "exit status " + std::to_string(result.status);
}

std::string resultDetail(const RunResult& result) {
  constexpr std::string_view kWhiteSpace = " \t\v\f\r";
  constexpr std::string_view kKernelLogHint = "dmesg(1) may have more information";
  const std::string text = resultText(result);
  std::string detail;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::size_t first = line.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kWhiteSpace) - first + 1);
    if (line.starts_with(kKernelLogHint)) continue;
    if (!detail.empty()) detail += ' ';
    detail += line;
  }
  while (!detail.empty() && detail.back() == '.') detail.pop_back();
  return detail;
}

ToolRunner::ToolRunner(varnel::Logger logger) : logger_(std::move(logger)) {}

RunResult ToolRunner::run(const std::string& path, const std::vector<std::string>& arguments,
                          std::chrono::duration<double> timeout, int passed) const {
  logger_.debug("run " + path + " " + joined(arguments));
  std::variant<StartedTool, std::string> started = start(path, arguments, passed);
  if (auto* error = std::get_if<std::string>(&started)) return RunResult{-1, *error, false};
  StartedTool& tool = std::get<StartedTool>(started);
  OutputReader reader(tool.output.get());

  RunResult result;
  bool ended = waitForEnd(tool, reader, ContinuousClock::now() + clampedTimeout(timeout));
  if (!ended) {
    result.timedOut = true;
    tool.process.signalGroup(SIGTERM);
    ended = waitForEnd(tool, reader, ContinuousClock::now() + terminationGrace);
    if (!ended) tool.process.signalGroup(SIGKILL);
  }
  if (!ended) waitForEnd(tool, reader, std::nullopt);
  // Whatever a timed-out tool started must not run on as root after it.
  if (result.timedOut) tool.process.signalGroup(SIGKILL);
  result.status = tool.process.wait();

  bool complete = readToEnd(reader, ContinuousClock::now() + outputGrace);
  std::string output = reader.kept();
  if (complete && isValidUtf8(output)) result.output = std::move(output);
  return result;
}

}  // namespace tolvane
