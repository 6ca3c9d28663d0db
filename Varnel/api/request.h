// Varnel/api/request.h
//
// The description of one call of the drive's REST API, before the client turns it into an HTTP
// request: method, path below the API's base address, query items, an optional JSON body and extra
// header fields. Endpoint operations build these; `APIClient::perform` and `APIClient::send` send
// them.

#ifndef VARNEL_API_REQUEST_H_
#define VARNEL_API_REQUEST_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"

namespace varnel {

// One query item; an item without value is written as its name alone.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// A plain value, all fields public.
struct Request {
  std::string method;                          // upper case: "GET", "POST", "PATCH", ...
  std::string path;                            // below the base address, no leading "/"
  std::vector<QueryItem> query;                // added to the URL only when not empty
  std::optional<Bytes> body;                   // JSON; absent for calls without a body
  std::map<std::string, std::string> headers;  // extra header fields; usually empty
  // The latest moment the whole HTTP exchange may end, on the steady clock; absent: only the idle
  // time-out limits it. Callers that run a call under a deadline of their own set it, so that a
  // server that never answers ends the call on time instead of holding a thread.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // A "POST" of `body` written with the API's JSON set-up, no query and no extra headers. Throws
  // what the encoder throws (std::invalid_argument for text that is not UTF-8) when the body
  // cannot be written, so that a call never goes out without the body it was meant to carry.
  template <typename Body>
  static Request post(std::string path, const Body& body) {
    return withBody("POST", std::move(path), body);
  }

  // A call of `method` with `body` written as `post` writes it, and throws as `post` does; the
  // "PUT" and "PATCH" calls are built this way.
  template <typename Body>
  static Request withBody(std::string method, std::string path, const Body& body) {
    return Request{
        std::move(method), std::move(path), {}, toBytes(APICoding::encode(body)), {}, {}};
  }

  // A call without body.
  static Request bare(std::string method, std::string path, std::vector<QueryItem> query = {}) {
    return Request{std::move(method), std::move(path), std::move(query), std::nullopt, {}, {}};
  }

  friend bool operator==(const Request&, const Request&) = default;
};

// `text` with every byte percent-encoded ("%2F") except the unreserved characters
// (A-Z a-z 0-9 - . _ ~), the characters of `alsoAllowed`, and, when `keepsEscapes` is set, a "%"
// that starts an escape (followed by two hex digits).
std::string percentEncode(std::string_view text, std::string_view alsoAllowed = {},
                          bool keepsEscapes = false);

// The text of a percent-encoded URL component; nothing for a "%" without two hex digits after it
// or for a result that is not UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

// `path` appended to `baseURL` as path text (one "/" between, the path's characters that a URL
// path cannot hold, "?" and "#" among them, percent-encoded), then the query items when there are
// any, names and values percent-encoded but for the unreserved characters. Every character is
// escaped, so only a malformed base address could make the text unparsable: `baseURL` itself
// comes back then.
Url requestURL(const Url& baseURL, std::string_view path, const std::vector<QueryItem>& query);

// `identifier` as one path segment: every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~)
// is percent-encoded, and a segment of dots alone is written with "%2E", so no identifier can add
// segments, climb out of its place, or start a query. The empty identifier stays empty.
std::string escapePathSegment(std::string_view identifier);

}  // namespace varnel

#endif  // VARNEL_API_REQUEST_H_
