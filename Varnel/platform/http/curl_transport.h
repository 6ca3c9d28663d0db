// Varnel/platform/http/curl_transport.h
//
// The HTTP transport over libcurl. Each call runs on the calling thread on a handle taken from a
// small pool kept per scheme, host and port, so that connections (and TLS sessions) are reused
// between calls; a handle whose call failed is dropped with its connection. Stop requests wake a
// waiting call at once. A streamed answer runs on a thread and a connection of its own, which end
// with the stream.

#ifndef VARNEL_PLATFORM_HTTP_CURL_TRANSPORT_H_
#define VARNEL_PLATFORM_HTTP_CURL_TRANSPORT_H_

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/http_transport.h"

namespace varnel {
namespace curl {
class Channel;
}

// Safe for concurrent calls from any number of threads.
class CurlTransport final : public HTTPTransport {
 public:
  // `maxIdleHandlesPerHost`: how many idle handles (each with its open connection) are kept per
  // host between calls. Initialises libcurl once per process; build the first transport before
  // starting threads that use libcurl in other ways.
  explicit CurlTransport(std::size_t maxIdleHandlesPerHost = 8);
  ~CurlTransport() override;

  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HTTPResponse send(const HTTPRequest& request, std::stop_token stop = {},
                    const ResponseBodyHandler& onBody = {}) override;

  // Unread body bytes past which a stream stops receiving until its reader catches up.
  static const std::size_t kStreamBufferBytes;
  std::unique_ptr<ResponseStream> stream(const HTTPRequest& request,
                                         std::stop_token stop = {}) override;

  // Redirects followed for one call at most.
  static constexpr int kMaxRedirects = 5;

 private:
  std::unique_ptr<curl::Channel> takeChannel(const std::string& origin);
  void returnChannel(const std::string& origin, std::unique_ptr<curl::Channel> channel);

  const std::size_t maxIdlePerHost_;
  Mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<curl::Channel>>> idle_ GUARDED_BY(mutex_);
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_HTTP_CURL_TRANSPORT_H_
