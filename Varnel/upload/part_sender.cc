/*
 * Loads a part of the snapshot into a reusable buffer, sealing it on the way when a cipher is
 * given, and sends the resulting bytes to the storage. All tries of a part send the same view, so
 * its buffer must stay untouched until send returns. A try reports failure only by throwing, and
 * send decides from the exception whether another follows.
 */
#include "Varnel/upload/part_sender.h"

#include <exception>
#include <utility>

#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/upload/put_part.h"
#include "Varnel/upload/staged_file_reads.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/upload_failure_class.h"

namespace varnel {
namespace {

// Grows `buffer` to at least `size` bytes (never shrinks it, so that its pages stay mapped).
std::span<std::uint8_t> room(ByteBuffer& buffer, std::int64_t size) {
  // A negative size would turn into a huge one in the unsigned cast, so it counts as 0.
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, size));
  if (buffer.size() < wanted) buffer.resize(wanted);
  return std::span<std::uint8_t>(buffer.data(), buffer.size());
}

bool isStorageForbidden(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UploadError& failure) {
    return failure.kind() == UploadError::Kind::storage && failure.number() == 403;
  } catch (...) {
    return false;
  }
}

}  // namespace

ByteView readPartBody(const std::filesystem::path& snapshot, const UploadPart& part,
                      const ContentCipher* cipher, ByteBuffer& buffer) {
  if (!cipher) {
    std::span<std::uint8_t> plain = room(buffer, part.length);
    readPartInto(snapshot, part.offset, part.length, plain);
    // The buffer may still have the size of a larger earlier part, so the view is cut to this one.
    return ByteView(plain.data(), static_cast<std::size_t>(std::max<std::int64_t>(0, part.length)));
  }
  // Sealing adds one tag per chunk: a part of three chunks needs its length plus three tags.
  const std::int64_t stored =
      part.length + ContentCipher::countChunks(part.length) * ContentCipher::tagLength;
  std::span<std::uint8_t> out = room(buffer, stored);
  PartReader reader(snapshot, part.offset, part.length);
  const std::size_t length = cipher->sealPartInPlace(
      part, out, [&reader](std::span<std::uint8_t> plaintext) { reader.readNext(plaintext); });
  return ByteView(out.data(), length);
}

PartSender::PartSender(HTTPTransport& session, const Clock& clock, Timer& timer,
                       PartURLProvider& provider, Reserve reserve,
                       std::chrono::nanoseconds retryBaseDelay, bool requireETag)
    : session_(session),
      clock_(clock),
      timer_(timer),
      provider_(provider),
      reserve_(std::move(reserve)),
      retryBaseDelay_(retryBaseDelay),
      requireETag_(requireETag) {}

std::optional<std::string> PartSender::send(std::int64_t partNumber, ByteView body,
                                            std::stop_token stop) const {
  // Left only by return or throw. With a base delay of 1 s, attempts 0, 1 and 2 are followed by
  // waits of 1, 2 and 4 s; a failure of attempt 3 is rethrown at once.
  for (int attempt = 0;; ++attempt) {
    try {
      return tryOnce(partNumber, body, stop);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      if (attempt == kPartTries - 1 || !isRetryablePartError(error)) throw;
      if (isStorageForbidden(error)) provider_.dropURL(partNumber);
      cancellableSleepFor(clock_, retryBaseDelay_ * (1 << attempt), stop);
    }
  }
}

std::optional<std::string> PartSender::tryOnce(std::int64_t partNumber, ByteView body,
                                               const std::stop_token& stop) const {
  // Reserved anew for each try, since a repeated body uses bandwidth again. The URL is taken after
  // this wait, so that none of its lifetime is spent here.
  std::chrono::nanoseconds wait = reserve_(static_cast<std::int64_t>(body.size()));
  if (wait > std::chrono::nanoseconds::zero()) cancellableSleepFor(clock_, wait, stop);
  Url url = provider_.url(partNumber, stop);
  std::optional<std::string> etag = putPart(session_, clock_, timer_, url, body, stop);
  if (requireETag_ && !etag) throw UploadError::missingETag(partNumber);
  return etag;
}

}  // namespace varnel
