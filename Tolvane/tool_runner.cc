#include "Tolvane/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"

// Debian 12's C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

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

// The spawn attributes and file actions of one launch, destroyed with it.
class SpawnSetup final {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from `input`, standard output and error to `output`; every signal unblocked
  // and back at its default action, so the tool starts as a fresh process would (SIGPIPE too,
  // which the helper ignores).
  int prepare(int input, int output, int passed) {
    int error = posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO);
    if (error == 0 && passed >= 0) {
      error = posix_spawn_file_actions_adddup2(&actions_, passed, ToolRunner::passedDescriptor);
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &all);
    // A process group of its own (its id is the tool's), so that a time-out reaches everything the
    // tool started and did not move elsewhere.
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error == 0) {
      error = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// A started tool: its process id (also its process group's), its process descriptor and the
// reading end of its output pipe (non-blocking).
struct StartedTool {
  pid_t pid = -1;
  FileDescriptor process;
  FileDescriptor output;

  // Signals every process in the tool's group. Only before the tool is reaped: until then its id,
  // and so the group's, cannot be taken by another process, even when the tool has ended.
  void signalGroup(int signal) const { kill(-pid, signal); }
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

  SpawnSetup setup;
  // `passed` is duplicated last: any number above 2 works, and the helper's own standard three
  // stay open for its whole life, so it is never one of them.
  if (int error = setup.prepare(null_device.get(), write_end.get(), passed); error != 0) {
    return launchError(path, error);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int error = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(),
                              environ);
      error != 0) {
    return launchError(path, error);
  }
  // Until this process reaps it, the child's id cannot be reused, so opening it by id is safe.
  FileDescriptor process(pidfd_open(pid, 0));
  if (!process.valid()) {
    int error = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return launchError(path, error);
  }
  fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  return StartedTool{pid, std::move(process), std::move(read_end)};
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
    pollfd fds[2] = {{tool.process.get(), POLLIN, 0}, {reader.pollTarget(), POLLIN, 0}};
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

// Reaps the ended tool: its exit status, or the signal that ended it.
int reap(const StartedTool& tool) {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(tool.process.get()), &info,
                WEXITED) != 0) {
    if (errno != EINTR) return -1;
  }
  return info.si_status;  // the exit status for CLD_EXITED, the signal number otherwise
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
  const StartedTool& tool = std::get<StartedTool>(started);
  OutputReader reader(tool.output.get());

  RunResult result;
  bool ended = waitForEnd(tool, reader, ContinuousClock::now() + clampedTimeout(timeout));
  if (!ended) {
    result.timedOut = true;
    tool.signalGroup(SIGTERM);
    ended = waitForEnd(tool, reader, ContinuousClock::now() + terminationGrace);
    if (!ended) tool.signalGroup(SIGKILL);
  }
  if (!ended) waitForEnd(tool, reader, std::nullopt);
  // Whatever a timed-out tool started must not run on as root after it.
  if (result.timedOut) tool.signalGroup(SIGKILL);
  result.status = reap(tool);

  bool complete = readToEnd(reader, ContinuousClock::now() + outputGrace);
  std::string output = reader.kept();
  if (complete && isValidUtf8(output)) result.output = std::move(output);
  return result;
}

}  // namespace tolvane
