// Varnel/cache/range_downloader.h
//
// The network side of reading remote files: presigned storage URLs, obtained in batches and
// cached, and the ranged GETs that fetch stored bytes with them (decrypted for end-to-end-encrypted
// content). The range fetcher owns one and calls it from its fetch pool.
//
// Presigned URLs: a caller that needs the URL of a version registers as a waiter; the first
// waiter of a window wakes the downloader's flush thread, which sleeps `batchWindow` on the clock,
// then asks the server for every awaited (or soon expiring) node id in groups of 100 and hands
// each waiter its URL or the error of its group. A cached URL is used while more than 60 s of its
// validity remain; every flush also asks again for the cached URLs within 300 s of expiry.
//
// Ranged GETs go out through `session` without the bearer token, over https (plain http only to
// a loopback host), with `requestTimeout` as their idle time-out.
//
// Thread safety: every method may be called from any number of threads at once. One mutex guards
// the URL cache and the waiters; it is never held across network I/O or a wait.

#ifndef VARNEL_CACHE_RANGE_DOWNLOADER_H_
#define VARNEL_CACHE_RANGE_DOWNLOADER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/remote_file.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"

namespace varnel {

class RangeDownloader final {
 public:
  // `keyRing` may be null (no end-to-end encryption set up). `session` performs the ranged
  // GETs (no bearer token; https only, plain http only to loopback). Owns the thread that
  // flushes URL batches and joins it on destruction.
  RangeDownloader(std::shared_ptr<APIClient> api, std::shared_ptr<KeyRing> keyRing,
                  std::shared_ptr<HTTPTransport> session, std::chrono::nanoseconds requestTimeout,
                  std::chrono::nanoseconds batchWindow, std::shared_ptr<const Clock> clock,
                  Logger logger);
  ~RangeDownloader();

  RangeDownloader(const RangeDownloader&) = delete;
  RangeDownloader& operator=(const RangeDownloader&) = delete;

  // The plaintext of cache chunk `index` of an encrypted file.
  Bytes fetchDecryptedChunk(const RemoteFile& file, const FileEncryption& enc, std::int64_t index,
                            std::stop_token stop = {});

  // Exactly `length` bytes of the stored object from `start`; `total` is the object's length.
  Bytes fetchRange(const RemoteFile& file, std::int64_t start, std::int64_t length,
                   std::int64_t total, std::stop_token stop = {});

  // A presigned URL of `file`'s version with more than 60 s of validity left.
  Url presignedURL(const RemoteFile& file, std::stop_token stop = {});

  // Asks the server for the URLs of every awaited or soon expiring id now.
  void flushURLBatch();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_RANGE_DOWNLOADER_H_
