#include "Varnel/sync/server_sent_event_parser.h"

#include <algorithm>
#include <utility>

#include "Varnel/platform/base/line_scan.h"
#include "Varnel/platform/icu/unicode.h"

namespace varnel {
namespace {

constexpr std::uint8_t kLF = 0x0A;
constexpr std::uint8_t kCR = 0x0D;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view asText(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Makes room for `needed` bytes in `text`, growing its storage geometrically but never past
// `bound` (a buffer near its bound is not doubled beyond it).
inline void reserveWithin(std::string& text, std::size_t needed, std::size_t bound) {
  if (needed > text.capacity())
    text.reserve(std::max(needed, std::min(bound, 2 * text.capacity())));
}

// Whether `text` holds exactly `value`; event types are a few bytes, compared in place.
inline bool sameText(const std::string& text, std::string_view value) {
  if (text.size() != value.size()) return false;
  for (std::size_t index = 0; index < value.size(); ++index) {
    if (text[index] != value[index]) return false;
  }
  return true;
}

// `text` becomes `value` as text: its bytes when they are ASCII, else decoded.
void assignText(std::string& text, std::string_view value, bool ascii) {
  if (ascii) {
    text.assign(value);
  } else {
    text.clear();
    unicode::appendDecodedReplacingInvalid(text, value);
  }
}

// The first ":" of a line; field names are short, so the first bytes are looked at one by one.
std::size_t findColon(std::string_view line) {
  constexpr std::size_t kShortName = 16;
  std::size_t head = std::min(line.size(), kShortName);
  for (std::size_t index = 0; index < head; ++index) {
    if (line[index] == ':') return index;
  }
  return head == line.size() ? std::string_view::npos : line.find(':', head);
}

enum class Field { data, event, id, other };

// The field a line sets and where its value starts (after the colon, or at the end without one).
// Names are compared on the raw bytes: replacement decoding never turns other bytes into these
// ASCII names, so the outcome is that of comparing the decoded names. The lines a stream is made
// of are told by their first bytes.
std::pair<Field, std::size_t> fieldOf(std::string_view line) {
  if (line.starts_with("data:")) return {Field::data, 5};
  if (line.starts_with("id:")) return {Field::id, 3};
  if (line.starts_with("event:")) return {Field::event, 6};
  std::size_t colon = findColon(line);
  std::string_view name = line.substr(0, colon);
  std::size_t valueStart = colon == std::string_view::npos ? line.size() : colon + 1;
  if (name == "data") return {Field::data, valueStart};
  if (name == "event") return {Field::event, valueStart};
  if (name == "id") return {Field::id, valueStart};
  return {Field::other, valueStart};
}

std::string overflowMessage(ServerSentEventOverflow::Kind kind, std::size_t bound) {
  std::string what = kind == ServerSentEventOverflow::Kind::lineTooLong
                         ? "event stream line longer than "
                         : "event stream event data longer than ";
  return what + std::to_string(bound) + " bytes";
}

}  // namespace

ServerSentEventOverflow::ServerSentEventOverflow(Kind kind, std::size_t bound)
    : kind_(kind), bound_(bound), message_(overflowMessage(kind, bound)) {}

ServerSentEventParser::ServerSentEventParser(std::size_t maxLineBytes,
                                             std::size_t maxEventDataBytes)
    : max_line_bytes_(std::max<std::size_t>(1, maxLineBytes)),
      max_event_data_bytes_(std::max<std::size_t>(1, maxEventDataBytes)) {}

std::optional<ServerSentEvent> ServerSentEventParser::feedByte(std::uint8_t byte) {
  throwIfFailed();
  if (step(byte)) return event_;
  return std::nullopt;
}

std::vector<ServerSentEvent> ServerSentEventParser::feed(ByteView bytes) {
  std::vector<ServerSentEvent> events;
  feed(bytes, [&](const ServerSentEvent& event) { events.push_back(event); });
  return events;
}

// Whole lines are taken from the input as views and the line buffer holds only a line that
// spans pieces; each line end is found in one pass that also tells whether the line is plain
// ASCII, which then needs no decoding. The outcome is the same as feeding each byte through
// `step`.
void ServerSentEventParser::feed(ByteView bytes, const EventSink& onEvent) {
  throwIfFailed();
  std::string_view input = asText(bytes);
  std::size_t offset = 0;
  // The stream's first bytes (a byte order mark may start it) and the byte after a CR that ended
  // the last piece go by the byte rules.
  while (offset < input.size() && (at_stream_start_ || after_cr_)) {
    if (step(static_cast<std::uint8_t>(input[offset++]))) onEvent(event_);
  }
  while (offset < input.size()) {
    LineScan scan = scanToLineEnd(input.substr(offset));
    std::string_view line = input.substr(offset, scan.end);
    if (offset + scan.end == input.size()) {
      appendToLine(line, scan.ascii);
      return;
    }
    bool dispatched;
    if (line_.empty()) {
      if (line.size() > max_line_bytes_) {
        overflow(ServerSentEventOverflow::Kind::lineTooLong, max_line_bytes_);
      }
      dispatched = processLine(line, scan.ascii);
    } else {
      appendToLine(line, scan.ascii);
      dispatched = processBufferedLine();
    }
    offset += scan.end;
    if (input[offset++] == static_cast<char>(kCR)) {
      // A CR LF pair ends one line; a CR at the end of the piece waits for the next one.
      if (offset == input.size()) {
        after_cr_ = true;
      } else if (input[offset] == static_cast<char>(kLF)) {
        ++offset;
      }
    }
    if (dispatched) onEvent(event_);
  }
}

bool ServerSentEventParser::step(std::uint8_t byte) {
  if (after_cr_) {
    after_cr_ = false;
    if (byte == kLF) return false;  // the LF of a CR LF pair: the line ended at the CR
  }
  if (byte == kLF) return processBufferedLine();
  if (byte == kCR) {
    after_cr_ = true;
    return processBufferedLine();
  }
  char c = static_cast<char>(byte);
  appendToLine(std::string_view(&c, 1), byte < 0x80);
  if (at_stream_start_ && line_.size() <= kByteOrderMark.size()) {
    if (line_ == kByteOrderMark) {
      line_.clear();
      at_stream_start_ = false;
    } else if (!kByteOrderMark.starts_with(line_)) {
      at_stream_start_ = false;
    }
  }
  return false;
}

bool ServerSentEventParser::processBufferedLine() {
  bool dispatched = processLine(line_, line_ascii_);
  line_.clear();
  line_ascii_ = true;
  return dispatched;
}

bool ServerSentEventParser::processLine(std::string_view line, bool ascii) {
  at_stream_start_ = false;
  if (dispatched_) {
    // The event handed out last is done with: collect the next one in its storage.
    dispatched_ = false;
    type_named_ = false;
    event_.data.clear();
  }
  if (line.empty()) return dispatchEvent();
  if (line.front() == ':') return false;  // a comment
  auto [field, valueStart] = fieldOf(line);
  std::string_view value = line.substr(valueStart);
  if (value.starts_with(' ')) value.remove_prefix(1);
  switch (field) {
    case Field::data:
      appendData(value, ascii);
      break;
    case Field::event:
      // Streams name the same few types again and again: the text is kept when it is the same.
      if (!ascii || !sameText(event_.event, value)) assignText(event_.event, value, ascii);
      type_named_ = true;
      break;
    case Field::id:
      if (std::find(value.begin(), value.end(), '\0') != value.end()) break;  // ignored
      if (!event_.id) event_.id.emplace();
      assignText(*event_.id, value, ascii);
      break;
    case Field::other:
      break;  // "retry" among them
  }
  return false;
}

// Decoded text is never shorter than the bytes it comes from, so a value whose bytes alone pass
// the bound fails before any copy.
void ServerSentEventParser::appendData(std::string_view value, bool ascii) {
  std::string& data = event_.data;
  std::size_t separator = has_data_ ? 1 : 0;
  if (value.size() + separator > max_event_data_bytes_ - data.size()) {
    overflow(ServerSentEventOverflow::Kind::eventTooLarge, max_event_data_bytes_);
  }
  reserveWithin(data, data.size() + separator + value.size(), max_event_data_bytes_);
  if (has_data_) data.push_back('\n');
  if (ascii) {
    data.append(value);
  } else {
    unicode::appendDecodedReplacingInvalid(data, value);
  }
  has_data_ = true;
  if (data.size() > max_event_data_bytes_) {
    overflow(ServerSentEventOverflow::Kind::eventTooLarge, max_event_data_bytes_);
  }
}

// The event collected so far is handed out as it is, named "message" when it named no type (or
// an empty one), and emptied only when the next line comes; without data it is dropped at once.
bool ServerSentEventParser::dispatchEvent() {
  if (!has_data_) {
    type_named_ = false;
    event_.data.clear();
    return false;
  }
  has_data_ = false;
  dispatched_ = true;
  if (!type_named_ || event_.event.empty()) {
    if (!sameText(event_.event, "message")) event_.event.assign("message");
  }
  return true;
}

void ServerSentEventParser::appendToLine(std::string_view bytes, bool ascii) {
  if (bytes.size() > max_line_bytes_ - line_.size()) {
    overflow(ServerSentEventOverflow::Kind::lineTooLong, max_line_bytes_);
  }
  reserveWithin(line_, line_.size() + bytes.size(), max_line_bytes_);
  line_.append(bytes);
  line_ascii_ = line_ascii_ && ascii;
}

void ServerSentEventParser::overflow(ServerSentEventOverflow::Kind kind, std::size_t bound) {
  failure_.emplace(kind, bound);
  // The connection is given up: nothing collected is of use any more.
  line_ = std::string();
  event_ = ServerSentEvent();
  throw *failure_;
}

void ServerSentEventParser::throwIfFailed() const {
  if (failure_) throw *failure_;
}

}  // namespace varnel
