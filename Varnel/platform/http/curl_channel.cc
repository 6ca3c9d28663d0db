/*
 * Runs one HTTP request at a time over a reused libcurl handle and turns what libcurl reports into
 * answers and errors. configure sets up the handle and points libcurl's callbacks at a Transfer,
 * which gathers the status, headers, body or a stored exception. run drives a call to its end,
 * through the multi handle when it can be stopped. begin only attaches a call and leaves perform,
 * poll, resume and finish to its caller. The Transfer must outlive the call, since libcurl keeps a
 * plain pointer to it.
 */
#include "Varnel/platform/http/curl_channel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace varnel::curl {
namespace {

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
    // wait returns this code for a stop request too, although no callback ran.
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportError::Kind::cancelled;
    default:
      return TransportError::Kind::other;
  }
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  auto now = SteadyClock::now();
  // libcurl also calls this while nothing moves, so only a changed byte total counts as activity
  // here. Returning 1 aborts the call, and `expired` tells performUnstoppable why.
  if (downloaded + uploaded != transfer->progress) {
    transfer->progress = downloaded + uploaded;
    transfer->lastActivity = now;
  }
  transfer->expired = transfer->isOverdue(now);
  return transfer->expired ? 1 : 0;
}

// Status lines start an answer (interim 1xx answers come before the final one); the blank line
// ends its head. libcurl hands over only complete lines, and fails by itself on a status line that
// is no HTTP and on a single line past its own limit.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->lastActivity = SteadyClock::now();
  std::string_view line(data, size * count);
  transfer->headerBytes += line.size();
  if (transfer->headerBytes > kMaxHeaderBytes) {
    transfer->failure = std::make_exception_ptr(TransportError(
        TransportError::Kind::badServerResponse, "header of the answer longer than 256 KiB"));
    return 0;  // anything but the line's length aborts the transfer
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, for example): start its header afresh.
    transfer->response.headers = HTTPHeaders();
    transfer->headComplete = false;
    // The status is the three characters after the first blank: in "HTTP/1.1 200 OK" the blank is
    // at 8, and the loop builds 2, 20, 200. A line too short for them leaves 0, which never
    // completes a head.
    std::size_t blank = line.find(' ');
    transfer->response.status = 0;
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      int status = 0;
      for (char c : line.substr(blank + 1, 3)) status = status * 10 + (c - '0');
      transfer->response.status = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after a 1xx head is passed over, and headComplete keeps headArrived to one
    // call per answer.
    if (transfer->response.status >= 200 && !transfer->headComplete) {
      transfer->headComplete = true;
      if (transfer->stream) transfer->stream->headArrived(transfer->response);
    }
  } else if (auto field = parseHeaderLine(line)) {
    transfer->response.headers.add(std::move(field->first), std::move(field->second));
  }
  return size * count;
}

// Takes a piece of the final answer's body, or refuses it: past the request's bound, or when the
// body handler throws. A stream's reader that is behind pauses the transfer instead.
std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->lastActivity = SteadyClock::now();
  std::size_t length = size * count;
  // Reports the bytes as taken, so the transfer goes on; they count towards no bound.
  if (transfer->discardsBody()) return length;
  const std::optional<std::size_t>& bound = transfer->request->maxBodyBytes;
  // The inner min keeps the subtraction from wrapping. With a bound of 100 and 90 bytes taken, 10
  // are left: a piece of 10 passes, one of 11 fails before any of it is delivered.
  if (bound && length > *bound - std::min(*bound, transfer->bodyBytes)) {
    transfer->failure = std::make_exception_ptr(
        TransportError(TransportError::Kind::dataLengthExceedsMaximum,
                       "answer body longer than " + std::to_string(*bound) + " bytes"));
    return CURL_WRITEFUNC_ERROR;
  }
  ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), length);
  if (transfer->stream) {
    if (!transfer->stream->offer(chunk)) {
      // libcurl keeps the refused piece and delivers it again after resume, so it must not be
      // added to bodyBytes yet. `paused` also suspends the idle time-out.
      transfer->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  } else if (transfer->onBody && *transfer->onBody) {
    // An exception must not unwind through libcurl's C code, so it is stored for failureOf to hand
    // on.
    try {
      (*transfer->onBody)(transfer->response, chunk);
    } catch (...) {
      transfer->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    append(transfer->response.body, chunk);
  }
  transfer->bodyBytes += length;
  return length;
}

std::size_t onRequestBytes(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->lastActivity = SteadyClock::now();
  std::size_t capacity = size * count;
  const HTTPRequest& request = *transfer->request;
  if (request.body) {
    // The offset remembers what earlier calls sent. A 10-byte body and a 4-byte buffer give copies
    // of 4, 4 and 2; a further call returns 0, the end of the body.
    std::size_t length = std::min(capacity, request.body->size() - transfer->requestBodyOffset);
    std::memcpy(buffer, request.body->data() + transfer->requestBodyOffset, length);
    transfer->requestBodyOffset += length;
    return length;
  }
  try {
    return request.bodySource(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity));
  } catch (...) {
    transfer->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

void initializeOnce() {
  // The static is initialised once even when threads race to it, and its result stays: after a
  // failure each later call throws too.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw TransportError(TransportError::Kind::other, "curl_global_init failed");
  }
}

bool Transfer::discardsBody() const {
  return skipsRedirectBodies && isRedirectStatus(response.status);
}

bool Transfer::isOverdue(SteadyClock::time_point now) const {
  // A paused transfer has no idle time-out, but its deadline still counts. Both limits are
  // inclusive: with an idle time-out of 30 s, exactly 30 s of silence is overdue.
  return (!paused && now - lastActivity >= request->idleTimeout) ||
         (request->deadline && *request->deadline <= now);
}

std::exception_ptr failureOf(const Outcome& outcome, const Transfer& transfer) {
  // A stored exception comes first: the callback that stored it made libcurl abort, and the result
  // code names only that abort.
  if (transfer.failure) return transfer.failure;
  CURLcode code = outcome.result;
  // libcurl reports a header line past its limit as lack of memory; it is the server's fault.
  if (code == CURLE_OUT_OF_MEMORY && !transfer.headComplete) {
    return std::make_exception_ptr(TransportError(TransportError::Kind::badServerResponse,
                                                  "header line of the answer longer than 100 KiB"));
  }
  // libcurl names a status line that is no HTTP an unsupported protocol (URLs were checked).
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY) {
    std::string detail = "malformed status line";
    if (!outcome.errorText.empty()) detail += " (" + outcome.errorText + ")";
    return std::make_exception_ptr(
        TransportError(TransportError::Kind::badServerResponse, std::move(detail)));
  }
  return std::make_exception_ptr(
      TransportError(kindOf(code, outcome.osErrno), curl_easy_strerror(code)));
}

Channel::Channel() : multi_(curl_multi_init()), easy_(curl_easy_init()) {
  // The destructor does not run when a constructor throws, so whichever handle was made is freed
  // here; both calls accept null.
  if (!multi_ || !easy_) {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    throw TransportError(TransportError::Kind::other, "curl init failed");
  }
}

Channel::~Channel() {
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

Channel::HeaderList Channel::configure(const HTTPRequest& request, Transfer& transfer) {
  // Reset keeps the live connections, the TLS session and the DNS cache.
  curl_easy_reset(easy_);
  errorText_[0] = '\0';
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.absoluteString().c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are not followed here; finish puts the target into the outcome instead.
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  // Zero would select libcurl's default time-out, so at least 1 ms is passed.
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, request.idleTimeout.count())));
  if (request.deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - SteadyClock::now());
    // Zero would switch the time-out off, so a deadline already past becomes 1 ms.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, left.count())));
  }
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &transfer);
  if (request.receiveBufferBytes) {
    // libcurl clamps the size to its own bounds.
    curl_easy_setopt(
        easy_, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::min<std::size_t>(*request.receiveBufferBytes, LONG_MAX)));
  }

  bool hasBody = request.body.has_value() || static_cast<bool>(request.bodySource);
  // Such a request still takes the POST branch, with a length of 0, so that it declares an empty
  // body.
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
  // Replaces only the method's name; the options above set the behaviour. A PUT with a body is set
  // up as a POST, a DELETE without one as a GET.
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  curl_slist* list = nullptr;
  auto addLine = [&](const std::string& line) {
    // A failed append returns null and leaves the old list alive, so it must be freed here.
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
  // libcurl does not copy the list, so the caller must hold the returned HeaderList until the
  // transfer has ended.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  return HeaderList(list);
}

CURLcode Channel::wait(const HTTPRequest& request, Transfer& transfer,
                       const std::stop_token& stop) {
  // The callback may run on the thread that requests the stop. libcurl remembers a wake-up sent
  // before poll begins, so a stop just after the check below still ends the wait.
  std::stop_callback wakeOnStop(stop, [this] { wake(); });
  while (true) {
    CURLcode result = CURLE_OK;
    if (perform(result)) return result;
    if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    auto now = SteadyClock::now();
    if (transfer.isOverdue(now)) return CURLE_OPERATION_TIMEDOUT;
    auto idleLeft = transfer.lastActivity + request.idleTimeout - now;
    poll(std::chrono::ceil<std::chrono::milliseconds>(idleLeft));
  }
}

// A call nobody can stop needs no wake-up: libcurl's own loop runs it, and the progress callback
// (called at least once a second) enforces the idle time-out and the deadline.
CURLcode Channel::performUnstoppable(Transfer& transfer) {
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &transfer);
  CURLcode result = curl_easy_perform(easy_);
  // A bodySource that throws leads to the same code; `expired` is then false and the code stays as
  // it is.
  return result == CURLE_ABORTED_BY_CALLBACK && transfer.expired ? CURLE_OPERATION_TIMEDOUT
                                                                 : result;
}

Outcome Channel::run(const HTTPRequest& request, Transfer& transfer, const std::stop_token& stop) {
  HeaderList headers = configure(request, transfer);
  transfer.lastActivity = SteadyClock::now();
  // curl_easy_perform refuses a handle that is attached to a multi handle, so this path leaves
  // before the add.
  if (!stop.stop_possible()) return finish(performUnstoppable(transfer), transfer);
  curl_multi_add_handle(multi_, easy_);
  attached_ = true;
  return finish(wait(request, transfer, stop), transfer);
}

// Sends nothing yet: the transfer starts with the caller's first perform.
Channel::HeaderList Channel::begin(const HTTPRequest& request, Transfer& transfer) {
  HeaderList headers = configure(request, transfer);
  // The stream gets a connection of its own, closed at the end, and takes none from the reusable
  // ones.
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  transfer.lastActivity = SteadyClock::now();
  curl_multi_add_handle(multi_, easy_);
  attached_ = true;
  return headers;
}

bool Channel::perform(CURLcode& result) {
  int running = 0;
  if (curl_multi_perform(multi_, &running) != CURLM_OK) {
    result = CURLE_FAILED_INIT;
    return true;
  }
  if (running != 0) return false;
  // Stands when libcurl leaves no message about the end, so that a missing result is not taken for
  // success.
  result = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  return true;
}

void Channel::poll(std::chrono::milliseconds timeout) {
  // At least 1 ms, so that a zero or negative wait does not spin, and at most 1000, so that the
  // caller can check its limits again: 2500 becomes 1000.
  auto waitFor = std::clamp<std::int64_t>(timeout.count(), 1, 1000);
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitFor), nullptr);
}

void Channel::wake() { curl_multi_wakeup(multi_); }

// libcurl may call onBodyBytes before this returns, and that may set `paused` again, so a caller
// that clears `paused` must do so first.
void Channel::resume() { curl_easy_pause(easy_, CURLPAUSE_CONT); }

Outcome Channel::finish(CURLcode result, Transfer& transfer) {
  Outcome outcome;
  outcome.result = result;
  long status = 0;
  if (result == CURLE_OK && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    transfer.response.status = static_cast<int>(status);
  }
  char* redirect = nullptr;
  if (result == CURLE_OK &&
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    outcome.location = redirect;
  }
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &outcome.osErrno);
  outcome.errorText = errorText_;
  // performUnstoppable does not attach the handle. An attached one must be removed here, or the
  // next run could not add it.
  if (attached_) curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
  return outcome;
}

}  // namespace varnel::curl
