// The sync engine's event loop: start and stop, the loop that reconnects after the policy's
// delays, one connection of the event stream with its idle watchdog, and the events it carries.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/http_status.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/sync/server_sent_event_parser.h"
#include "Varnel/sync/sync_engine.h"

namespace varnel {
namespace {

constexpr const char* kRefusedAfterRefresh = "Event stream rejected the refreshed session";

bool isNotSignedIn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const APIClientError& clientError) {
    return clientError.kind() == APIClientError::Kind::notSignedIn;
  } catch (...) {
    return false;
  }
}

// A failure of the connection itself rather than of the server's answer: the loop shows the
// stream as offline.
bool isTransportFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The event's data as `T`, or none when it is no such JSON.
template <typename T>
std::optional<T> decodeEventData(const ServerSentEvent& event) {
  try {
    return APICoding::decode<T>(event.data);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void SyncEngine::start() {
  std::jthread ended;  // a loop that ended by itself; joined once the lock is released
  MutexLock lock(mutex_);
  if (loop_) return;
  ended = std::move(loopThread_);
  const std::uint64_t generation = ++loopGeneration_;
  loop_ = generation;
  loopThread_ = std::jthread(
      [this, generation](std::stop_token stop) { runEventLoop(generation, std::move(stop)); });
}

void SyncEngine::stop() {
  std::jthread loop;
  std::vector<SharedTask<std::int64_t>> cancelled;
  std::uint64_t generation = 0;
  {
    // The loop's stop is requested under the lock, so the loop cannot start a pull that this
    // misses: `pull` looks at the loop's stop request under the same lock.
    MutexLock lock(mutex_);
    loop = std::move(loopThread_);
    loop.request_stop();
    loop_.reset();
    generation = loopGeneration_;
    if (currentPull_) {
      currentPull_->cancel->request_stop();
      cancelled.push_back(currentPull_->task);
    }
    if (queuedPull_) {
      queuedPull_->cancel->request_stop();
      cancelled.push_back(queuedPull_->task);
      queuedPull_.reset();
    }
  }
  if (loop.joinable()) loop.join();
  waitForEnd(cancelled);
  MutexLock lock(mutex_);
  // A start that came meanwhile owns the status now.
  if (loopGeneration_ == generation && status_.kind() != SyncStatus::Case::signedOut) {
    setStatusLocked(SyncStatus::idle());
  }
}

bool SyncEngine::isRunning() const {
  MutexLock lock(mutex_);
  return loop_.has_value();
}

void SyncEngine::waitForEnd(const std::vector<SharedTask<std::int64_t>>& tasks) {
  for (const SharedTask<std::int64_t>& task : tasks) {
    try {
      task.wait();
    } catch (...) {
      // Only its end matters here; its callers receive its outcome.
    }
  }
}

void SyncEngine::setLoopStatus(std::uint64_t generation, const SyncStatus& status) {
  MutexLock lock(mutex_);
  if (loop_ != generation) return;
  setStatusLocked(status);
}

void SyncEngine::runEventLoop(std::uint64_t generation, std::stop_token stop) {
  int attempt = 0;
  bool refreshed = false;
  while (!stop.stop_requested()) {
    setLoopStatus(generation, SyncStatus::connecting());
    std::exception_ptr failure;
    try {
      const bool refused = streamEvents(attempt, refreshed, stop);
      if (refused && !refreshed) {
        // One refresh per streak, then at once a new connection with the new token.
        refreshed = true;
        std::optional<AuthTokens> tokens = api_->tokenStore().load();
        api_->refresher().refresh(tokens ? std::optional(tokens->accessToken) : std::nullopt, *api_,
                                  stop);
        continue;
      }
      if (refused) {
        failure = std::make_exception_ptr(
            APIError(401, kRefusedAfterRefresh, std::nullopt, std::nullopt));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (stop.stop_requested()) break;
    if (failure && isNotSignedIn(failure)) {
      setLoopStatus(generation, SyncStatus::signedOut());
      break;
    }
    const std::chrono::nanoseconds delay = reconnectDelay(attempt);
    ++attempt;
    if (failure) logger_.info(std::string("The event stream failed: ") + syncErrorMessage(failure));
    setLoopStatus(generation, failure && !isTransportFailure(failure)
                                  ? SyncStatus::error(syncErrorMessage(failure))
                                  : SyncStatus::offline(delay));
    if (!clock_->sleepFor(delay, stop)) break;
    refreshed = false;
  }
  MutexLock lock(mutex_);
  if (loop_ == generation) loop_.reset();
}

std::chrono::nanoseconds SyncEngine::reconnectDelay(int attempt) const {
  try {
    return reconnectPolicy_.delay(attempt);
  } catch (const std::exception& error) {
    // Without random bytes the delay goes unshortened rather than the loop ending.
    logger_.error(std::string("No jitter for the reconnect delay: ") + error.what());
    return SyncReconnectPolicy(reconnectPolicy_.baseDelay(), reconnectPolicy_.maxDelay(), 0)
        .delay(attempt);
  }
}

bool SyncEngine::streamEvents(int& attempt, bool& refreshed, std::stop_token stop) {
  const HTTPRequest request = api_->eventStreamRequest();
  // Ended by the loop's stop or by the idle watchdog.
  std::stop_source transfer;
  std::stop_callback forwardStop(stop, [&transfer] { transfer.request_stop(); });
  std::unique_ptr<ResponseStream> stream = session_->stream(request, transfer.get_token());
  const int status = stream->head().status;
  if (status == 401) return true;
  if (status != 200) throw APIError(status, reasonPhrase(status), std::nullopt, std::nullopt);

  refreshed = false;
  pull(stop, true);
  // Only a connection whose first pull worked counts as a success: a server that answers the
  // stream but fails every pull is retried at growing delays, not at the base delay for ever.
  attempt = 0;

  IdleTimer idle(*clock_, eventStreamIdleTimeout_);
  std::exception_ptr failure;
  {
    std::jthread watchdog([&idle, &transfer](std::stop_token watching) {
      if (idle.waitForExpiry(std::move(watching))) transfer.request_stop();
    });
    try {
      readEvents(*stream, idle, stop);
    } catch (...) {
      failure = std::current_exception();
    }
  }  // the watchdog is stopped and joined here
  throwIfStopped(stop);
  if (idle.didExpire()) {
    throw TransportError(TransportError::Kind::timedOut,
                         "no byte on the event stream for " +
                             std::to_string(eventStreamIdleTimeout_.count()) + " ns");
  }
  if (failure) std::rethrow_exception(failure);
  return false;
}

void SyncEngine::readEvents(ResponseStream& stream, IdleTimer& idle, const std::stop_token& stop) {
  ServerSentEventParser parser;
  Bytes piece;
  while (stream.read(piece)) {
    // A piece's bytes arrived together: one re-arm stands for each of them.
    idle.rearm();
    try {
      parser.feed(piece, [&](const ServerSentEvent& event) { handleEvent(event, idle, stop); });
    } catch (const ServerSentEventOverflow& overflow) {
      // An endless line or event is a broken stream, as a reset connection is.
      throw TransportError(TransportError::Kind::badServerResponse, overflow.what());
    }
  }
}

void SyncEngine::handleEvent(const ServerSentEvent& event, IdleTimer& idle,
                             const std::stop_token& stop) {
  if (event.event == "pairing") {
    if (std::optional<PairingEvent> pairing = decodeEventData<PairingEvent>(event)) {
      publishPairingEvent(*pairing);
    }
    return;
  }
  if (event.event != "change") return;
  std::optional<SyncChangeEvent> change = decodeEventData<SyncChangeEvent>(event);
  if (!change || database_->cursor() >= change->cursor) return;
  // The server waits for no answer while this pulls: its silence meanwhile is no idleness.
  idle.pause();
  pull(stop, true);
  idle.rearm();
}

}  // namespace varnel
