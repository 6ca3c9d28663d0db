#include "Varnel/sync/server_sent_event_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
void reserveWithin(std::string& text, std::size_t needed, std::size_t bound) {
  if (needed <= text.capacity()) return;
  text.reserve(std::max(needed, std::min(bound, 2 * text.capacity())));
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
// spans pieces; line ends are found with memchr, the next CR once per stretch without one. The
// outcome is the same as feeding each byte through `step`.
void ServerSentEventParser::feed(ByteView bytes, const EventSink& onEvent) {
  throwIfFailed();
  std::string_view input = asText(bytes);
  std::size_t offset = 0;
  std::size_t nextCR = 0;  // where the next CR at or after `offset` is; input.size() when none
  bool crKnown = false;
  while (offset < input.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (input[offset] == static_cast<char>(kLF)) {
        ++offset;  // the LF of a CR LF pair: the line ended at the CR
        continue;
      }
    }
    if (at_stream_start_) {
      if (step(static_cast<std::uint8_t>(input[offset++]))) onEvent(event_);
      continue;
    }
    if (!crKnown || nextCR < offset) {
      const void* cr = std::memchr(input.data() + offset, kCR, input.size() - offset);
      nextCR =
          cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - input.data()) : input.size();
      crKnown = true;
    }
    const void* lf = std::memchr(input.data() + offset, kLF, nextCR - offset);
    std::size_t end =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - input.data()) : nextCR;
    if (end == input.size()) {
      appendToLine(input.substr(offset));
      return;
    }
    std::string_view rest = input.substr(offset, end - offset);
    bool dispatched;
    if (line_.empty()) {
      if (rest.size() > max_line_bytes_) {
        overflow(ServerSentEventOverflow::Kind::lineTooLong, max_line_bytes_);
      }
      dispatched = processLine(rest);
    } else {
      appendToLine(rest);
      dispatched = processBufferedLine();
    }
    after_cr_ = input[end] == static_cast<char>(kCR);
    offset = end + 1;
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
  appendToLine(std::string_view(&c, 1));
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
  bool dispatched = processLine(line_);
  line_.clear();
  return dispatched;
}

bool ServerSentEventParser::processLine(std::string_view line) {
  at_stream_start_ = false;
  if (line.empty()) return dispatchEvent();
  if (line.front() == ':') return false;  // a comment
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  processField(name, value);
  return false;
}

// Names are compared on the raw bytes: replacement decoding never turns other bytes into these
// ASCII names, nor into or out of NUL, so the outcome is that of comparing the decoded texts.
// Values are decoded only when they are kept.
void ServerSentEventParser::processField(std::string_view name, std::string_view value) {
  if (name == "event") {
    event_type_.clear();
    unicode::appendDecodedReplacingInvalid(event_type_, value);
  } else if (name == "data") {
    appendData(value);
  } else if (name == "id") {
    if (value.find('\0') != std::string_view::npos) return;
    if (!last_event_id_) last_event_id_.emplace();
    last_event_id_->clear();
    unicode::appendDecodedReplacingInvalid(*last_event_id_, value);
  }
}

// Decoded text is never shorter than the bytes it comes from, so a value whose bytes alone pass
// the bound fails before any copy.
void ServerSentEventParser::appendData(std::string_view value) {
  std::size_t separator = has_data_ ? 1 : 0;
  if (value.size() + separator > max_event_data_bytes_ - data_.size()) {
    overflow(ServerSentEventOverflow::Kind::eventTooLarge, max_event_data_bytes_);
  }
  reserveWithin(data_, data_.size() + separator + value.size(), max_event_data_bytes_);
  if (has_data_) data_.push_back('\n');
  unicode::appendDecodedReplacingInvalid(data_, value);
  has_data_ = true;
  if (data_.size() > max_event_data_bytes_) {
    overflow(ServerSentEventOverflow::Kind::eventTooLarge, max_event_data_bytes_);
  }
}

bool ServerSentEventParser::dispatchEvent() {
  bool dispatches = has_data_;
  if (dispatches) {
    event_.event.assign(event_type_.empty() ? std::string_view("message") : event_type_);
    // The collected data moves into the event, and the event's old storage collects the next.
    event_.data.swap(data_);
    event_.id = last_event_id_;
  }
  event_type_.clear();
  data_.clear();
  has_data_ = false;
  return dispatches;
}

void ServerSentEventParser::appendToLine(std::string_view bytes) {
  if (bytes.size() > max_line_bytes_ - line_.size()) {
    overflow(ServerSentEventOverflow::Kind::lineTooLong, max_line_bytes_);
  }
  reserveWithin(line_, line_.size() + bytes.size(), max_line_bytes_);
  line_.append(bytes);
}

void ServerSentEventParser::overflow(ServerSentEventOverflow::Kind kind, std::size_t bound) {
  failure_.emplace(kind, bound);
  // The connection is given up: nothing collected is of use any more.
  line_ = std::string();
  data_ = std::string();
  event_type_ = std::string();
  throw *failure_;
}

void ServerSentEventParser::throwIfFailed() const {
  if (failure_) throw *failure_;
}

}  // namespace varnel
