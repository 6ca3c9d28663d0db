// Tolvane/tool_runner.h
//
// Runs the system tools that mount and unmount the volume: one tool at a time, without a shell,
// standard input from /dev/null, standard output and error on one pipe, with a time-out, and
// reports its exit status and everything it wrote.

#ifndef TOLVANE_TOOL_RUNNER_H_
#define TOLVANE_TOOL_RUNNER_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Varnel/platform/os/logger.h"

namespace tolvane {

// The outcome of one run. Plain value.
struct RunResult {
  // The exit status, or the number of the signal that ended the tool; -1 when it could not start.
  int status = -1;
  // What the tool wrote to standard output and standard error, in the order it reached the shared
  // pipe: all of it up to ToolRunner::maxOutputKept bytes, else "..." and its last bytes (from a
  // whole character on). Empty when that is not valid UTF-8 or when the pipe was still held open
  // (by a process the tool started) 2 seconds after the tool ended. When the tool could not start:
  // the reason, "<path>: <system error text>".
  std::string output;
  // Whether the tool was still running when the time-out passed.
  bool timedOut = false;

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// The short text a failure message quotes: "timed out" for a run that timed out, else the output
// trimmed of white space at both ends when anything is left, else "" for status 0, else
// "exit status <status>".
std::string resultText(const RunResult& result);

// resultText as a part of a sentence for the user: its lines trimmed and joined by single spaces,
// without empty lines and without mount(8)'s hint "dmesg(1) may have more information after failed
// mount system call." (a user cannot read the kernel log, and it is no reason), and without full
// stops at its end: the sentence that quotes it ends with its own.
std::string resultDetail(const RunResult& result);

// Stateless apart from its logger; `run` may be called from several threads at once.
class ToolRunner final {
 public:
  // How long a tool gets to end after SIGTERM before it is sent SIGKILL.
  static constexpr std::chrono::seconds terminationGrace{2};
  // How long the pipe is read after the tool ended, for processes the tool started that still
  // hold it open.
  static constexpr std::chrono::seconds outputGrace{2};
  // How much of a tool's output is kept, from its end: what a failure message and a log line quote.
  // Far below the 64 KiB line of the helper's protocol, and enough for any tool's error message.
  static constexpr std::size_t maxOutputKept = 4096;

  explicit ToolRunner(varnel::Logger logger);

  // Starts `path` (absolute) with `arguments` and blocks until it is over: the tool ends, or
  // `timeout` passes and its process group is sent SIGTERM, then SIGKILL after `terminationGrace`
  // if it is still running; once a timed-out tool has ended, what is left of its group is killed.
  // The tool runs in a process group of its own and inherits the environment and no descriptor but
  // its standard three. Signals only a tool not yet reaped, so a signal can never reach another
  // process that took over the id.
  // Measures time on the machine's continuous clock. Logs "run <path> <arguments>" at debug level
  // first. Never throws; a tool that cannot start gives status -1 at once.
  //
  // `passed`, when not -1, is open in the tool as descriptor `passedDescriptor` (3), for example a
  // folder the tool is to reach as "/proc/self/fd/3"; it stays open here too.
  RunResult run(const std::string& path, const std::vector<std::string>& arguments,
                std::chrono::duration<double> timeout, int passed = -1) const;

  // The number of the descriptor passed to a tool.
  static constexpr int passedDescriptor = 3;

 private:
  varnel::Logger logger_;
};

}  // namespace tolvane

#endif  // TOLVANE_TOOL_RUNNER_H_
