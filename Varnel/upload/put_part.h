// Varnel/upload/put_part.h
//
// The transfer of one part's bytes to the storage address the server signed for it: a PUT of the
// body with none of the drive API's credentials (the address itself is the permission), answered
// by the part's entity tag. A transfer that moves no byte for 60 seconds is given up, measured on
// the injectable continuous clock as well as by the transport itself, so that a storage that
// hangs costs a minute, not a thread for ever.
//
// A signed address is a secret while it is valid: it goes into no log line and no error text, and
// an error of the transport that happens to quote it is rewritten without it.

#ifndef VARNEL_UPLOAD_PUT_PART_H_
#define VARNEL_UPLOAD_PUT_PART_H_

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/timer.h"

namespace varnel {

// The longest time a part transfer may go without moving a byte.
inline constexpr std::chrono::seconds kPartPutTimeout{60};
// The most bytes taken from the body of a part's answer (storage answers with a short text).
inline constexpr std::size_t kPartAnswerBytes = 64 * 1024;

// PUTs `body` to `url` through `session` (no "Authorization", no "Content-Type", the length
// announced) and returns the value of the answer's "ETag" field (found whatever its case), or none
// when a 2xx answer has none. Throws:
//   - UploadError::storage(status) for an answer outside 200-299;
//   - TransportError of kind timedOut when no body byte went out and no answer came for
//     `kPartPutTimeout`, on `clock` or by the transport's own idle time-out;
//   - TransportError of kind cancelled when `stop` is requested (also when already requested);
//   - every other TransportError of the transport, with the address cut out of its text.
// Blocks the calling thread; the idle watchdog is an item on `timer`, whose clock is `clock`,
// cancelled before it returns. Thread-safe as `session`, `clock` and `timer` are; `body` must stay
// unchanged during the call.
std::optional<std::string> putPart(HTTPTransport& session, const Clock& clock, Timer& timer,
                                   const Url& url, ByteView body, std::stop_token stop = {});

}  // namespace varnel

#endif  // VARNEL_UPLOAD_PUT_PART_H_
