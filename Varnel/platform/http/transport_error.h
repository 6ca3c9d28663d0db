// Varnel/platform/http/transport_error.h
//
// The error of the HTTP client when there was no answer: why a request got no HTTP answer at all.
// The kinds are what callers decide on (whether a call may be retried, whether the machine is
// offline); the detail text is for logs only and may change between versions.

#ifndef VARNEL_PLATFORM_HTTP_TRANSPORT_ERROR_H_
#define VARNEL_PLATFORM_HTTP_TRANSPORT_ERROR_H_

#include <exception>
#include <string>
#include <string_view>

namespace varnel {

// A plain value that can be thrown; equality compares the kind only, since the detail is free text.
class TransportError final : public std::exception {
 public:
  enum class Kind {
    timedOut,                  // no byte moved for the idle time-out, or the total deadline passed
    cannotConnect,             // the host was reached but refused or did not accept the connection
    notConnected,              // no route to the network or the host (network down, unreachable)
    cannotFindHost,            // the host name does not resolve
    dnsFailed,                 // the resolver itself failed (a proxy name, a resolver error)
    connectionLost,            // the connection broke after it was made (reset, closed mid-answer)
    secureConnectionFailed,    // TLS handshake or certificate check failed
    badServerResponse,         // the answer is no valid HTTP (a malformed status line, an oversized
                               // header line or header)
    dataLengthExceedsMaximum,  // the answer's body passed the bound the request set
    cancelled,                 // the caller's stop token asked the call to end
    other,                     // anything else, including a URL the transport refuses to use
  };

  TransportError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "<kind name>: <detail>", for logs.
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
  std::string detail_;
  std::string message_;
};

// The kind's name as written in the enumeration ("timedOut").
std::string_view transportErrorKindName(TransportError::Kind kind);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_HTTP_TRANSPORT_ERROR_H_
