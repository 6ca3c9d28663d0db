// Varnel/platform/http/curl_response_stream.h
//
// Internal to the HTTP layer: the ResponseStream of CurlTransport. The transfer runs on a thread
// the stream owns, on a connection of its own. Body bytes wait for the reader in one buffer of at
// most `kBufferBytes` (plus the one piece that libcurl hands over at a time); when the reader is
// that far behind, the transfer is paused, so libcurl's thread never waits on the reader, and the
// reader's next read resumes it.

#ifndef VARNEL_PLATFORM_HTTP_CURL_RESPONSE_STREAM_H_
#define VARNEL_PLATFORM_HTTP_CURL_RESPONSE_STREAM_H_

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/curl_channel.h"
#include "Varnel/platform/http/http_transport.h"

namespace varnel::curl {

class ResponseStreamImpl final : public ResponseStream, private StreamSink {
 public:
  // Unread body bytes past which the transfer pauses.
  static constexpr std::size_t kBufferBytes = 256 * 1024;

  // Starts the transfer of `request` and returns once its head is in. Throws TransportError as
  // HTTPTransport::stream does.
  static std::unique_ptr<ResponseStream> open(const HTTPRequest& request, std::stop_token stop);

  // Ends the transfer and joins its thread.
  ~ResponseStreamImpl() override;

  ResponseStreamImpl(const ResponseStreamImpl&) = delete;
  ResponseStreamImpl& operator=(const ResponseStreamImpl&) = delete;

  // Unlocked: `open` returns only once the head is in, and it is never changed after.
  const HTTPResponse& head() const override NO_THREAD_SAFETY_ANALYSIS { return *head_; }
  bool read(Bytes& piece) override;

 private:
  struct Canceller {
    ResponseStreamImpl* stream;
    void operator()() const { stream->cancel(); }
  };

  explicit ResponseStreamImpl(const HTTPRequest& request);

  // The transfer thread.
  void run();
  CURLcode drive();
  void cancel();
  // Waits until the head is in or the transfer has ended; rethrows how it ended without a head.
  void waitForHead();

  // StreamSink, called on the transfer thread.
  void headArrived(const HTTPResponse& head) override;
  bool offer(ByteView piece) override;

  // Constant after construction.
  const HTTPRequest request_;
  Channel channel_;

  // Used by the transfer thread only.
  Transfer transfer_;

  Mutex mutex_;
  std::condition_variable_any changed_;
  // Set once and never changed after.
  std::optional<HTTPResponse> head_ GUARDED_BY(mutex_);
  Bytes buffer_ GUARDED_BY(mutex_);  // unread body bytes
  // The transfer waits for the reader.
  bool paused_ GUARDED_BY(mutex_) = false;
  // The reader has caught up with a paused transfer.
  bool resumeWanted_ GUARDED_BY(mutex_) = false;
  // A stop request or the destructor ended the stream.
  bool cancelled_ GUARDED_BY(mutex_) = false;
  // The transfer is over, cleanly or with `failure_`.
  bool ended_ GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ GUARDED_BY(mutex_);  // how the transfer failed

  std::optional<std::stop_callback<Canceller>> onStop_;
  std::jthread thread_;  // last member: joined before the state above goes
};

}  // namespace varnel::curl

#endif  // VARNEL_PLATFORM_HTTP_CURL_RESPONSE_STREAM_H_
