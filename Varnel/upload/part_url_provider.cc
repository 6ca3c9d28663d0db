/*
 * Hands out signed part URLs from a cache and refills it in batches, with the callers of url
 * sharing one request at a time. A caller that finds no usable URL either waits for the request in
 * flight and looks again, or publishes its own in fetching_ and runs it with the mutex released.
 * The answer is stored before the request is ended, so a woken waiter finds the new URLs.
 */
#include "Varnel/upload/part_url_provider.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Varnel/platform/base/cleanup.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/deadline_stop.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

// The latest moment a URL obtained at `obtained` may still be sent: the server's expiry, but at
// most an hour on.
Date usableUntil(std::optional<Date> expiresAt, Date obtained) {
  // For a URL obtained at 12:00, an expiry of 12:30 stays 12:30, while one of 15:00, or none,
  // gives 13:00.
  Date cap = addSaturating(obtained, kPartURLLongestUse);
  return std::min(expiresAt.value_or(cap), cap);
}

}  // namespace

Date partURLValidUntil(std::optional<Date> expiresAt, Date now) {
  return addSaturating(usableUntil(expiresAt, now), -kPartURLExpiryMargin);
}

PartURLProvider::PartURLProvider(std::shared_ptr<const APIClient> api, std::string uploadId,
                                 std::vector<std::int64_t> pendingPartNumbers, bool canRefresh,
                                 const std::vector<UploadPartURL>& initialURLs,
                                 std::optional<Date> expiresAt, std::shared_ptr<const Clock> clock,
                                 Timer* deadlines, std::chrono::nanoseconds callTimeout)
    : api_(std::move(api)),
      uploadId_(std::move(uploadId)),
      pendingPartNumbers_([&] {
        std::sort(pendingPartNumbers.begin(), pendingPartNumbers.end());
        return std::move(pendingPartNumbers);
      }()),
      canRefresh_(canRefresh),
      clock_(std::move(clock)),
      deadlines_(deadlines),
      callTimeout_(callTimeout) {
  MutexLock lock(mutex_);
  storeLocked(initialURLs, expiresAt, clock_->now());
}

Url PartURLProvider::url(std::int64_t partNumber, std::stop_token stop) {
  while (true) {
    SharedTask<void> fetch;
    std::vector<std::int64_t> partNumbers;
    {
      MutexLock lock(mutex_);
      Date now = clock_->now();
      // The lookup and the claim of fetching_ happen under one lock, so two callers cannot both
      // find no request in flight and start one each.
      if (std::optional<Url> found = takeLocked(partNumber, now)) return *found;
      if (fetching_) {
        fetch = *fetching_;
      } else {
        if (!canRefresh_) {
          throw UploadError::sessionUnusable("no URL for part " + std::to_string(partNumber));
        }
        partNumbers = requestListLocked(partNumber, now);
        fetching_ = fetch;
      }
    }
    // An own request list holds at least partNumber, so an empty one means that another caller's
    // request is in flight. If that request fails or brings no URL for this part, the next round
    // may start one here.
    if (partNumbers.empty()) {
      awaitOthers(fetch, stop);
      continue;
    }
    fetchShared(std::move(fetch), partNumbers, stop);
    MutexLock lock(mutex_);
    if (std::optional<Url> found = takeLocked(partNumber, clock_->now())) return *found;
    // Thrown rather than asked again, as a server that keeps leaving the part out would hold the
    // caller in this loop.
    throw UploadError::sessionUnusable("server returned no URL for part " +
                                       std::to_string(partNumber));
  }
}

void PartURLProvider::fetchURLs(const std::vector<std::int64_t>& partNumbers,
                                std::stop_token stop) {
  // Taken before the request, so that the time the answer needs counts against the URL's lifetime
  // instead of extending it.
  Date obtained = clock_->now();
  auto fetch = [&](std::stop_token call) {
    return api_->fetchUploadPartURLs(uploadId_, partNumbers, std::move(call));
  };
  UploadPartsResponse response =
      deadlines_ ? withStopDeadline(
                       *deadlines_, callTimeout_, stop, fetch,
                       [this] {
                         return TransportError(
                             TransportError::Kind::timedOut,
                             "no part addresses within " +
                                 std::to_string(
                                     std::chrono::duration_cast<std::chrono::seconds>(callTimeout_)
                                         .count()) +
                                 " s");
                       })
                 : fetch(stop);
  MutexLock lock(mutex_);
  storeLocked(response.parts, response.expiresAt, obtained);
}

std::optional<Url> PartURLProvider::cachedURL(std::int64_t partNumber) const {
  MutexLock lock(mutex_);
  auto found = urls_.find(partNumber);
  // Stricter than takeLocked: a fresh URL within its last minute is not returned here, though url
  // would still hand it out.
  if (found == urls_.end() || found->second.validUntil <= clock_->now()) return std::nullopt;
  return found->second.url;
}

void PartURLProvider::dropURL(std::int64_t partNumber) {
  MutexLock lock(mutex_);
  urls_.erase(partNumber);
}

void PartURLProvider::storeLocked(const std::vector<UploadPartURL>& urls,
                                  std::optional<Date> expiresAt, Date obtained) {
  Date validUntil = partURLValidUntil(expiresAt, obtained);
  Date end = usableUntil(expiresAt, obtained);
  for (const UploadPartURL& part : urls) {
    // A replaced entry starts again as not handed out. With an expiry 30 s after `obtained`,
    // validUntil is already 30 s in the past, so the URL can be taken once, before its end.
    urls_.insert_or_assign(part.partNumber, Entry{part.url, validUntil, end, false});
  }
}

std::optional<Url> PartURLProvider::takeLocked(std::int64_t partNumber, Date now) {
  auto found = urls_.find(partNumber);
  if (found == urls_.end() || !found->second.usable(now)) return std::nullopt;
  found->second.handedOut = true;
  return found->second.url;
}

std::vector<std::int64_t> PartURLProvider::requestListLocked(std::int64_t partNumber,
                                                             Date now) const {
  // The wanted part goes in first, so the batch limit cannot crowd it out. If part 150 is wanted
  // and parts 1 to 300 are pending without URLs, the request asks for 1 to 99 and 150.
  std::vector<std::int64_t> partNumbers{partNumber};
  for (std::int64_t pending : pendingPartNumbers_) {
    if (partNumbers.size() == kPartURLBatch) break;
    if (pending == partNumber) continue;
    auto found = urls_.find(pending);
    if (found == urls_.end() || !found->second.usable(now)) partNumbers.push_back(pending);
  }
  std::sort(partNumbers.begin(), partNumbers.end());
  return partNumbers;
}

void PartURLProvider::awaitOthers(const SharedTask<void>& fetch, const std::stop_token& stop) {
  fetch.wait(stop);
}

void PartURLProvider::fetchShared(SharedTask<void> fetch,
                                  const std::vector<std::int64_t>& partNumbers,
                                  const std::stop_token& stop) {
  // Runs on success and on failure alike; without it a failed request would stay in fetching_ and
  // later callers would wait for it without end.
  Cleanup endAfterwards([&] { endRequest(std::move(fetch)); });
  fetchURLs(partNumbers, stop);
}

void PartURLProvider::endRequest(SharedTask<void> fetch) {
  {
    // Cleared before the task finishes: a waiter woken earlier could find the same finished task
    // in fetching_ and loop on it instead of starting a request.
    MutexLock lock(mutex_);
    fetching_.reset();
  }
  // Finished even when the request failed: its failure is the starting caller's alone. Handed to
  // the waiters as well, the one error would be read on this thread and freed on another.
  fetch.finish();
}

}  // namespace varnel
