// Varnel/platform/http/http_headers.h
//
// The header fields of HTTP requests and answers: an ordered list of name and value pairs whose
// names compare without regard to ASCII case. A response keeps repeated fields (several
// "Set-Cookie" lines) as separate entries; a request usually holds one per name.

#ifndef VARNEL_PLATFORM_HTTP_HTTP_HEADERS_H_
#define VARNEL_PLATFORM_HTTP_HTTP_HEADERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// True when `a` and `b` are equal ignoring ASCII case.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// A plain value; not safe to modify from two threads.
class HTTPHeaders final {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any field of the same name.
  void add(std::string name, std::string value);

  // Replaces every field named `name` with one field at the place of the first, or appends it.
  void set(std::string name, std::string value);

  // Removes every field named `name`.
  void remove(std::string_view name);

  // The value of the first field named `name`, or nothing. Valid while this value is unchanged.
  std::optional<std::string_view> value(std::string_view name) const;

  // The values of every field named `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  bool contains(std::string_view name) const { return value(name).has_value(); }

  // Every field in the order added, names as written.
  const std::vector<Field>& fields() const { return fields_; }

  friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

 private:
  std::vector<Field> fields_;
};

// Parses one header line of a response as it arrives from the wire ("Name: value", with or without
// the line break). The name must be a non-empty token (RFC 9110: letters, digits and
// !#$%&'*+-.^_`|~); the value has blanks and tabs trimmed at both ends and must hold no control
// character other than tab. Returns nothing for anything else: a status line, the blank line that
// ends the header, obsolete folded lines, or malformed input.
std::optional<HTTPHeaders::Field> parseHeaderLine(std::string_view line);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_HTTP_HTTP_HEADERS_H_
