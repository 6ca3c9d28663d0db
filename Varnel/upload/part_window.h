// Varnel/upload/part_window.h
//
// The parallel part transfers of one upload try: a window of at most `width` parts in flight,
// started in part order as earlier ones finish. A part's body is prepared (read and sealed) ahead
// of its turn, while the parts before it are still on their way, so that a transfer starts the
// moment a slot frees instead of waiting for its part to be read: the window owns `width` sending
// lanes, as many preparing lanes (threads), and 2 x `width` part buffers, reused part after part:
// those of the parts being sent and those of the parts prepared next. That is the bound on its
// memory.
//
// A single part has nothing to overlap: it is read, sent and recorded on the caller's thread, and
// no lane is started for it (a small file's upload starts no thread).
//
// Finished parts are handed back to the caller's thread one at a time, in the order they finish,
// to be recorded; the first failure, of a preparation, a part or a record, stops the window: the
// parts still in flight are cancelled and every lane is joined before the failure reaches the
// caller, so that nothing of the window runs on once the caller goes on to write down the outcome.

#ifndef VARNEL_UPLOAD_PART_WINDOW_H_
#define VARNEL_UPLOAD_PART_WINDOW_H_

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Varnel/crypto/upload_math.h"
#include "Varnel/platform/base/byte_buffer.h"
#include "Varnel/platform/base/bytes.h"

namespace varnel {

// Stateless; `run` may be called from any number of threads at once.
class PartWindow final {
 public:
  // Reads (and seals) one part into `buffer`, one of the window's, and returns its body: a view
  // into `buffer`, or into memory that stays unchanged until the part is sent. Called on a
  // preparing lane.
  using Prepare = std::function<ByteView(const UploadPart& part, ByteBuffer& buffer)>;
  // Sends one prepared body and returns its entity tag (or none). Called on a sending lane; `stop`
  // is requested when the window stops.
  using Send = std::function<std::optional<std::string>(const UploadPart& part, ByteView body,
                                                        std::stop_token stop)>;
  // Records one finished part. Called on the thread of `run`, one part at a time.
  using Record =
      std::function<void(const UploadPart& part, const std::optional<std::string>& etag)>;

  // Part buffers per part in flight: the one being sent and the one prepared next.
  static constexpr std::size_t kBuffersPerSlot = 2;

  // Runs `prepare` and then `send` for every part of `parts`, sends starting in the order given,
  // with at most max(1, `width`) sends at a time and at most `kBuffersPerSlot` times as many
  // bodies prepared or being sent; and `record` for each finished part. Returns once every part
  // is recorded. When a preparation, a send or a record throws, or `stop` is requested, no further
  // part is prepared or starts, the sends in flight are stopped, every lane is joined, and then
  // the first error is thrown (CancellationError when `stop` ended the window without a failure of
  // its own). Parts that finish after the first failure are not recorded.
  static void run(const std::vector<UploadPart>& parts, int width, const Prepare& prepare,
                  const Send& send, const Record& record, std::stop_token stop);
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_PART_WINDOW_H_
