#include "Varnel/upload/part_window.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {
namespace {

struct Finished {
  UploadPart part;
  std::optional<std::string> etag;
};

// What the lanes and the recording thread share.
class WindowState final {
 public:
  explicit WindowState(const std::vector<UploadPart>& parts) : parts_(parts) {}

  // The next part to start, in order; none once every part started or the window stopped.
  std::optional<UploadPart> take() {
    std::lock_guard lock(mutex_);
    if (failure_ || next_ >= parts_.size()) return std::nullopt;
    return parts_[next_++];
  }

  void finish(Finished finished) {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    finished_.push_back(std::move(finished));
    changed_.notify_all();
  }

  // Keeps the first failure and stops the lanes; later ones are dropped.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (failure_) return;
      failure_ = std::move(error);
      finished_.clear();
      changed_.notify_all();
    }
    lanes_.request_stop();
  }

  void laneEnded() {
    std::lock_guard lock(mutex_);
    --runningLanes_;
    changed_.notify_all();
  }

  // Counts a lane in before it starts (`change` 1), or out again when it could not start (-1).
  void countLane(int change) {
    std::lock_guard lock(mutex_);
    runningLanes_ = static_cast<std::size_t>(static_cast<int>(runningLanes_) + change);
    changed_.notify_all();
  }

  // The next finished part to record; none once the window is over (every lane ended with
  // nothing left to record, or a failure).
  std::optional<Finished> nextFinished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || !finished_.empty() || runningLanes_ == 0; });
    if (failure_ || finished_.empty()) return std::nullopt;
    Finished finished = std::move(finished_.front());
    finished_.pop_front();
    return finished;
  }

  std::exception_ptr failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  std::stop_token laneStop() const { return lanes_.get_token(); }

 private:
  const std::vector<UploadPart>& parts_;
  std::stop_source lanes_;  // requested when the window stops

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::size_t next_ = 0;
  std::size_t runningLanes_ = 0;
  std::deque<Finished> finished_;
  std::exception_ptr failure_;
};

void runLane(WindowState& state, const PartWindow::Transfer& transfer) {
  PartBuffers buffers;
  while (std::optional<UploadPart> part = state.take()) {
    try {
      std::optional<std::string> etag = transfer(*part, buffers, state.laneStop());
      state.finish(Finished{*part, std::move(etag)});
    } catch (...) {
      state.fail(std::current_exception());
    }
  }
  state.laneEnded();
}

}  // namespace

void PartWindow::run(const std::vector<UploadPart>& parts, int width, const Transfer& transfer,
                     const Record& record, std::stop_token stop) {
  throwIfStopped(stop);
  WindowState state(parts);
  std::stop_callback stopWindow(
      stop, [&state] { state.fail(std::make_exception_ptr(CancellationError())); });
  const std::size_t laneCount =
      std::min(parts.size(), static_cast<std::size_t>(std::max(1, width)));
  {
    std::vector<std::jthread> lanes;
    lanes.reserve(laneCount);
    for (std::size_t lane = 0; lane < laneCount; ++lane) {
      state.countLane(1);
      try {
        lanes.emplace_back([&state, &transfer] { runLane(state, transfer); });
      } catch (...) {
        // No thread to be had: the lanes that run finish the parts, or the window stops.
        state.countLane(-1);
        if (lanes.empty()) state.fail(std::current_exception());
        break;
      }
    }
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
