// Varnel/platform/base/line_scan.h
//
// A fast byte search for readers of line-based text from the network (the event stream): where the
// next line ends, and whether the bytes before it are plain ASCII, found in one pass that uses the
// processor's vector registers where it has them; the same pass can also copy the line out, so that
// a long line is read once.

#ifndef VARNEL_PLATFORM_BASE_LINE_SCAN_H_
#define VARNEL_PLATFORM_BASE_LINE_SCAN_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnel {

struct LineScan {
  std::size_t end;  // the offset of the first CR or LF, or the size of the text when it has none
  bool ascii;       // every byte before `end` is below 0x80
};

// Scans `text` for its first CR (0x0D) or LF (0x0A). Stateless and thread-safe.
LineScan scanToLineEnd(std::string_view text);

// As scanToLineEnd, and copies the bytes before the line end to `out`, which must have room for
// `text.size()` bytes. Bytes of `out` from the line end on may be overwritten too (a vector step
// stores its block whole), never those past `text.size()`.
LineScan copyToLineEnd(std::string_view text, char* out);

// The line ends of one text, found one after another from masks of 64-byte blocks, for text of
// many short lines: one vector pass over a block serves every line that ends in it, where a
// search per line would cost more than the line. A plain value over a view of the text (which
// must outlive it); REQUIRES: external synchronization.
class LineEnds final {
 public:
  // The `end` of nextShort's answer for a longer line.
  static constexpr std::size_t kLongLine = SIZE_MAX;

  explicit LineEnds(std::string_view text) : text_(text), wide_(hasWideRegisters()) {}

  // The first line end at or after `from` (offsets into the whole text), as scanToLineEnd of the
  // text from `from` would give it. Calls go forward through the text (`from` never falls back
  // before an earlier result); REQUIRES: from <= the text's size.
  LineScan next(std::size_t from) {
    LineScan found = nearby(from);
    return found.end != kLongLine ? found : nextFromBlocks(from);
  }

  // As next, but only for a line that ends within the block at hand or the one after it (every
  // line shorter than 64 bytes does); `end` is kLongLine for a longer line, which is not scanned
  // further. Lets a reader take a long line
  // another way before it is scanned. (A plain value rather than an optional one, so that it
  // comes back in registers.)
  LineScan nextShort(std::size_t from) {
    LineScan found = nearby(from);
    if (found.end != kLongLine) return found;
    return wide_ ? nextInNextBlockWide(from) : nextInNextBlock(from);
  }

 private:
  // The line's end when it lies in the block at hand, else kLongLine.
  LineScan nearby(std::size_t from) const {
    std::size_t shift = from - block_;
    if (from < block_ || shift >= 64) return {kLongLine, false};
    std::uint64_t ends = ends_ >> shift;
    if (ends == 0) return {kLongLine, false};
    int at = std::countr_zero(ends);  // at most 63: a bit below 64 is set
    std::uint64_t high = (high_ >> shift) & ((std::uint64_t{1} << at) - 1);
    return {from + static_cast<std::size_t>(at), high == 0};
  }

  // Whether the processor has the wide registers that the ...Wide functions use.
  static bool hasWideRegisters();
  LineScan nextInNextBlock(std::size_t from);
  LineScan nextFromBlocks(std::size_t from);
  // Takes the masks of the block from `at` (zero bits past the text's end).
  void load(std::size_t at);
  // The two above with the processor's widest vector registers, and their common bodies over a
  // way of making masks.
  LineScan nextInNextBlockWide(std::size_t from);
  void loadWide(std::size_t at);
  template <class Masks>
  LineScan nextInNextBlockWith(std::size_t from);
  template <class Masks>
  void loadWith(std::size_t at);

  std::string_view text_;
  bool wide_;
  std::size_t block_ = SIZE_MAX;  // where the block of the masks starts; none yet
  std::uint64_t ends_ = 0;        // bit i: byte block_ + i is a CR or LF
  std::uint64_t high_ = 0;        // bit i: byte block_ + i is 0x80 or above
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_LINE_SCAN_H_
