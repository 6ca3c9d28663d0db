// Varnel/upload/part_window.h
//
// The parallel part transfers of one upload try: a window of at most `width` parts in flight,
// started in part order as earlier ones finish, each on a lane (a thread with its own reused part
// buffers) that the window owns. Finished parts are handed back to the caller's thread one at a
// time, in the order they finish, to be recorded; the first failure, of a part or of a record,
// stops the window: the parts still in flight are cancelled and their lanes joined before the
// failure reaches the caller, so that nothing of the window runs on once the caller goes on to
// write down the outcome.

#ifndef VARNEL_UPLOAD_PART_WINDOW_H_
#define VARNEL_UPLOAD_PART_WINDOW_H_

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Varnel/crypto/upload_math.h"
#include "Varnel/upload/part_sender.h"

namespace varnel {

// Stateless; `run` may be called from any number of threads at once.
class PartWindow final {
 public:
  // Sends one part with the lane's buffers and returns its entity tag (or none). Called on a lane
  // thread; `stop` is requested when the window stops.
  using Transfer = std::function<std::optional<std::string>(
      const UploadPart& part, PartBuffers& buffers, std::stop_token stop)>;
  // Records one finished part. Called on the thread of `run`, one part at a time.
  using Record =
      std::function<void(const UploadPart& part, const std::optional<std::string>& etag)>;

  // Runs `transfer` for every part of `parts` (in the order given), with at most max(1, `width`)
  // transfers at a time on as many lanes, and `record` for each finished part. Returns once every
  // part is recorded. When a transfer or a record throws, or `stop` is requested, no further part
  // starts, the transfers in flight are stopped, every lane is joined, and then the first error
  // is thrown (CancellationError when `stop` ended the window without a failure of its own).
  // Parts that finish after the first failure are not recorded.
  static void run(const std::vector<UploadPart>& parts, int width, const Transfer& transfer,
                  const Record& record, std::stop_token stop);
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_PART_WINDOW_H_
