// Varnel/diagnostics/command.h
//
// Runs one external system tool to its end under a time limit and hands back its termination
// status, the combined and trimmed text of what it wrote, and its raw standard output. Every tool
// that the diagnostics and the installation checks call goes through `Command::run`, which never
// fails: a tool that cannot start, a cancellation and a time-out all end in an ordinary `Output`.
//
//   Command command(clock);
//   Command::Output listed = command.run("/usr/sbin/losetup", {"--list", "--json"}, 30s);
//
// On Linux each tool is started without a shell (posix_spawn) in a process group of its own and
// held by a process descriptor, so that the delayed kill can never hit a process that took over a
// reused id. Both pipes are drained at once on the calling thread (poll), so a tool that fills one
// while the other is being read never blocks. Time (the time-out, the delay before SIGKILL, the
// grace for pipes held open) runs on the injectable `Clock`.

#ifndef VARNEL_DIAGNOSTICS_COMMAND_H_
#define VARNEL_DIAGNOSTICS_COMMAND_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/timer.h"

namespace varnel {

// Thread-safe: any number of runs may go on at once, from any threads. Owns one timer thread for
// the time-outs and delayed kills of all its runs.
class Command final {
 public:
  // The outcome of one run. Plain value.
  struct Output {
    // The tool's termination status: its exit status, or the number of the signal that ended it
    // (9 for SIGKILL, 15 for SIGTERM, 11 for SIGSEGV); -1 when the tool was never started.
    std::int32_t status = -1;
    // Standard output decoded as UTF-8 (every ill-formed sequence replaced by U+FFFD), then, when
    // standard error is not empty, a line feed (only when the text so far is not empty) and
    // standard error decoded the same way; white space and line breaks trimmed from both ends.
    // When the tool was not started: the executable, ": " and the reason, untrimmed.
    std::string text;
    // Standard output exactly as read; empty when the tool was not started.
    Bytes data;

    friend bool operator==(const Output&, const Output&) = default;
  };

  // Takes a piece of a tool's standard output as it is read; returns whether it wants more.
  using OutputSink = std::function<bool(std::string_view)>;

  // How long a tool that was asked to stop gets before SIGKILL.
  static constexpr std::chrono::seconds killDelay{2};
  // How long the pipes are still read after the tool itself has ended, for a process it started
  // (a daemon it forked) that holds them open.
  static constexpr std::chrono::seconds outputGrace{2};

  // `clock` must outlive the command. Starts the timer thread.
  explicit Command(const Clock& clock);

  // Joins the timer thread. REQUIRES: no run is going on.
  ~Command() = default;

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Runs `executable` (an absolute path) with `arguments` as they are, without a shell, standard
  // input from /dev/null, the environment and working directory of this process, and blocks until
  // the run is over. Never throws (but std::bad_alloc).
  //
  // - Not started (missing, not executable, any other launch error): status -1, text
  //   "<executable>: <system error text>", data empty.
  // - `stop` already requested: nothing is started; status -1, text "<executable>: the operation
  //   was cancelled".
  // - `timeout` passes (counted on the clock from the start of the tool; zero or negative stops
  //   the tool right after it started) or `stop` is requested while it runs: the tool's whole
  //   process group is sent SIGTERM, and SIGKILL `killDelay` later while the tool still runs;
  //   once the tool has ended, what is left of its group is killed. The output is what the tool
  //   wrote before it ended, the status what it ended with.
  // - The tool ends but something holds its pipes open: they are read for `outputGrace` more,
  //   then the group is killed and the run returns with what was read. A process that left the
  //   tool's group (setsid) is out of reach and may live on.
  // A non-zero status is not a failure of the runner; callers judge it.
  Output run(const std::string& executable, const std::vector<std::string>& arguments,
             std::chrono::nanoseconds timeout, std::stop_token stop = {}) const;

  // The same, but standard output is handed to `sink` piece by piece as it is read, on the
  // calling thread, instead of being kept: the run holds no more of it than one read. `data` is
  // then empty and `text` is standard error alone, decoded and trimmed as above. Once `sink`
  // returns false, the tool is stopped as a stop request stops it, and the rest of its output is
  // read and dropped. `sink` may throw only std::bad_alloc.
  Output run(const std::string& executable, const std::vector<std::string>& arguments,
             std::chrono::nanoseconds timeout, std::stop_token stop, const OutputSink& sink) const;

 private:
  // Runs the time-outs, the delayed kills and the ends of the grace of every run, on the clock.
  // Thread-safe, hence mutable: runs share it.
  mutable Timer timer_;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_COMMAND_H_
