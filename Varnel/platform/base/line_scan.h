// Varnel/platform/base/line_scan.h
//
// Stands for the platform's fast byte search, for readers of line-based text from the network
// (the event stream): where the next line ends, and whether the bytes before it are plain ASCII,
// found in one pass that uses the processor's vector registers where it has them.

#ifndef VARNEL_PLATFORM_BASE_LINE_SCAN_H_
#define VARNEL_PLATFORM_BASE_LINE_SCAN_H_

#include <cstddef>
#include <string_view>

namespace varnel {

struct LineScan {
  std::size_t end;  // the offset of the first CR or LF, or the size of the text when it has none
  bool ascii;       // every byte before `end` is below 0x80
};

// Scans `text` for its first CR (0x0D) or LF (0x0A). Stateless and thread-safe.
LineScan scanToLineEnd(std::string_view text);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_LINE_SCAN_H_
