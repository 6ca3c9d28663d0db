#include "Varnel/upload/part_window.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {
namespace {

struct Finished {
  UploadPart part;
  std::optional<std::string> etag;
};

// A buffer handed to a preparing lane for the part at `index`.
struct Preparation {
  std::size_t index = 0;
  ByteBuffer buffer;
};

// A part whose body is ready to go. `body` points into `buffer`'s storage, which moves with it.
struct Prepared {
  std::size_t index = 0;
  ByteBuffer buffer;
  ByteView body;
};

// What the lanes and the recording thread share.
class WindowState final {
 public:
  WindowState(const std::vector<UploadPart>& parts, std::size_t buffers)
      : parts_(parts), free_(buffers) {}

  const UploadPart& part(std::size_t index) const { return parts_[index]; }

  // For a preparing lane: the next part in order, with a free buffer to prepare it in; waits for
  // a buffer. None once every part is being prepared or the window stopped.
  std::optional<Preparation> takeToPrepare() {
    MutexLock lock(mutex_);
    changed_.wait(lock, [&]() REQUIRES(mutex_) {
      return failure_ || nextToPrepare_ >= parts_.size() || !free_.empty();
    });
    if (failure_ || nextToPrepare_ >= parts_.size()) return std::nullopt;
    Preparation preparation{nextToPrepare_++, std::move(free_.back())};
    free_.pop_back();
    return preparation;
  }

  void prepared(Prepared part) {
    MutexLock lock(mutex_);
    if (failure_) return;
    const std::size_t index = part.index;
    ready_.emplace(index, std::move(part));
    changed_.notify_all();
  }

  // For a sending lane: the next part in order, once it is prepared. None once every part has
  // started or the window stopped.
  std::optional<Prepared> takeToSend() {
    MutexLock lock(mutex_);
    changed_.wait(lock, [&]() REQUIRES(mutex_) {
      return failure_ || nextToSend_ >= parts_.size() || ready_.contains(nextToSend_);
    });
    if (failure_ || nextToSend_ >= parts_.size()) return std::nullopt;
    return std::move(ready_.extract(nextToSend_++).mapped());
  }

  // A part went out: its buffer is free for a part further on, and the part is to be recorded.
  void sent(ByteBuffer buffer, Finished finished) {
    MutexLock lock(mutex_);
    if (failure_) return;
    free_.push_back(std::move(buffer));
    finished_.push_back(std::move(finished));
    changed_.notify_all();
  }

  // Keeps the first failure and stops the lanes; later ones are dropped.
  void fail(std::exception_ptr error) {
    {
      MutexLock lock(mutex_);
      if (failure_) return;
      failure_ = std::move(error);
      finished_.clear();
      changed_.notify_all();
    }
    lanes_.request_stop();
  }

  // Counts a lane in before it starts (`change` 1), or out when it ended or could not start (-1).
  void countLane(int change) {
    MutexLock lock(mutex_);
    runningLanes_ = static_cast<std::size_t>(static_cast<int>(runningLanes_) + change);
    changed_.notify_all();
  }

  // The next finished part to record; none once the window is over (every lane ended with
  // nothing left to record, or a failure).
  std::optional<Finished> nextFinished() {
    MutexLock lock(mutex_);
    changed_.wait(lock, [&]() REQUIRES(mutex_) {
      return failure_ || !finished_.empty() || runningLanes_ == 0;
    });
    if (failure_ || finished_.empty()) return std::nullopt;
    Finished finished = std::move(finished_.front());
    finished_.pop_front();
    return finished;
  }

  std::exception_ptr failure() {
    MutexLock lock(mutex_);
    return failure_;
  }

  std::stop_token laneStop() const { return lanes_.get_token(); }

 private:
  const std::vector<UploadPart>& parts_;
  std::stop_source lanes_;  // requested when the window stops

  Mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<ByteBuffer> free_ GUARDED_BY(mutex_);  // buffers no part holds
  std::size_t nextToPrepare_ GUARDED_BY(mutex_) = 0;
  std::size_t nextToSend_ GUARDED_BY(mutex_) = 0;
  std::map<std::size_t, Prepared> ready_
      GUARDED_BY(mutex_);  // prepared parts not yet started, by index
  std::size_t runningLanes_ GUARDED_BY(mutex_) = 0;
  std::deque<Finished> finished_ GUARDED_BY(mutex_);
  std::exception_ptr failure_ GUARDED_BY(mutex_);
};

void runPreparingLane(WindowState& state, const PartWindow::Prepare& prepare) {
  while (std::optional<Preparation> preparation = state.takeToPrepare()) {
    try {
      ByteView body = prepare(state.part(preparation->index), preparation->buffer);
      state.prepared(Prepared{preparation->index, std::move(preparation->buffer), body});
    } catch (...) {
      state.fail(std::current_exception());
    }
  }
  state.countLane(-1);
}

void runSendingLane(WindowState& state, const PartWindow::Send& send) {
  while (std::optional<Prepared> prepared = state.takeToSend()) {
    const UploadPart& part = state.part(prepared->index);
    try {
      std::optional<std::string> etag = send(part, prepared->body, state.laneStop());
      state.sent(std::move(prepared->buffer), Finished{part, std::move(etag)});
    } catch (...) {
      state.fail(std::current_exception());
    }
  }
  state.countLane(-1);
}

// Starts up to `count` lanes running `lane`. A thread that cannot be had leaves the work to the
// lanes of its kind that run; with none of the kind at all, the window fails.
template <typename Lane>
void startLanes(std::vector<std::jthread>& threads, WindowState& state, std::size_t count,
                Lane lane) {
  for (std::size_t started = 0; started < count; ++started) {
    state.countLane(1);
    try {
      threads.emplace_back(lane);
    } catch (...) {
      state.countLane(-1);
      if (started == 0) state.fail(std::current_exception());
      return;
    }
  }
}

// The window of a single part: nothing to overlap, so the part is read, sent and recorded on the
// caller's thread, without lanes started for it. Stopped as the window is: a failure once `stop`
// was requested is CancellationError, and a part sent after it is not recorded.
void runAlone(const UploadPart& part, const PartWindow::Prepare& prepare,
              const PartWindow::Send& send, const PartWindow::Record& record,
              const std::stop_token& stop) {
  ByteBuffer buffer;
  std::optional<std::string> etag;
  try {
    ByteView body = prepare(part, buffer);
    throwIfStopped(stop);
    etag = send(part, body, stop);
  } catch (...) {
    if (stop.stop_requested()) throw CancellationError();
    throw;
  }
  throwIfStopped(stop);
  record(part, etag);
}

}  // namespace

void PartWindow::run(const std::vector<UploadPart>& parts, int width, const Prepare& prepare,
                     const Send& send, const Record& record, std::stop_token stop) {
  throwIfStopped(stop);
  if (parts.size() == 1) return runAlone(parts.front(), prepare, send, record, stop);
  const std::size_t slots = std::min(parts.size(), static_cast<std::size_t>(std::max(1, width)));
  WindowState state(parts, std::min(parts.size(), slots * kBuffersPerSlot));
  std::stop_callback stopWindow(
      stop, [&state] { state.fail(std::make_exception_ptr(CancellationError())); });
  {
    std::vector<std::jthread> lanes;
    lanes.reserve(2 * slots);
    startLanes(lanes, state, slots, [&state, &prepare] { runPreparingLane(state, prepare); });
    startLanes(lanes, state, slots, [&state, &send] { runSendingLane(state, send); });
    while (std::optional<Finished> finished = state.nextFinished()) {
      try {
        record(finished->part, finished->etag);
      } catch (...) {
        state.fail(std::current_exception());
      }
    }
  }  // joins every lane
  if (std::exception_ptr failure = state.failure()) std::rethrow_exception(failure);
}

}  // namespace varnel
