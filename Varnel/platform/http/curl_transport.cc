/*
 * Sends requests over pooled libcurl channels and follows redirects itself, with one transfer per
 * hop. `send` checks the URL, borrows a channel for its origin, runs the transfer, and then either
 * returns the answer or builds the next request and loops. The pool is guarded by the mutex only
 * while a channel is taken or returned, so transfers run without the lock. `stream` bypasses the
 * pool.
 */
#include "Varnel/platform/http/curl_transport.h"

#include <optional>
#include <stop_token>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/curl_channel.h"
#include "Varnel/platform/http/curl_response_stream.h"
#include "Varnel/platform/http/transport_error.h"

namespace varnel {
namespace {

// "scheme://authority" of a URL: the key of the handle pool.
std::string originOf(const Url& url) {
  std::string_view text = url.absoluteString();
  std::size_t authority = text.find("://");
  if (authority == std::string_view::npos) return std::string(text);
  std::size_t end = text.find_first_of("/?#", authority + 3);
  return std::string(text.substr(0, end));
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void checkPermitted(const Url& url) {
  if (!isPermittedURL(url)) {
    throw TransportError(TransportError::Kind::other,
                         "refused URL: only https, or http to this machine, is allowed");
  }
}

}  // namespace

const std::size_t CurlTransport::kStreamBufferBytes = curl::ResponseStreamImpl::kBufferBytes;

CurlTransport::CurlTransport(std::size_t maxIdleHandlesPerHost)
    : maxIdlePerHost_(maxIdleHandlesPerHost) {
  curl::initializeOnce();
}

// Defaulted here because destroying the pool needs the complete `Channel` type, which the header
// only declares.
CurlTransport::~CurlTransport() = default;

std::unique_ptr<curl::Channel> CurlTransport::takeChannel(const std::string& origin) {
  {
    MutexLock lock(mutex_);
    auto found = idle_.find(origin);
    if (found != idle_.end() && !found->second.empty()) {
      std::unique_ptr<curl::Channel> channel = std::move(found->second.back());
      found->second.pop_back();
      return channel;
    }
  }
  return std::make_unique<curl::Channel>();
}

void CurlTransport::returnChannel(const std::string& origin,
                                  std::unique_ptr<curl::Channel> channel) {
  MutexLock lock(mutex_);
  auto& channels = idle_[origin];
  if (channels.size() < maxIdlePerHost_) channels.push_back(std::move(channel));
}

HTTPResponse CurlTransport::send(const HTTPRequest& request, std::stop_token stop,
                                 const ResponseBodyHandler& onBody) {
  // Each followed hop copies the request's headers, so following with this header set would pass
  // the credentials on to the redirect's target. Such a call gets the 3xx answer itself.
  const bool follows = request.followsRedirects && !request.headers.contains("Authorization");
  std::optional<HTTPRequest> redirected;
  const HTTPRequest* current = &request;
  for (int hop = 0;; ++hop) {
    // Repeated on each hop, so a redirect cannot lead to an address that a direct call would be
    // refused.
    checkPermitted(current->url);
    if (stop.stop_requested()) throw TransportError(TransportError::Kind::cancelled, "stopped");
    curl::Transfer transfer;
    transfer.request = current;
    transfer.onBody = &onBody;
    transfer.skipsRedirectBodies = follows;
    std::string origin = originOf(current->url);
    std::unique_ptr<curl::Channel> channel = takeChannel(origin);
    curl::Outcome outcome = channel->run(*current, transfer, stop);
    // Throwing here destroys the channel instead of pooling it, so a later call cannot inherit a
    // connection in an unknown state.
    if (outcome.result != CURLE_OK || transfer.failure) {
      std::rethrow_exception(curl::failureOf(outcome, transfer));
    }
    returnChannel(origin, std::move(channel));
    if (!follows || !isRedirectStatus(transfer.response.status) || outcome.location.empty()) {
      return std::move(transfer.response);
    }
    // Hops 0 to 4 may each lead to another request; a redirect answering the sixth request, at hop
    // 5, throws.
    if (hop == kMaxRedirects) {
      throw TransportError(TransportError::Kind::other, "too many redirects");
    }
    if (current->bodySource) {
      throw TransportError(TransportError::Kind::other, "a streamed body cannot follow a redirect");
    }
    std::optional<Url> target = Url::parse(outcome.location);
    if (!target) throw TransportError(TransportError::Kind::other, "malformed redirect address");
    // A separate copy, since from the second redirect on `current` points into `redirected`, which
    // is overwritten only once `next` is complete.
    HTTPRequest next = *current;
    next.url = *target;
    int status = transfer.response.status;
    // A POST answered by 302 goes on as a GET without its body, while 307 and 308 keep both method
    // and body, as does a PUT answered by 301.
    if (status == 303 || ((status == 301 || status == 302) && current->method == "POST")) {
      next.method = "GET";
      next.body.reset();
      next.bodySource = nullptr;
      next.bodyLength.reset();
      next.headers.remove("Content-Type");
    }
    redirected = std::move(next);
    current = &*redirected;
  }
}

std::unique_ptr<ResponseStream> CurlTransport::stream(const HTTPRequest& request,
                                                      std::stop_token stop) {
  checkPermitted(request.url);
  return curl::ResponseStreamImpl::open(request, std::move(stop));
}

}  // namespace varnel
