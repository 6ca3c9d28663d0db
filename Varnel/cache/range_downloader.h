// Varnel/cache/range_downloader.h
//
// The network side of reading remote files: presigned storage URLs, obtained in batches and
// cached, and the ranged GETs that fetch stored bytes with them (decrypted for end-to-end-encrypted
// content). The range fetcher owns one and calls it from its fetch pool.
//
// Presigned URLs: a caller that needs the URL of a version registers as a waiter; the first
// waiter of a window wakes the downloader's flush thread, which sleeps `batchWindow` on the clock
// and then flushes: it asks the server for every awaited node id, and for every cached URL within
// 300 s of expiry, in groups of 100 ("downloads/urls"), and hands each waiter its URL, or the error
// of the last group that failed, or RangeFetcherError::notFound. A cached URL is used while more
// than 60 s of its validity remain. Cached URLs that have expired and that nobody waits for are
// dropped at every flush, so that versions no longer read are not asked for again. Flushes run one
// at a time: waiters arriving during a flush schedule the next one, whose window starts when the
// current one ends. The flush thread never runs fetches, so a fetch waiting for a URL never holds
// up the flush that brings it.
//
// Ranged GETs go out through `session` without the bearer token, over https (plain http only to
// a loopback host), with `requestTimeout` as their idle time-out, following redirects. Bodies are
// streamed: only the requested bytes are kept, also when storage ignores "Range" and sends the
// whole object.
//
// Thread safety: every method may be called from any number of threads at once. One mutex guards
// the URL cache, the waiters and the schedule; it is never held across network I/O or a wait.
#ifndef VARNEL_CACHE_RANGE_DOWNLOADER_H_
#define VARNEL_CACHE_RANGE_DOWNLOADER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/remote_file.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/byte_buffer.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"

namespace varnel {

// Where the requested bytes of one ranged GET go as they stream in, in order.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // An answer that carries the bytes begins: forget whatever an earlier answer brought.
  virtual void restart() = 0;
  virtual void take(ByteView piece) = 0;
};

class RangeDownloader final {
 public:
  // `keyRing` may be null (no end-to-end encryption set up). `session` performs the ranged
  // GETs (no bearer token; https only, plain http only to loopback). Owns the thread that
  // flushes URL batches and joins it on destruction; destroy it only when no call is running.
  RangeDownloader(std::shared_ptr<APIClient> api, std::shared_ptr<KeyRing> keyRing,
                  std::shared_ptr<HTTPTransport> session, std::chrono::nanoseconds requestTimeout,
                  std::chrono::nanoseconds batchWindow, std::shared_ptr<const Clock> clock,
                  Logger logger);
  ~RangeDownloader();

  RangeDownloader(const RangeDownloader&) = delete;
  RangeDownloader& operator=(const RangeDownloader&) = delete;

  // The plaintext of cache chunk `index` (ChunkStore::chunkSize bytes, the last one shorter) of a
  // file whose stored object is encrypted as `enc` describes: the covering stored bytes are fetched
  // with one ranged GET (fetchRange) and decrypted. Throws, in this order: KeyRingError::locked
  // without a key ring (nothing is sent); E2ECryptoError::invalidInput("invalid plaintext range")
  // for an index outside the file's chunks; the errors of KeyRing::fileKey and of the content
  // cipher's set-up; the errors of fetchRange; RangeFetcherError::integrity when the stored bytes
  // do not decrypt.
  Bytes fetchDecryptedChunk(const RemoteFile& file, const FileEncryption& enc, std::int64_t index,
                            std::stop_token stop = {});

  // As fetchDecryptedChunk, into the caller's buffer, whose memory is reused: the stored bytes
  // are opened as they arrive, straight into `plain`, which ends up holding exactly the chunk's
  // plaintext (its contents are unspecified after a failure). A chunk whose stored bytes do not
  // open fails with RangeFetcherError::integrity as soon as the failing piece arrives.
  void fetchDecryptedChunkInto(const RemoteFile& file, const FileEncryption& enc,
                               std::int64_t index, ByteBuffer& plain, std::stop_token stop = {});

  // The plaintext of cache chunk `index` of `file` handed to `sink` in order as it arrives, for a
  // caller that writes it out piece by piece instead of keeping the whole chunk. For an encrypted
  // file (`file.enc`), each stored piece is opened into `scratch` (whose memory is reused) and
  // handed over only once it has opened, so no byte of a piece that fails reaches the sink;
  // otherwise the stored bytes are handed over as they come. Throws as fetchDecryptedChunk (the
  // encrypted file) or fetchRange (the other), and what `sink` throws. The caller checks the
  // length it was given.
  void fetchChunkTo(const RemoteFile& file, std::int64_t index, RangeSink& sink,
                    ByteBuffer& scratch, std::stop_token stop = {});

  // Exactly `length` bytes of the stored object of `file`'s version from `start`; `total` is the
  // object's length. Sends "Range: bytes=<start>-<start + length - 1>" and accepts a 206 whose
  // "Content-Range" names exactly that range (with `total`, or "*", as the complete length) and
  // whose body has `length` bytes, or a 200 whose body is the whole object of `total` bytes, of
  // which only the slice is kept. A 400, 401 or 403 drops the cached URL and the request is sent
  // once more with a fresh one. A length of 0 returns empty bytes without sending anything.
  // Throws std::invalid_argument when `start`, `length` or `total` is negative or the range does
  // not lie within `total` (nothing is sent); the errors of presignedURL; TransportError when no
  // answer came (also `cancelled` after a stop request); RangeFetcherError::notFound for 404;
  // ::http with the status for a second 400/401/403, for any other status, and for a 206 whose
  // "Content-Range" is missing or names another range; ::shortRead(expected, received) for a body
  // of the wrong length (for a 200, expected is `total`), raised as soon as the answer shows it.
  Bytes fetchRange(const RemoteFile& file, std::int64_t start, std::int64_t length,
                   std::int64_t total, std::stop_token stop = {});

  // As fetchRange, into the caller's buffer `out`, whose memory is reused: `out` ends up holding
  // exactly the bytes (its contents are unspecified after a failure).
  void fetchRangeInto(const RemoteFile& file, std::int64_t start, std::int64_t length,
                      std::int64_t total, ByteBuffer& out, std::stop_token stop = {});

  // A presigned URL of `file`'s version with more than 60 s of validity left: from the cache, or
  // after waiting for the next flush. Throws RangeFetcherError::versionChanged(current) when the
  // server's URL for the node belongs to another version (that URL is cached under its own
  // version); RangeFetcherError::notFound when the server returned none and no group failed; the
  // error of the last failed group (APIError, APIClientError, TransportError, ...) otherwise;
  // CancellationError when `stop` is requested while waiting (the caller then leaves the waiters).
  Url presignedURL(const RemoteFile& file, std::stop_token stop = {});

  // Flushes now, on the calling thread: resumes every waiter registered so far. Does nothing when
  // nobody waits.
  void flushURLBatch();

  // How many callers wait for a URL at this moment (for tests and diagnostics).
  std::size_t waitingCount() const;

 private:
  struct State;
  // fetchRange's request and checks, handing the requested bytes to `sink` as they arrive.
  void fetchRangeTo(const RemoteFile& file, std::int64_t start, std::int64_t length,
                    std::int64_t total, RangeSink& sink, std::stop_token stop);

  std::unique_ptr<State> state_;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_RANGE_DOWNLOADER_H_
