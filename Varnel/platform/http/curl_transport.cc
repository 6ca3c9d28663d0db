#include "Varnel/platform/http/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stop_token>
#include <utility>

#include "Varnel/platform/http/transport_error.h"

namespace varnel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's global set-up is not safe to run beside other threads that use it; doing it in the
// first transport's constructor, from a function-local static, runs it exactly once.
void initializeCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw TransportError(TransportError::Kind::other, "curl_global_init failed");
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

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

TransportError::Kind connectFailureKind(long osErrno) {
  switch (osErrno) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return TransportError::Kind::notConnected;
    case ETIMEDOUT:
      return TransportError::Kind::timedOut;
    default:
      return TransportError::Kind::cannotConnect;
  }
}

TransportError::Kind kindOf(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timedOut;
    case CURLE_COULDNT_CONNECT:
      return connectFailureKind(osErrno);
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportError::Kind::cannotFindHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::dnsFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return TransportError::Kind::connectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportError::Kind::secureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportError::Kind::cancelled;
    default:
      return TransportError::Kind::other;
  }
}

// The state of one transfer that libcurl's callbacks reach through their user pointer.
struct Transfer {
  const HTTPRequest* request = nullptr;
  const ResponseBodyHandler* onBody = nullptr;
  bool skipsRedirectBodies = false;
  HTTPResponse response;
  std::size_t bodyOffset = 0;
  std::exception_ptr callbackError;
  SteadyClock::time_point lastActivity = SteadyClock::now();

  bool discardsBody() const { return skipsRedirectBodies && isRedirectStatus(response.status); }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->lastActivity = SteadyClock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, for example): start its header afresh.
    transfer->response.headers = HTTPHeaders();
    std::size_t blank = line.find(' ');
    transfer->response.status = 0;
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      int status = 0;
      for (char c : line.substr(blank + 1, 3)) status = status * 10 + (c - '0');
      transfer->response.status = status;
    }
  } else if (auto field = parseHeaderLine(line)) {
    transfer->response.headers.add(std::move(field->first), std::move(field->second));
  }
  return size * count;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->lastActivity = SteadyClock::now();
  std::size_t length = size * count;
  if (transfer->discardsBody()) return length;
  ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), length);
  if (transfer->onBody && *transfer->onBody) {
    try {
      (*transfer->onBody)(transfer->response, chunk);
    } catch (...) {
      transfer->callbackError = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    append(transfer->response.body, chunk);
  }
  return length;
}

std::size_t onRequestBytes(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->lastActivity = SteadyClock::now();
  std::size_t capacity = size * count;
  const HTTPRequest& request = *transfer->request;
  if (request.body) {
    std::size_t length = std::min(capacity, request.body->size() - transfer->bodyOffset);
    std::memcpy(buffer, request.body->data() + transfer->bodyOffset, length);
    transfer->bodyOffset += length;
    return length;
  }
  try {
    return request.bodySource(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity));
  } catch (...) {
    transfer->callbackError = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

// One easy handle inside its own multi handle. The multi handle keeps the connection cache, so
// reusing the pair reuses the connection; the multi interface lets a stop request wake the wait.
class CurlTransport::Channel {
 public:
  Channel() : multi_(curl_multi_init()), easy_(curl_easy_init()) {
    if (!multi_ || !easy_) throw TransportError(TransportError::Kind::other, "curl init failed");
  }
  ~Channel() {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  struct Outcome {
    CURLcode result = CURLE_OK;
    long osErrno = 0;      // the socket error behind a failed connection
    std::string location;  // the redirect target of a 3xx answer, resolved
  };

  // Runs one transfer.
  Outcome run(const HTTPRequest& request, Transfer& transfer, const std::stop_token& stop);

 private:
  HeaderList configure(const HTTPRequest& request, Transfer& transfer);
  CURLcode wait(const HTTPRequest& request, Transfer& transfer, const std::stop_token& stop);

  CURLM* multi_;
  CURL* easy_;
};

HeaderList CurlTransport::Channel::configure(const HTTPRequest& request, Transfer& transfer) {
  // Reset keeps the live connections, the TLS session and the DNS cache.
  curl_easy_reset(easy_);
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.absoluteString().c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.idleTimeout.count())));
  if (request.deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - SteadyClock::now());
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, left.count())));
  }
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &transfer);

  bool hasBody = request.body.has_value() || static_cast<bool>(request.bodySource);
  bool sendsEmptyBody = !hasBody && (request.method == "POST" || request.method == "PUT" ||
                                     request.method == "PATCH");
  if (request.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (hasBody || sendsEmptyBody) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, onRequestBytes);
    curl_easy_setopt(easy_, CURLOPT_READDATA, &transfer);
    curl_off_t length = -1;
    if (request.body) length = static_cast<curl_off_t>(request.body->size());
    if (!request.body && request.bodyLength) length = *request.bodyLength;
    if (sendsEmptyBody) length = 0;
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, length);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  curl_slist* list = nullptr;
  auto addLine = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      throw TransportError(TransportError::Kind::other, "out of memory for header fields");
    }
    list = grown;
  };
  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is libcurl's way to send a field with an empty value.
    addLine(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise announce form data on a POST and wait for "100 Continue".
  if (!request.headers.contains("Content-Type")) addLine("Content-Type:");
  addLine("Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  return HeaderList(list);
}

CURLcode CurlTransport::Channel::wait(const HTTPRequest& request, Transfer& transfer,
                                      const std::stop_token& stop) {
  std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    auto now = SteadyClock::now();
    auto idleLeft = transfer.lastActivity + request.idleTimeout - now;
    if (idleLeft <= SteadyClock::duration::zero()) return CURLE_OPERATION_TIMEDOUT;
    if (request.deadline && *request.deadline <= now) return CURLE_OPERATION_TIMEDOUT;
    auto waitFor = std::clamp<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(idleLeft).count(), 1, 1000);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitFor), nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

CurlTransport::Channel::Outcome CurlTransport::Channel::run(const HTTPRequest& request,
                                                            Transfer& transfer,
                                                            const std::stop_token& stop) {
  HeaderList headers = configure(request, transfer);
  transfer.lastActivity = SteadyClock::now();
  curl_multi_add_handle(multi_, easy_);
  Outcome outcome;
  outcome.result = wait(request, transfer, stop);
  char* redirect = nullptr;
  if (outcome.result == CURLE_OK &&
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    outcome.location = redirect;
  }
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &outcome.osErrno);
  curl_multi_remove_handle(multi_, easy_);
  return outcome;
}

CurlTransport::CurlTransport(std::size_t maxIdleHandlesPerHost)
    : max_idle_per_host_(maxIdleHandlesPerHost) {
  initializeCurlOnce();
}

CurlTransport::~CurlTransport() = default;

std::unique_ptr<CurlTransport::Channel> CurlTransport::takeChannel(const std::string& origin) {
  {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(origin);
    if (found != idle_.end() && !found->second.empty()) {
      std::unique_ptr<Channel> channel = std::move(found->second.back());
      found->second.pop_back();
      return channel;
    }
  }
  return std::make_unique<Channel>();
}

void CurlTransport::returnChannel(const std::string& origin, std::unique_ptr<Channel> channel) {
  std::lock_guard lock(mutex_);
  auto& channels = idle_[origin];
  if (channels.size() < max_idle_per_host_) channels.push_back(std::move(channel));
}

HTTPResponse CurlTransport::send(const HTTPRequest& request, std::stop_token stop,
                                 const ResponseBodyHandler& onBody) {
  const bool follows = request.followsRedirects && !request.headers.contains("Authorization");
  std::optional<HTTPRequest> redirected;
  const HTTPRequest* current = &request;
  for (int hop = 0;; ++hop) {
    if (!isPermittedURL(current->url)) {
      throw TransportError(TransportError::Kind::other,
                           "refused URL: only https, or http to this machine, is allowed");
    }
    if (stop.stop_requested()) throw TransportError(TransportError::Kind::cancelled, "stopped");
    Transfer transfer;
    transfer.request = current;
    transfer.onBody = &onBody;
    transfer.skipsRedirectBodies = follows;
    std::string origin = originOf(current->url);
    std::unique_ptr<Channel> channel = takeChannel(origin);
    Channel::Outcome outcome = channel->run(*current, transfer, stop);
    if (transfer.callbackError) std::rethrow_exception(transfer.callbackError);
    if (outcome.result != CURLE_OK) {
      throw TransportError(kindOf(outcome.result, outcome.osErrno),
                           curl_easy_strerror(outcome.result));
    }
    returnChannel(origin, std::move(channel));
    if (!follows || !isRedirectStatus(transfer.response.status) || outcome.location.empty()) {
      return std::move(transfer.response);
    }
    if (hop == kMaxRedirects) {
      throw TransportError(TransportError::Kind::other, "too many redirects");
    }
    if (current->bodySource) {
      throw TransportError(TransportError::Kind::other, "a streamed body cannot follow a redirect");
    }
    std::optional<Url> target = Url::parse(outcome.location);
    if (!target) throw TransportError(TransportError::Kind::other, "malformed redirect address");
    HTTPRequest next = *current;
    next.url = *target;
    int status = transfer.response.status;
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

}  // namespace varnel
