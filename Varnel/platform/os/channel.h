// Varnel/platform/os/channel.h
//
// A channel: values handed in by any number of producers and taken out, in order, by one reader.
// The buffer is unbounded or keeps only the newest N values not yet taken (an older one is dropped
// to make room), so a producer never waits. A status feed keeps the newest 1, an event feed a few
// more, a wake-up or progress feed of a service whatever it needs.
//
//   auto [sender, receiver] = Channel<SyncStatus>::make(ChannelBuffer::keepingNewest(1),
//                                                       [registry, id] { registry->remove(id); });
//   sender.send(SyncStatus::idle());
//   while (std::optional<SyncStatus> status = receiver.next(stop)) show(*status);
//
// Ends of the stream:
//   - The producers finish it: `ChannelSender::finish`, or the last copy of the sender going away.
//     The reader still takes what is buffered, then sees the end (no value).
//   - The reader stops: `ChannelReceiver::cancel`, or the receiver going away. The buffer is
//     dropped, later sends report `terminated`, and the channel's reader-stop hook runs once, on
//     the thread that stopped the reader, with no lock of the channel held (so it may call into
//     the producer's service; the producer never holds the channel's lock either).

#ifndef VARNEL_PLATFORM_OS_CHANNEL_H_
#define VARNEL_PLATFORM_OS_CHANNEL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// How many values a channel keeps for its reader. Plain value.
class ChannelBuffer final {
 public:
  // Keeps every value until the reader takes it.
  static ChannelBuffer unbounded() { return ChannelBuffer(0); }

  // Keeps at most `count` values; a send into a full buffer drops the oldest one. Throws
  // std::invalid_argument when `count` is 0.
  static ChannelBuffer keepingNewest(std::size_t count) {
    if (count == 0) throw std::invalid_argument("a channel must keep at least one value");
    return ChannelBuffer(count);
  }

  // The bound; none for an unbounded buffer.
  std::optional<std::size_t> limit() const {
    return limit_ == 0 ? std::nullopt : std::optional(limit_);
  }

  friend bool operator==(const ChannelBuffer&, const ChannelBuffer&) = default;

 private:
  explicit ChannelBuffer(std::size_t limit) : limit_(limit) {}
  std::size_t limit_;  // 0: unbounded
};

// What became of one sent value.
enum class ChannelSendResult {
  enqueued,       // buffered for the reader
  droppedOldest,  // buffered, and the oldest buffered value was dropped to make room
  terminated,     // not buffered: the reader has stopped or the channel was finished
};

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

// Makes channels. REQUIRES: `T` is movable; values are moved in and out, never shared.
template <typename T>
struct Channel final {
  // A new channel: the producers' end (copy it for more producers) and the reader's end.
  // `onReaderStop` (may be empty) runs once when the reader stops; it must not throw.
  static std::pair<ChannelSender<T>, ChannelReceiver<T>> make(
      ChannelBuffer buffer, std::function<void()> onReaderStop = {});

  // The state the two ends share; not for direct use.
  struct State {
    explicit State(ChannelBuffer buffer, std::function<void()> onReaderStop)
        : buffer(buffer), onReaderStop(std::move(onReaderStop)) {}

    // Wakes a clock waiter. The caller requests the returned sources' stops after releasing
    // the mutex.
    std::list<std::stop_source> takeSleepers() REQUIRES(mutex) {
      std::list<std::stop_source> woken = sleepers;
      changed.notify_all();
      return woken;
    }

    static void wake(std::list<std::stop_source>& woken) {
      for (std::stop_source& sleeper : woken) sleeper.request_stop();
    }

    void finish() {
      std::list<std::stop_source> woken;
      {
        MutexLock lock(mutex);
        if (finished) return;
        finished = true;
        woken = takeSleepers();
      }
      wake(woken);
    }

    const ChannelBuffer buffer;
    Mutex mutex;
    std::condition_variable_any changed;  // for readers without a clock
    std::deque<T> values GUARDED_BY(mutex);
    // The producers finished: no value will come after these.
    bool finished GUARDED_BY(mutex) = false;
    // The reader went away: nothing is kept any more.
    bool readerStopped GUARDED_BY(mutex) = false;
    // One per clock wait of the reader.
    std::list<std::stop_source> sleepers GUARDED_BY(mutex);
    // Taken (and run) by the first reader stop.
    std::function<void()> onReaderStop GUARDED_BY(mutex);
  };

  // Finishes the channel when the last copy of its sender goes away.
  struct SenderLife {
    explicit SenderLife(std::shared_ptr<State> state) : state(std::move(state)) {}
    ~SenderLife() { state->finish(); }
    SenderLife(const SenderLife&) = delete;
    SenderLife& operator=(const SenderLife&) = delete;
    const std::shared_ptr<State> state;
  };
};

// The producers' end: a handle whose copies all feed one channel. Thread-safe: copies may send
// from any threads at once; values from one thread arrive in the order sent. A moved-from sender
// feeds nothing (its sends report `terminated`).
template <typename T>
class ChannelSender final {
 public:
  // Hands `value` to the reader without waiting (see ChannelSendResult).
  ChannelSendResult send(T value) const {
    if (!life_) return ChannelSendResult::terminated;
    typename Channel<T>::State& state = *life_->state;
    std::list<std::stop_source> woken;
    ChannelSendResult result = ChannelSendResult::enqueued;
    {
      MutexLock lock(state.mutex);
      if (state.finished || state.readerStopped) return ChannelSendResult::terminated;
      std::optional<std::size_t> limit = state.buffer.limit();
      if (limit && state.values.size() >= *limit) {
        state.values.pop_front();
        result = ChannelSendResult::droppedOldest;
      }
      state.values.push_back(std::move(value));
      woken = state.takeSleepers();
    }
    Channel<T>::State::wake(woken);
    return result;
  }

  // Ends the stream for every copy: the reader takes what is buffered, then sees the end. Later
  // sends report `terminated`. Finishing twice does nothing. The reader-stop hook does not run.
  void finish() const {
    if (life_) life_->state->finish();
  }

  // Whether sends are refused now (the reader stopped or the channel was finished).
  bool isTerminated() const {
    if (!life_) return true;
    MutexLock lock(life_->state->mutex);
    return life_->state->finished || life_->state->readerStopped;
  }

 private:
  friend struct Channel<T>;
  explicit ChannelSender(std::shared_ptr<typename Channel<T>::SenderLife> life)
      : life_(std::move(life)) {}

  std::shared_ptr<typename Channel<T>::SenderLife> life_;
};

// The reader's end. Move-only; one reader: its members may be called from any thread, but not
// from two at once. Destroying it stops the reader (as `cancel`).
template <typename T>
class ChannelReceiver final {
 public:
  ~ChannelReceiver() { cancel(); }

  ChannelReceiver(ChannelReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;

  // Blocks until a value is there and takes it; none once the channel is finished and its buffer
  // taken (or the reader stopped). Throws CancellationError when `stop` is requested first (a
  // value already waiting wins); the reader is not stopped by that.
  std::optional<T> next(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mutex);
    state_->changed.wait(lock, stop, [&]() REQUIRES(state_->mutex) { return hasValueOrEnded(); });
    if (!hasValueOrEnded()) throw CancellationError();
    return takeLocked();
  }

  // As `next`, but waits at most until `clock`'s continuous time reaches `deadline` (a manual
  // clock's advance counts): none when it passes first, as at the end (`finished` tells which).
  std::optional<T> next(const Clock& clock, Instant deadline, std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    for (;;) {
      std::stop_source wake;
      typename std::list<std::stop_source>::iterator registration;
      {
        MutexLock lock(state_->mutex);
        if (hasValueOrEnded()) return takeLocked();
        throwIfStopped(stop);
        registration = state_->sleepers.insert(state_->sleepers.end(), wake);
      }
      bool reached = false;
      {
        std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
        reached = clock.sleepUntil(deadline, wake.get_token());
      }
      MutexLock lock(state_->mutex);
      state_->sleepers.erase(registration);
      if (hasValueOrEnded()) return takeLocked();
      throwIfStopped(stop);
      if (reached || clock.monotonicNow() >= deadline) return std::nullopt;
    }
  }

  // Takes a waiting value without blocking; none when nothing is waiting.
  std::optional<T> tryNext() {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mutex);
    return takeLocked();
  }

  // Whether no value will ever come: the channel is finished and its buffer taken, or the reader
  // stopped.
  bool finished() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->readerStopped || (state_->finished && state_->values.empty());
  }

  // Stops the reader: drops the buffer, refuses later sends and runs the reader-stop hook (once,
  // on this thread, outside the channel's lock). Stopping again does nothing.
  void cancel() noexcept {
    if (!state_) return;
    std::function<void()> hook;
    std::deque<T> dropped;
    {
      MutexLock lock(state_->mutex);
      if (state_->readerStopped) return;
      state_->readerStopped = true;
      dropped.swap(state_->values);
      hook.swap(state_->onReaderStop);
    }
    if (hook) hook();
  }

 private:
  friend struct Channel<T>;
  explicit ChannelReceiver(std::shared_ptr<typename Channel<T>::State> state)
      : state_(std::move(state)) {}

  bool hasValueOrEnded() const REQUIRES(state_->mutex) {
    return !state_->values.empty() || state_->finished || state_->readerStopped;
  }
  std::optional<T> takeLocked() REQUIRES(state_->mutex) {
    if (state_->values.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->values.front()));
    state_->values.pop_front();
    return value;
  }

  std::shared_ptr<typename Channel<T>::State> state_;  // null only when moved from
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> Channel<T>::make(
    ChannelBuffer buffer, std::function<void()> onReaderStop) {
  auto state = std::make_shared<State>(buffer, std::move(onReaderStop));
  return {ChannelSender<T>(std::make_shared<SenderLife>(state)), ChannelReceiver<T>(state)};
}

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_CHANNEL_H_
