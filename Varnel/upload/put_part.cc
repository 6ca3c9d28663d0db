#include "Varnel/upload/put_part.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

// Ends a transfer that moved no byte for `timeout` on `clock`. The transfer touches it whenever
// body bytes go out; an item on `timer` comes due at the last touch it knew of plus the time-out
// and, when nothing moved meanwhile, stops the transfer, else comes due again from the newer touch.
// The timer's one thread serves every transfer: a part costs no thread start of its own.
class IdleWatchdog final {
 public:
  IdleWatchdog(const Clock& clock, Timer& timer, std::chrono::nanoseconds timeout,
               std::stop_source transfer)
      : state_(std::make_shared<State>(clock, timer, timeout, std::move(transfer))) {
    MutexLock lock(state_->mutex);
    State::armLocked(state_, state_->lastActivity.load());
  }

  // Cancels the item. One that runs now finds the watchdog ended and arms nothing more; the state
  // it holds goes with it.
  ~IdleWatchdog() {
    std::optional<Timer::Id> item;
    {
      MutexLock lock(state_->mutex);
      state_->ended = true;
      item = std::exchange(state_->item, std::nullopt);
    }
    if (item) state_->timer.cancel(*item);
  }

  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  void touch() {
    state_->lastActivity.store(state_->clock.monotonicNow().time_since_epoch().count());
  }

  // Whether the watchdog ended the transfer. Meaningful once the transfer has returned.
  bool fired() const { return state_->fired.load(); }

 private:
  // Shared with the timer's item, which may still run while the watchdog goes.
  struct State {
    State(const Clock& clock, Timer& timer, std::chrono::nanoseconds timeout,
          std::stop_source transfer)
        : clock(clock),
          timer(timer),
          timeout(timeout),
          transfer(std::move(transfer)),
          lastActivity(clock.monotonicNow().time_since_epoch().count()) {}

    // Schedules the look at `last` plus the time-out.
    static void armLocked(const std::shared_ptr<State>& state, Instant::rep last)
        REQUIRES(state->mutex) {
      const Instant due = addSaturating(Instant(Instant::duration(last)), state->timeout);
      state->item = state->timer.schedule(due, [weak = std::weak_ptr<State>(state), last] {
        if (std::shared_ptr<State> held = weak.lock()) look(held, last);
      });
    }

    // The item: fires when nothing moved since `last`, else looks again later.
    static void look(const std::shared_ptr<State>& state, Instant::rep last) {
      MutexLock lock(state->mutex);
      if (state->ended) return;
      const Instant::rep now = state->lastActivity.load();
      if (now == last) {
        state->item.reset();
        state->fired.store(true);
        state->transfer.request_stop();
        return;
      }
      armLocked(state, now);
    }

    const Clock& clock;
    Timer& timer;
    const std::chrono::nanoseconds timeout;
    std::stop_source transfer;
    std::atomic<Instant::rep> lastActivity;
    std::atomic<bool> fired = false;
    Mutex mutex;
    bool ended GUARDED_BY(mutex) = false;
    std::optional<Timer::Id> item GUARDED_BY(mutex);
  };

  std::shared_ptr<State> state_;
};

// `text` with every occurrence of the address, and of its query, replaced.
std::string withoutAddress(std::string text, const Url& url) {
  auto cut = [&text](std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "<part address>");
    }
  };
  cut(url.absoluteString());
  if (std::optional<std::string_view> query = url.query()) cut(*query);
  return text;
}

}  // namespace

std::optional<std::string> putPart(HTTPTransport& session, const Clock& clock, Timer& timer,
                                   const Url& url, ByteView body, std::stop_token stop) {
  if (stop.stop_requested()) throw TransportError(TransportError::Kind::cancelled, "stopped");
  std::stop_source transfer;
  std::stop_callback forward(stop, [&transfer] { transfer.request_stop(); });

  HTTPRequest request(url);
  request.method = "PUT";
  request.bodyLength = static_cast<std::int64_t>(body.size());
  request.idleTimeout = kPartPutTimeout;
  request.maxBodyBytes = kPartAnswerBytes;
  HTTPResponse response;
  {
    IdleWatchdog watchdog(clock, timer, kPartPutTimeout, transfer);
    std::size_t sent = 0;
    request.bodySource = [&](std::span<std::uint8_t> buffer) {
      const std::size_t count = std::min(buffer.size(), body.size() - sent);
      std::memcpy(buffer.data(), body.data() + sent, count);
      sent += count;
      watchdog.touch();
      return count;
    };
    try {
      response = session.send(request, transfer.get_token());
    } catch (const TransportError& error) {
      if (error.kind() == TransportError::Kind::cancelled && watchdog.fired() &&
          !stop.stop_requested()) {
        throw TransportError(TransportError::Kind::timedOut,
                             "the part moved no byte for 60 seconds");
      }
      throw TransportError(error.kind(), withoutAddress(error.detail(), url));
    }
  }
  if (response.status < 200 || response.status > 299) throw UploadError::storage(response.status);
  std::optional<std::string_view> etag = response.headers.value("ETag");
  if (!etag) return std::nullopt;
  return std::string(*etag);
}

}  // namespace varnel
