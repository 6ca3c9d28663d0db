// Varnel/platform/http/curl_channel.h
//
// Internal to the HTTP layer (CurlTransport and its streams): one libcurl transfer at a time on
// an easy handle inside its own multi handle, the state that libcurl's callbacks reach, and the
// translation of libcurl's result codes into TransportError. Nothing outside platform/http
// includes this header.

#ifndef VARNEL_PLATFORM_HTTP_CURL_CHANNEL_H_
#define VARNEL_PLATFORM_HTTP_CURL_CHANNEL_H_

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>

#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/http/transport_error.h"

namespace varnel::curl {

using SteadyClock = std::chrono::steady_clock;

// The most header bytes an answer may bring (status lines, fields, also those of interim 1xx
// answers), below libcurl's own 300 KiB so that an oversized header is told apart from a broken
// connection. A single line longer than libcurl's 100 KiB per line fails inside libcurl first.
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// Initialises libcurl once per process (its global set-up is not safe beside other threads).
void initializeOnce();

// Receives the answer of a streamed transfer on the transfer's thread. Implemented by the stream.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The head of the final answer is complete (status and fields).
  virtual void headArrived(const HTTPResponse& head) = 0;
  // Takes a piece of the body; false when the reader is too far behind, which pauses the
  // transfer (libcurl offers the same bytes again once it is resumed).
  virtual bool offer(ByteView piece) = 0;
};

// The state of one transfer that libcurl's callbacks reach through their user pointer.
struct Transfer {
  const HTTPRequest* request = nullptr;
  // Where the final answer's body goes: to `stream` when set, else to `onBody` when it holds a
  // handler, else into `response.body`.
  const ResponseBodyHandler* onBody = nullptr;
  StreamSink* stream = nullptr;
  bool skipsRedirectBodies = false;
  HTTPResponse response;
  std::size_t requestBodyOffset = 0;
  // Thrown in place of libcurl's result: what a callback threw, or a failure found here.
  std::exception_ptr failure;
  curl_off_t progress = 0;
  SteadyClock::time_point lastActivity = SteadyClock::now();
  bool expired = false;       // set when the progress callback ended the call for idleness
  bool headComplete = false;  // the final answer's head has ended
  bool paused = false;        // the stream's reader is behind; waiting is not idleness
  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;  // of the final answer, as accepted

  bool discardsBody() const;
  // Whether no byte moved for the idle time-out (while not paused), or the deadline passed.
  bool isOverdue(SteadyClock::time_point now) const;
};

// How a transfer ended.
struct Outcome {
  CURLcode result = CURLE_OK;
  long osErrno = 0;       // the socket error behind a failed connection
  std::string location;   // the redirect target of a 3xx answer, resolved
  std::string errorText;  // libcurl's own words on the failure, when it gave any
};

// The error to throw for a transfer that did not end with CURLE_OK: the transfer's own failure
// when it has one, else a TransportError of the right kind for libcurl's result.
std::exception_ptr failureOf(const Outcome& outcome, const Transfer& transfer);

// One easy handle inside its own multi handle. The multi handle keeps the connection cache, so
// reusing the pair reuses the connection; the multi interface lets a stop request wake the wait.
// Used by one thread at a time, but for `wake`, which any thread may call.
class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Runs one transfer to its end on the calling thread.
  Outcome run(const HTTPRequest& request, Transfer& transfer, const std::stop_token& stop);

  // For a transfer driven by its caller (a stream): sets the handle up for `request` on a fresh
  // connection that is never reused, and adds it to the multi handle. The returned list must
  // outlive the transfer.
  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
  HeaderList begin(const HTTPRequest& request, Transfer& transfer);
  // One step: lets libcurl move what it can without waiting. Returns true once the transfer has
  // ended, with its result in `result`.
  bool perform(CURLcode& result);
  // Waits at most `timeout` for the network or for `wake`.
  void poll(std::chrono::milliseconds timeout);
  // Ends a `poll` at once; safe from any thread.
  void wake();
  // Resumes a transfer that the stream paused.
  void resume();
  // Collects the outcome of a transfer that ended with `result`, and detaches it.
  Outcome finish(CURLcode result, Transfer& transfer);

 private:
  HeaderList configure(const HTTPRequest& request, Transfer& transfer);
  CURLcode wait(const HTTPRequest& request, Transfer& transfer, const std::stop_token& stop);
  CURLcode performUnstoppable(Transfer& transfer);

  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;  // the easy handle is in the multi handle
  char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace varnel::curl

#endif  // VARNEL_PLATFORM_HTTP_CURL_CHANNEL_H_
