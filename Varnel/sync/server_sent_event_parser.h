// Varnel/sync/server_sent_event_parser.h
//
// Turns the bytes of a server-sent-event stream ("text/event-stream"), fed in any pieces, even one
// byte at a time, into events. A plain value with no input or output of its own: the sync engine
// makes one per connection and feeds it the response body as it arrives.
//
// The rules are those of the HTML standard's event streams, but for the "retry" field, which is
// ignored:
//   - CR, LF and CR LF each end a line, also when a CR LF pair is split between two pieces;
//   - a UTF-8 byte order mark is dropped at the very start of the stream only;
//   - a line starting with ":" is a comment; any other line is a field, "name: value" (one space
//     after the colon is dropped; a line without a colon is a name with an empty value), its name
//     and value read as UTF-8 in which each maximal invalid subpart becomes U+FFFD;
//   - "event" sets the event's type, "data" adds a line to its data, "id" sets the last event id
//     (an id holding NUL is ignored; an empty one is kept as empty), which lasts beyond the event
//     until replaced; any other field is ignored;
//   - an empty line dispatches the event collected so far when it had a "data" field (type
//     "message" when it named none) and starts the next one.
// Bytes after the last line end stay in the parser until more bytes come.
//
// Unlike the standard, a line and an event's data are bounded (constructor values), so that an
// endless line from a server or a proxy cannot exhaust memory: past a bound the parser throws
// ServerSentEventOverflow, which its caller treats as a failed connection. The parser then stays
// failed: every later feed throws the same overflow, so that the tail of an overlong line is
// never read as lines of its own. Memory stays within the bounds: the line buffer grows to at
// most the line bound, the event's data to at most the data bound, and their storage is reused.
//
// REQUIRES: external synchronization (a value used by one thread at a time).

#ifndef VARNEL_SYNC_SERVER_SENT_EVENT_PARSER_H_
#define VARNEL_SYNC_SERVER_SENT_EVENT_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/sync/server_sent_event.h"

namespace varnel {

// The parser's one failure: a line or an event's data past its bound. A plain value that can be
// thrown; equality over the kind and the bound.
class ServerSentEventOverflow final : public std::exception {
 public:
  enum class Kind {
    lineTooLong,    // a line (without its line end) longer than the line bound
    eventTooLarge,  // an event's data (after decoding, with its "\n" joins) past the data bound
  };

  ServerSentEventOverflow(Kind kind, std::size_t bound);

  Kind kind() const { return kind_; }
  std::size_t bound() const { return bound_; }
  // "event stream line longer than 1048576 bytes" and the like, for logs.
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const ServerSentEventOverflow& a, const ServerSentEventOverflow& b) {
    return a.kind_ == b.kind_ && a.bound_ == b.bound_;
  }

 private:
  Kind kind_;
  std::size_t bound_;
  std::string message_;
};

class ServerSentEventParser final {
 public:
  static constexpr std::size_t kDefaultMaxLineBytes = 1024 * 1024;
  static constexpr std::size_t kDefaultMaxEventDataBytes = 4 * 1024 * 1024;

  // A parser at the start of a stream. `maxLineBytes` bounds a line without its line end,
  // `maxEventDataBytes` an event's data text. REQUIRES: both at least 1.
  explicit ServerSentEventParser(std::size_t maxLineBytes = kDefaultMaxLineBytes,
                                 std::size_t maxEventDataBytes = kDefaultMaxEventDataBytes);

  // Consumes one byte; returns the event that it completed, if any. Throws
  // ServerSentEventOverflow when the byte takes a line or an event past its bound, and once that
  // happened, on every call.
  std::optional<ServerSentEvent> feedByte(std::uint8_t byte);

  // Consumes `bytes` as feedByte would, one after another, and returns the events completed, in
  // stream order. Throws as feedByte does; the events completed before the overflow in the same
  // call are then lost (the callback form below hands them out first).
  std::vector<ServerSentEvent> feed(ByteView bytes);

  // As feed, but hands each event to `onEvent` as soon as it is completed. The event lives in the
  // parser's own storage, reused for the next one: it is valid only during the call (copy what
  // must outlive it). An exception thrown by `onEvent` passes to the caller; the parser has then
  // consumed the bytes up to the end of the line that completed the event. This form allocates
  // nothing once the parser's buffers have grown to the stream's sizes.
  void feed(ByteView bytes, const std::function<void(const ServerSentEvent&)>& onEvent);

 private:
  using EventSink = std::function<void(const ServerSentEvent&)>;

  // Consumes one byte in the stream-start state or after a CR, or any byte, by the byte rules.
  // Returns true when it completed an event (then in `event_`).
  bool step(std::uint8_t byte);
  // Past the line end at `offset` of `input`; a CR at its end leaves `afterCr_` set.
  std::size_t passLineEnd(std::string_view input, std::size_t offset);
  // A line ended: the buffered one or the data line being copied.
  bool endLine();
  // One line: the buffered one, or one that lies whole in the input.
  bool processBufferedLine();
  // `ascii`: the line is known to be plain ASCII, so its text is its bytes. Values are decoded
  // only when they are kept.
  bool processLine(std::string_view line, bool ascii);
  // The work of every line before its field: the event handed out last is done with.
  void beginLine();
  bool dispatchEvent();
  void appendToLine(std::string_view bytes, bool ascii);
  void appendData(std::string_view value, bool ascii);

  // A "data" line whose value goes straight into the event's data as its bytes arrive, with no
  // copy through the line buffer. `valueStart`: the bytes of the name, the colon and the dropped
  // space.
  void beginDataLine(std::size_t valueStart);
  // Copies the data line's bytes from `offset` up to its line end or the end of `input`; returns
  // where it stopped.
  std::size_t copyDataLine(std::string_view input, std::size_t offset);
  bool finishDataLine();
  // The buffered line turns into a data line copied in place, once its start shows it is one.
  void moveBufferedDataLine();

  // The event's data storage, sized past the data collected so that copies write into it
  // directly: grows it to hold at least `size` bytes.
  void growData(std::size_t size);
  void growDataStorage(std::size_t size);
  // Room in the data storage for the data line's next bytes, grown when full, within the bound.
  std::size_t dataSpace();

  [[noreturn]] void overflow(ServerSentEventOverflow::Kind kind, std::size_t bound);
  void throwIfFailed() const;

  // Constant after construction.
  std::size_t maxLineBytes_;
  std::size_t maxEventDataBytes_;

  std::string line_;       // the current line so far, without its line end; storage kept
  bool lineAscii_ = true;  // every byte of `line_` is ASCII
  bool afterCr_ = false;
  bool atStreamStart_ = true;
  // The event being collected, in the form in which it is handed out, so that dispatching copies
  // nothing: `event` is the type named so far when `typeNamed_` (else text of an earlier event),
  // `data` holds the data collected in its first `dataSize_` bytes (the bytes after them are
  // room to copy into; it is cut to size when the event is handed out), `id` the last event id,
  // which outlives the event.
  ServerSentEvent event_;
  std::size_t dataSize_ = 0;
  bool typeNamed_ = false;
  bool hasData_ = false;
  bool dispatched_ = false;  // `event_` was handed out and is emptied when the next line comes

  // The data line being copied, when `inDataLine_`: its bytes so far (name included), where
  // its value starts in the data, whether the value is ASCII so far, and whether it passed the
  // data bound (then the rest of the line is counted for the line bound but no longer kept; the
  // overflow comes at its end, unless the line bound comes first, as with the line buffer).
  bool inDataLine_ = false;
  std::size_t dataLineBytes_ = 0;
  std::size_t dataLineStart_ = 0;
  bool dataLineAscii_ = true;
  bool dataLineOver_ = false;

  std::optional<ServerSentEventOverflow> failure_;
};

}  // namespace varnel

#endif  // VARNEL_SYNC_SERVER_SENT_EVENT_PARSER_H_
