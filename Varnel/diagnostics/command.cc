#include "Varnel/diagnostics/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "Varnel/platform/base/error_number_text.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/icu/unicode.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/spawned_process.h"

namespace varnel {
namespace {

Command::Output notStarted(const std::string& executable, std::string_view reason) {
  return Command::Output{-1, executable + ": " + std::string(reason), {}};
}

// Both ends close-on-exec, so that tools started meanwhile by other runs do not inherit them (and
// hold this run's pipes open); the reading end does not block.
struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

std::optional<Pipe> makePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  Pipe pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  fcntl(pipe.read.get(), F_SETFL, fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
  return pipe;
}

// One pipe of the tool being read to its end.
struct PipeReader {
  FileDescriptor fd;
  Bytes bytes;
  // When set, takes what is read instead of `bytes`, until it wants no more.
  const Command::OutputSink* sink = nullptr;
  bool declined = false;        // the sink wants no more
  bool declineHandled = false;  // and the run has acted on it

  bool open() const { return fd.valid(); }
  int pollTarget() const { return fd.valid() ? fd.get() : -1; }

  // Whether the sink has declined more since the last call.
  bool newlyDeclined() {
    if (!declined || declineHandled) return false;
    declineHandled = true;
    return true;
  }

  void take(const std::uint8_t* data, std::size_t count) {
    if (sink == nullptr) {
      bytes.insert(bytes.end(), data, data + count);
    } else if (!declined) {
      declined = !(*sink)(std::string_view(reinterpret_cast<const char*>(data), count));
    }
  }

  // Reads what is there without blocking; closes the pipe at its end (or on an error that no later
  // read would mend).
  void readAvailable() {
    std::uint8_t buffer[65536];
    while (fd.valid()) {
      ssize_t count = read(fd.get(), buffer, sizeof buffer);
      if (count > 0) {
        take(buffer, static_cast<std::size_t>(count));
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else if (count < 0 && errno == EAGAIN) {
        return;
      } else {
        fd.reset();
      }
    }
  }
};

// Polls without a time limit; EINTR repeats.
void pollAll(pollfd* fds, nfds_t count) {
  while (poll(fds, count, -1) < 0 && errno == EINTR) {
  }
}

void drainEventCounter(int fd) {
  std::uint64_t value = 0;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

std::string combinedText(const Bytes& output, const Bytes& errors) {
  std::string text = unicode::decodeReplacingInvalid(toString(output));
  if (!errors.empty()) {
    if (!text.empty()) text += '\n';
    text += unicode::decodeReplacingInvalid(toString(errors));
  }
  // The decoded text is well-formed, so trimming always gives a value.
  return unicode::trimmingWhitespaceAndNewlines(text).value_or(std::move(text));
}

// The state of one run that the run's thread, the timer's items and the stop callback share.
struct ProcessBox {
  // Counts stop requests and the end of the grace, for the run's thread to see in its poll.
  // Constant after construction; written without the lock.
  const FileDescriptor wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // `process` is set once, at the launch, by the run's thread; `finished` is set once the run has
  // reaped the tool, and from then on nothing signals its group.
  Mutex lock;
  bool stopped GUARDED_BY(lock) = false;
  bool graceOver GUARDED_BY(lock) = false;
  bool finished GUARDED_BY(lock) = false;
  std::optional<SpawnedProcess> process GUARDED_BY(lock);
  std::vector<Timer::Id> timers GUARDED_BY(lock);

  void notify() const {
    std::uint64_t one = 1;
    while (write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // The delayed kill: SIGKILL to the group when the tool has not been reaped.
  void killIfRunning() {
    MutexLock guard(lock);
    if (!finished && process) process->signalGroup(SIGKILL);
  }
};

// Asks the box's tool to stop: SIGTERM to its group now and a kill check `killDelay` later, while
// it runs; before the launch it only prevents the launch; after the end it changes nothing.
void stopBox(Timer& timer, const std::shared_ptr<ProcessBox>& box) {
  {
    MutexLock guard(box->lock);
    box->stopped = true;
    box->notify();
    if (box->finished || !box->process || box->process->hasEnded()) return;
    box->process->signalGroup(SIGTERM);
  }
  Timer::Id check = timer.scheduleAfter(Command::killDelay, [box] { box->killIfRunning(); });
  MutexLock guard(box->lock);
  box->timers.push_back(check);
}

// Reads both pipes until the tool ends; returns once its process descriptor is readable. A sink
// that wants no more output stops the tool.
void readWhileRunning(Timer& timer, const std::shared_ptr<ProcessBox>& box, PipeReader& output,
                      PipeReader& errors) {
  int process = -1;
  {
    MutexLock guard(box->lock);
    process = box->process->descriptor();
  }
  while (true) {
    pollfd fds[3] = {
        {output.pollTarget(), POLLIN, 0}, {errors.pollTarget(), POLLIN, 0}, {process, POLLIN, 0}};
    pollAll(fds, 3);
    if (fds[0].revents != 0) output.readAvailable();
    if (fds[1].revents != 0) errors.readAvailable();
    if (output.newlyDeclined()) stopBox(timer, box);
    if (fds[2].revents != 0) return;
  }
}

// Reads what the ended tool left in its pipes, and what processes it started still write there,
// until both pipes end or the grace is over or the run is stopped.
void finishReading(Timer& timer, const std::shared_ptr<ProcessBox>& box, PipeReader& output,
                   PipeReader& errors) {
  // The tool has ended. A stopped tool's group goes with it.
  {
    MutexLock guard(box->lock);
    if (box->stopped) box->process->signalGroup(SIGKILL);
  }
  if (!output.open() && !errors.open()) return;
  Timer::Id grace = timer.scheduleAfter(Command::outputGrace, [box] {
    MutexLock guard(box->lock);
    box->graceOver = true;
    box->notify();
  });
  {
    MutexLock guard(box->lock);
    box->timers.push_back(grace);
  }
  while (output.open() || errors.open()) {
    pollfd fds[3] = {{output.pollTarget(), POLLIN, 0},
                     {errors.pollTarget(), POLLIN, 0},
                     {box->wake.get(), POLLIN, 0}};
    pollAll(fds, 3);
    if (fds[0].revents != 0) output.readAvailable();
    if (fds[1].revents != 0) errors.readAvailable();
    if (output.newlyDeclined()) stopBox(timer, box);
    if (fds[2].revents == 0) continue;
    drainEventCounter(box->wake.get());
    {
      MutexLock guard(box->lock);
      if (!box->stopped && !box->graceOver) continue;
      // Whatever still holds the pipes is left of the tool: it goes, and the pipes are dropped
      // with what they hold now.
      box->process->signalGroup(SIGKILL);
    }
    // Read without the lock: a sink may ask for the run to stop, which takes it.
    output.readAvailable();
    errors.readAvailable();
    return;
  }
}

}  // namespace

Command::Command(const Clock& clock) : timer_(clock) {}

Command::Output Command::run(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             std::chrono::nanoseconds timeout, std::stop_token stop) const {
  return run(executable, arguments, timeout, std::move(stop), OutputSink());
}

Command::Output Command::run(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             std::chrono::nanoseconds timeout, std::stop_token stop,
                             const OutputSink& sink) const {
  auto box = std::make_shared<ProcessBox>();
  if (!box->wake.valid()) return notStarted(executable, errorNumberText(errno));
  PipeReader output;
  PipeReader errors;
  if (sink) output.sink = &sink;
  {
    std::stop_callback on_stop(stop, [this, box] { stopBox(timer_, box); });
    {
      FileDescriptor null_device(open("/dev/null", O_RDONLY | O_CLOEXEC));
      std::optional<Pipe> out = makePipe();
      std::optional<Pipe> err = makePipe();
      if (!null_device.valid() || !out || !err)
        return notStarted(executable, errorNumberText(errno));
      MutexLock guard(box->lock);
      if (box->stopped) return notStarted(executable, CancellationError().what());
      try {
        box->process.emplace(executable, arguments,
                             ChildStreams{null_device.get(), out->write.get(), err->write.get()});
      } catch (const std::system_error& error) {
        return notStarted(executable, errorNumberText(error.code().value()));
      }
      output.fd = std::move(out->read);
      errors.fd = std::move(err->read);
    }  // the writing ends close here: only the tool holds them now
    Timer::Id deadline = timer_.scheduleAfter(timeout, [this, box] { stopBox(timer_, box); });
    {
      MutexLock guard(box->lock);
      box->timers.push_back(deadline);
    }
    readWhileRunning(timer_, box, output, errors);
    finishReading(timer_, box, output, errors);
  }  // the stop callback is gone: nothing stops this box any more
  std::vector<Timer::Id> timers;
  std::int32_t status;
  {
    MutexLock guard(box->lock);
    status = box->process->wait();
    box->finished = true;
    timers.swap(box->timers);
  }
  for (Timer::Id id : timers) timer_.cancel(id);
  return Output{status, combinedText(output.bytes, errors.bytes), std::move(output.bytes)};
}

}  // namespace varnel
