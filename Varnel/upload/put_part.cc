#include "Varnel/upload/put_part.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "Varnel/platform/http/transport_error.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

// Ends a transfer that moved no byte for `timeout` on `clock`. The transfer touches it whenever
// body bytes go out; its thread sleeps until the last touch plus the time-out and, when nothing
// moved meanwhile, stops the transfer.
class IdleWatchdog final {
 public:
  IdleWatchdog(const Clock& clock, std::chrono::nanoseconds timeout, std::stop_source transfer)
      : clock_(clock),
        timeout_(timeout),
        transfer_(std::move(transfer)),
        lastActivity_(clock.monotonicNow().time_since_epoch().count()),
        thread_([this](std::stop_token stop) { watch(stop); }) {}

  void touch() { lastActivity_.store(clock_.monotonicNow().time_since_epoch().count()); }

  // Whether the watchdog ended the transfer. Meaningful once the transfer has returned.
  bool fired() const { return fired_.load(); }

 private:
  void watch(const std::stop_token& stop) {
    for (;;) {
      const Instant::rep last = lastActivity_.load();
      const Instant deadline = Instant(Instant::duration(last)) + timeout_;
      if (!clock_.sleepUntil(deadline, stop)) return;
      if (lastActivity_.load() == last) {
        fired_.store(true);
        transfer_.request_stop();
        return;
      }
    }
  }

  const Clock& clock_;
  const std::chrono::nanoseconds timeout_;
  std::stop_source transfer_;
  std::atomic<Instant::rep> lastActivity_;
  std::atomic<bool> fired_ = false;
  std::jthread thread_;  // last member: stopped and joined before the state above goes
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

std::optional<std::string> putPart(HTTPTransport& session, const Clock& clock, const Url& url,
                                   ByteView body, std::stop_token stop) {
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
    IdleWatchdog watchdog(clock, kPartPutTimeout, transfer);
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
