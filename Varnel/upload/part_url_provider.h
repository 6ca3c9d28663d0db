// Varnel/upload/part_url_provider.h
//
// The presigned part URLs of one upload session, for the parts of one upload try: URLs that came
// with the session and URLs asked for in batches (the part wanted and up to 99 others still to
// send), each reused while it is valid. Concurrent part transfers share one request in flight;
// a request is never started while another runs.
//
// A URL is reused while its validity end (partURLValidUntil) lies ahead: never in the last minute
// before the server's expiry, never more than 59 minutes after it was obtained. A URL fetched for
// a transfer but not yet handed out is also handed out while the server's own expiry lies ahead,
// even in that last minute, so that a URL that the server makes short-lived (less than a minute)
// still serves the transfer it was asked for instead of failing every try for ever.

#ifndef VARNEL_UPLOAD_PART_URL_PROVIDER_H_
#define VARNEL_UPLOAD_PART_URL_PROVIDER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/models/upload_session.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/shared_task.h"
#include "Varnel/platform/os/timer.h"

namespace varnel {

// The longest time a part URL is used after it was obtained, and the margin kept before expiry.
inline constexpr std::chrono::seconds kPartURLLongestUse{3600};
inline constexpr std::chrono::seconds kPartURLExpiryMargin{60};
// The most part numbers one request for URLs asks for.
inline constexpr std::size_t kPartURLBatch = 100;

// The end of the validity of a part URL obtained at `now` that the server says expires at
// `expiresAt` (none: no expiry given): min(expiresAt, now + 3,600 s) - 60 s. A URL whose end has
// passed is not reused; one that expires within a minute is never valid by this rule.
Date partURLValidUntil(std::optional<Date> expiresAt, Date now);

// Thread-safe: any number of part transfers call `url`, `cachedURL` and `dropURL` at once. The
// URL cache is guarded by one mutex, never held across the request for URLs or a wait. The
// provider must outlive every call into it.
class PartURLProvider final {
 public:
  // `pendingPartNumbers`: the parts still to send (sorted here). `canRefresh`: whether URLs may be
  // asked for (multipart sessions only). `initialURLs` came with the session at `expiresAt` (the
  // session's expiry; none when unknown); they are stored with their validity taken from the
  // clock's current date. With `deadlines`, each request for URLs ends after `callTimeout` on its
  // clock, failing with TransportError timedOut.
  PartURLProvider(std::shared_ptr<const APIClient> api, std::string uploadId,
                  std::vector<std::int64_t> pendingPartNumbers, bool canRefresh,
                  const std::vector<UploadPartURL>& initialURLs, std::optional<Date> expiresAt,
                  std::shared_ptr<const Clock> clock, Timer* deadlines = nullptr,
                  std::chrono::nanoseconds callTimeout = {});

  PartURLProvider(const PartURLProvider&) = delete;
  PartURLProvider& operator=(const PartURLProvider&) = delete;

  // A URL for part `partNumber`: a valid cached one, or one a request for URLs brings. While a
  // request is in flight the call waits for it (whoever started it) and looks again; its failure
  // is not this call's. Otherwise it asks, when allowed, for `partNumber` and up to 99 other
  // pending parts without a usable URL (the lowest numbers, all in ascending order), and throws
  // that request's failure (APIError, APIClientError, TransportError, ...) unchanged. Throws
  // UploadError::sessionUnusable with "no URL for part <n>" when asking is not allowed, "server
  // returned no URL for part <n>" when the answer brought none usable, and CancellationError (or
  // the transport's cancellation) when `stop` is requested.
  Url url(std::int64_t partNumber, std::stop_token stop = {});

  // Asks the server for URLs of `partNumbers` (POST "uploads/<id>/parts") and stores every URL of
  // the answer with the validity of the answer's expiry at the date taken before asking,
  // replacing earlier ones. Throws the request's failure unchanged, storing nothing. Does not
  // count as the request in flight that `url` callers share.
  void fetchURLs(const std::vector<std::int64_t>& partNumbers, std::stop_token stop = {});

  // The stored URL of the part while its validity end lies ahead; none otherwise (an expired URL
  // stays stored until it is replaced).
  std::optional<Url> cachedURL(std::int64_t partNumber) const;

  // Forgets the stored URL of the part, so that the next `url` asks for a fresh one (storage
  // refused the old one).
  void dropURL(std::int64_t partNumber);

 private:
  struct Entry {
    Url url;
    Date validUntil;  // reused while this lies ahead
    Date expiresAt;   // the server's end (at most an hour after it was obtained)
    bool handedOut;   // given to a transfer since it was stored

    // Whether a transfer may use the URL at `now`. One not yet handed out was asked for a
    // transfer that starts now, so the server's own expiry decides for it, not the margin kept
    // for reuse.
    bool usable(Date now) const { return validUntil > now || (!handedOut && expiresAt > now); }
  };

  // Stores `urls` obtained at `obtained` that expire at `expiresAt`.
  void storeLocked(const std::vector<UploadPartURL>& urls, std::optional<Date> expiresAt,
                   Date obtained) REQUIRES(mutex_);
  // The URL a transfer may use now, marked handed out; none.
  std::optional<Url> takeLocked(std::int64_t partNumber, Date now) REQUIRES(mutex_);
  // The part numbers of a request for `partNumber`.
  std::vector<std::int64_t> requestListLocked(std::int64_t partNumber, Date now) const
      REQUIRES(mutex_);
  // Waits for the request in flight to end, however it ends. Throws CancellationError when `stop`
  // is requested first.
  static void awaitOthers(const SharedTask<void>& fetch, const std::stop_token& stop);
  // Runs this caller's own request as the one in flight `fetch`, and throws its failure.
  void fetchShared(SharedTask<void> fetch, const std::vector<std::int64_t>& partNumbers,
                   const std::stop_token& stop);
  // Ends the request in flight: no longer the one to wait for, `fetch` finished.
  void endRequest(SharedTask<void> fetch);

  // Constant after construction.
  const std::shared_ptr<const APIClient> api_;
  const std::string uploadId_;
  const std::vector<std::int64_t> pendingPartNumbers_;  // ascending
  const bool canRefresh_;
  const std::shared_ptr<const Clock> clock_;
  Timer* const deadlines_;
  const std::chrono::nanoseconds callTimeout_;

  mutable Mutex mutex_;
  std::map<std::int64_t, Entry> urls_ GUARDED_BY(mutex_);
  // The request in flight; it finishes when it ends, and never fails.
  std::optional<SharedTask<void>> fetching_ GUARDED_BY(mutex_);
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_PART_URL_PROVIDER_H_
