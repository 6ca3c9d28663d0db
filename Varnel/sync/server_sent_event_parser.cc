#include "Varnel/sync/server_sent_event_parser.h"

#include <algorithm>
#include <cstring>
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

// Copies `size` bytes, where `width` <= size <= 2 * width: two fixed-size moves that overlap.
template <std::size_t width>
inline void copyOverlapping(char* to, const char* from, std::size_t size) {
  char head[width];
  char tail[width];
  std::memcpy(head, from, width);
  std::memcpy(tail, from + size - width, width);
  std::memcpy(to, head, width);
  std::memcpy(to + size - width, tail, width);
}

// Copies `size` bytes. The values of a stream's lines are short, and a short copy is done in
// place rather than by a call.
inline void copyBytes(char* to, const char* from, std::size_t size) {
  if (size > 32) {
    std::memcpy(to, from, size);
  } else if (size >= 16) {
    copyOverlapping<16>(to, from, size);
  } else if (size >= 8) {
    copyOverlapping<8>(to, from, size);
  } else if (size >= 4) {
    copyOverlapping<4>(to, from, size);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// `text` becomes `value` as text: its bytes when they are ASCII, else decoded. Types and ids of
// one stream mostly keep their length, and are then copied in place.
inline void assignText(std::string& text, std::string_view value, bool ascii) {
  if (ascii && text.size() == value.size()) {
    copyBytes(text.data(), value.data(), value.size());
  } else if (ascii) {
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

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// A data line is told by its first bytes, "data:" and one more, which shows whether the value
// starts with a space that is dropped.
constexpr std::string_view kDataField = "data:";
constexpr std::size_t kDataLineStart = kDataField.size() + 1;

bool startsDataLine(std::string_view line) {
  return line.size() >= kDataLineStart && line.starts_with(kDataField);
}

// REQUIRES: startsDataLine(line).
std::size_t valueStartOfDataLine(std::string_view line) {
  return line[kDataField.size()] == ' ' ? kDataLineStart : kDataField.size();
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
    : maxLineBytes_(std::max<std::size_t>(1, maxLineBytes)),
      maxEventDataBytes_(std::max<std::size_t>(1, maxEventDataBytes)) {}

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

// Whole lines are taken from the input as views, found from masks of 64-byte blocks that also
// tell whether a line is plain ASCII, which then needs no decoding. A "data" line that runs past
// the block at hand (a long one, or one cut by the end of the piece) is copied into the event's
// data in the same pass that finds its end, and a data line cut between pieces goes on into the
// data where it stopped. The line buffer holds only the start of another line that spans pieces.
// The outcome is the same as feeding each byte through `step`.
void ServerSentEventParser::feed(ByteView bytes, const EventSink& onEvent) {
  throwIfFailed();
  std::string_view input = asText(bytes);
  std::size_t offset = 0;
  // The stream's first bytes (a byte order mark may start it), the byte after a CR that ended the
  // last piece and the first bytes of a buffered line, until they show whether it is a data line,
  // go by the byte rules.
  while (offset < input.size() &&
         (atStreamStart_ || afterCr_ ||
          (!inDataLine_ && !line_.empty() && line_.size() < kDataLineStart))) {
    if (step(static_cast<std::uint8_t>(input[offset++]))) onEvent(event_);
  }
  if (!inDataLine_ && startsDataLine(line_)) moveBufferedDataLine();
  LineEnds ends(input);
  while (offset < input.size()) {
    LineScan scan{LineEnds::kLongLine, false};
    if (!inDataLine_) scan = ends.nextShort(offset);
    bool longLine = scan.end == LineEnds::kLongLine;
    if (inDataLine_ || (longLine && line_.empty() && startsDataLine(input.substr(offset)))) {
      if (!inDataLine_) {
        std::size_t valueStart = valueStartOfDataLine(input.substr(offset));
        beginDataLine(valueStart);
        offset += valueStart;
      }
      offset = copyDataLine(input, offset);
      if (offset == input.size()) return;
      finishDataLine();
      offset = passLineEnd(input, offset);
      continue;
    }
    if (longLine) scan = ends.next(offset);
    std::string_view line = input.substr(offset, scan.end - offset);
    if (scan.end == input.size()) {
      appendToLine(line, scan.ascii);
      return;
    }
    bool dispatched;
    if (line_.empty()) {
      if (line.size() > maxLineBytes_) {
        overflow(ServerSentEventOverflow::Kind::lineTooLong, maxLineBytes_);
      }
      dispatched = processLine(line, scan.ascii);
    } else {
      appendToLine(line, scan.ascii);
      dispatched = processBufferedLine();
    }
    offset = passLineEnd(input, scan.end);
    if (dispatched) onEvent(event_);
  }
}

// Past the line end at `offset`: a CR LF pair ends one line; a CR at the end of the piece waits
// for the next one.
std::size_t ServerSentEventParser::passLineEnd(std::string_view input, std::size_t offset) {
  if (input[offset++] == static_cast<char>(kCR)) {
    if (offset == input.size()) {
      afterCr_ = true;
    } else if (input[offset] == static_cast<char>(kLF)) {
      ++offset;
    }
  }
  return offset;
}

bool ServerSentEventParser::step(std::uint8_t byte) {
  if (afterCr_) {
    afterCr_ = false;
    if (byte == kLF) return false;  // the LF of a CR LF pair: the line ended at the CR
  }
  if (byte == kLF) return endLine();
  if (byte == kCR) {
    afterCr_ = true;
    return endLine();
  }
  char c = static_cast<char>(byte);
  if (inDataLine_) {
    copyDataLine(std::string_view(&c, 1), 0);
    return false;
  }
  appendToLine(std::string_view(&c, 1), byte < 0x80);
  if (atStreamStart_ && line_.size() <= kByteOrderMark.size()) {
    if (line_ == kByteOrderMark) {
      line_.clear();
      atStreamStart_ = false;
    } else if (!kByteOrderMark.starts_with(line_)) {
      atStreamStart_ = false;
    }
  }
  return false;
}

bool ServerSentEventParser::endLine() {
  if (inDataLine_) return finishDataLine();
  return processBufferedLine();
}

bool ServerSentEventParser::processBufferedLine() {
  bool dispatched = processLine(line_, lineAscii_);
  line_.clear();
  lineAscii_ = true;
  return dispatched;
}

void ServerSentEventParser::beginLine() {
  atStreamStart_ = false;
  if (dispatched_) {
    // The event handed out last is done with: collect the next one in its storage.
    dispatched_ = false;
    typeNamed_ = false;
    dataSize_ = 0;
  }
}

bool ServerSentEventParser::processLine(std::string_view line, bool ascii) {
  beginLine();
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
      assignText(event_.event, value, ascii);
      typeNamed_ = true;
      break;
    case Field::id:
      if (std::memchr(value.data(), '\0', value.size()) != nullptr) break;  // ignored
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
  std::size_t separator = hasData_ ? 1 : 0;
  if (value.size() + separator > maxEventDataBytes_ - dataSize_) {
    overflow(ServerSentEventOverflow::Kind::eventTooLarge, maxEventDataBytes_);
  }
  std::string decoded;
  if (!ascii) {
    unicode::appendDecodedReplacingInvalid(decoded, value);
    value = decoded;
    if (value.size() + separator > maxEventDataBytes_ - dataSize_) {
      overflow(ServerSentEventOverflow::Kind::eventTooLarge, maxEventDataBytes_);
    }
  }
  growData(dataSize_ + separator + value.size());
  char* at = event_.data.data() + dataSize_;
  if (hasData_) *at++ = '\n';
  copyBytes(at, value.data(), value.size());
  dataSize_ += separator + value.size();
  hasData_ = true;
}

void ServerSentEventParser::beginDataLine(std::size_t valueStart) {
  beginLine();
  inDataLine_ = true;
  dataLineBytes_ = valueStart;
  dataLineAscii_ = true;
  dataLineOver_ = false;
  if (hasData_) {
    if (dataSize_ == maxEventDataBytes_) {
      dataLineOver_ = true;
    } else {
      growData(dataSize_ + 1);
      event_.data[dataSize_++] = '\n';
    }
  }
  dataLineStart_ = dataSize_;
}

// The bytes are copied as they are; a value that was not ASCII is decoded at the line's end.
// Bytes that no longer fit within the data bound are only counted: the event is lost already.
std::size_t ServerSentEventParser::copyDataLine(std::string_view input, std::size_t offset) {
  const std::size_t start = offset;
  while (offset < input.size() && !dataLineOver_ && !isLineEnd(input[offset])) {
    std::size_t space = std::min(dataSpace(), input.size() - offset);
    if (space == 0) {
      dataLineOver_ = true;
      break;
    }
    LineScan scan = copyToLineEnd(input.substr(offset, space), event_.data.data() + dataSize_);
    dataSize_ += scan.end;
    dataLineAscii_ = dataLineAscii_ && scan.ascii;
    offset += scan.end;
  }
  if (dataLineOver_) offset += scanToLineEnd(input.substr(offset)).end;
  dataLineBytes_ += offset - start;
  if (dataLineBytes_ > maxLineBytes_) {
    overflow(ServerSentEventOverflow::Kind::lineTooLong, maxLineBytes_);
  }
  return offset;
}

bool ServerSentEventParser::finishDataLine() {
  inDataLine_ = false;
  if (dataLineOver_) {
    overflow(ServerSentEventOverflow::Kind::eventTooLarge, maxEventDataBytes_);
  }
  if (!dataLineAscii_) {
    std::string_view raw(event_.data.data() + dataLineStart_, dataSize_ - dataLineStart_);
    std::string decoded = unicode::decodeReplacingInvalid(raw);
    if (decoded.size() > maxEventDataBytes_ - dataLineStart_) {
      overflow(ServerSentEventOverflow::Kind::eventTooLarge, maxEventDataBytes_);
    }
    growData(dataLineStart_ + decoded.size());
    std::memcpy(event_.data.data() + dataLineStart_, decoded.data(), decoded.size());
    dataSize_ = dataLineStart_ + decoded.size();
  }
  hasData_ = true;
  return false;  // a data line never completes an event
}

void ServerSentEventParser::moveBufferedDataLine() {
  std::size_t valueStart = valueStartOfDataLine(line_);
  beginDataLine(valueStart);
  copyDataLine(std::string_view(line_).substr(valueStart), 0);
  line_.clear();
  lineAscii_ = true;
}

void ServerSentEventParser::growData(std::size_t size) {
  if (event_.data.size() < size) growDataStorage(size);
}

void ServerSentEventParser::growDataStorage(std::size_t size) {
  std::string& data = event_.data;
  reserveWithin(data, size, maxEventDataBytes_);
  data.resize(size);
}

// The storage grows by what it holds (at least 256 bytes), so that filling it from empty costs
// one pass of zeroes over the bytes later copied over them.
std::size_t ServerSentEventParser::dataSpace() {
  constexpr std::size_t kLeastGrowth = 256;
  std::size_t room = maxEventDataBytes_ - dataSize_;
  if (event_.data.size() == dataSize_ && room > 0) {
    growData(dataSize_ + std::min(room, std::max(event_.data.size(), kLeastGrowth)));
  }
  return std::min(event_.data.size() - dataSize_, room);
}

// The event collected so far is handed out as it is, named "message" when it named no type (or
// an empty one), and emptied only when the next line comes; without data it is dropped at once.
bool ServerSentEventParser::dispatchEvent() {
  if (!hasData_) {
    typeNamed_ = false;
    dataSize_ = 0;
    return false;
  }
  hasData_ = false;
  dispatched_ = true;
  event_.data.resize(dataSize_);
  if (!typeNamed_ || event_.event.empty()) {
    assignText(event_.event, "message", true);
  }
  return true;
}

void ServerSentEventParser::appendToLine(std::string_view bytes, bool ascii) {
  if (bytes.size() > maxLineBytes_ - line_.size()) {
    overflow(ServerSentEventOverflow::Kind::lineTooLong, maxLineBytes_);
  }
  reserveWithin(line_, line_.size() + bytes.size(), maxLineBytes_);
  line_.append(bytes);
  lineAscii_ = lineAscii_ && ascii;
}

void ServerSentEventParser::overflow(ServerSentEventOverflow::Kind kind, std::size_t bound) {
  failure_.emplace(kind, bound);
  // The connection is given up: nothing collected is of use any more.
  line_ = std::string();
  event_ = ServerSentEvent();
  dataSize_ = 0;
  inDataLine_ = false;
  throw *failure_;
}

void ServerSentEventParser::throwIfFailed() const {
  if (failure_) throw *failure_;
}

}  // namespace varnel
