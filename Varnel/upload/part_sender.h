// Varnel/upload/part_sender.h
//
// One part of an upload, from the frozen snapshot to the storage: its bytes read once (and, for an
// end-to-end encrypted session, sealed once with the content format) into buffers that the caller
// keeps for part after part, then sent up to four times while the failures are worth another try.
// Every try first waits its turn under the uploader's shared bandwidth budget, then takes a signed
// address from the session's URL provider; a 403 of the storage means the address went stale, so
// it is dropped before the next try asks for a fresh one.

#ifndef VARNEL_UPLOAD_PART_SENDER_H_
#define VARNEL_UPLOAD_PART_SENDER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/upload_math.h"
#include "Varnel/platform/base/byte_buffer.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/timer.h"
#include "Varnel/upload/part_url_provider.h"

namespace varnel {

// How often one part is sent at most.
inline constexpr int kPartTries = 4;

// The bytes of `part` of the snapshot at `snapshot`, in `buffer` (kept by the caller for part after
// part: it grows to the largest part and is never zero-filled). With a `cipher` they are sealed
// with the content format as they are read, chunk by chunk in place (ContentCipher::
// sealPartInPlace), so that one buffer of the part's stored size is all a part needs. The view
// points into `buffer` and stays valid until it is used again. Throws what PartReader throws
// (UploadError::stagingFileMissing, stagingFileChanged, the read's std::system_error) and the
// cipher's E2ECryptoError.
ByteView readPartBody(const std::filesystem::path& snapshot, const UploadPart& part,
                      const ContentCipher* cipher, ByteBuffer& buffer);

// Sends the parts of one upload try. Immutable; thread-safe as its collaborators are: every lane
// of the part window calls `send` at once.
class PartSender final {
 public:
  // Reserves `bytes` under the shared bandwidth budget (with the limit the settings give now) and
  // returns how long to wait before sending them.
  using Reserve = std::function<std::chrono::nanoseconds(std::int64_t bytes)>;

  // `retryBaseDelay`: the wait before the second try; it doubles for each later one (1 s, 2 s,
  // 4 s for 1 s). `requireETag`: a 2xx answer without "ETag" is a failed try (multipart).
  // `timer` (on `clock`) holds the idle watchdogs of the transfers (putPart). The collaborators
  // must outlive the sender.
  PartSender(HTTPTransport& session, const Clock& clock, Timer& timer, PartURLProvider& provider,
             Reserve reserve, std::chrono::nanoseconds retryBaseDelay, bool requireETag);

  // Sends `body` as part `partNumber` and returns its entity tag (none for a single request
  // answered without one). Each of up to `kPartTries` tries waits for its bandwidth, takes a URL
  // (PartURLProvider::url) and PUTs the body (putPart); a try that fails with an error that
  // isRetryablePartError accepts is followed, after the doubling delay, by the next try, and a
  // storage 403 first drops the part's cached URL. Throws the last try's error: UploadError
  // (storage, missingETag, sessionUnusable), TransportError, APIError, APIClientError, and
  // CancellationError or TransportError::cancelled when `stop` is requested (a stop during a wait
  // ends it at once).
  std::optional<std::string> send(std::int64_t partNumber, ByteView body,
                                  std::stop_token stop) const;

 private:
  // One try: the bandwidth wait, the URL and the PUT.
  std::optional<std::string> tryOnce(std::int64_t partNumber, ByteView body,
                                     const std::stop_token& stop) const;

  HTTPTransport& session_;
  const Clock& clock_;
  Timer& timer_;
  PartURLProvider& provider_;
  const Reserve reserve_;
  const std::chrono::nanoseconds retryBaseDelay_;
  const bool requireETag_;
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_PART_SENDER_H_
