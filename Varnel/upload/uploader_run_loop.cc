// The uploader's loop: its wakes (the uploads-pending notification, explicit wakes and one retry
// timer), its passes over the due rows, the wrapper of one upload that settles the callers
// waiting for the row's session, and the sessions that callers ask for.

#include <exception>
#include <thread>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/timer.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/upload_database.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/upload_failure_record.h"
#include "Varnel/upload/uploader.h"

namespace varnel {

// ---- The loop -----------------------------------------------------------------------------------

void Uploader::run(std::stop_token stop) {
  std::optional<RunClaim> claim;
  try {
    claim.emplace(claimRun(stop));
  } catch (const CancellationError&) {
    return;
  }
  auto channel = Channel<std::monostate>::make(ChannelBuffer::keepingNewest(1));
  const ChannelSender<std::monostate> wakes = channel.first;
  ChannelReceiver<std::monostate> wakeStream = std::move(channel.second);
  {
    MutexLock lock(wakeMutex_);
    wakeSignal_ = wakes;
  }
  {
    std::jthread listener([this, wakes](std::stop_token listenerStop) {
      listenForUploadsPending(wakes, listenerStop);
    });
    Timer timer(*clock_);
    std::optional<Timer::Id> retryTimer;
    std::int64_t stalledPasses = 0;  // passes in a row that left due rows unrecorded
    wakes.send({});                  // the first pass
    for (;;) {
      std::optional<std::monostate> woken;
      try {
        woken = wakeStream.next(stop);
      } catch (const CancellationError&) {
        break;
      }
      if (!woken) break;
      if (retryTimer) timer.cancel(*std::exchange(retryTimer, std::nullopt));
      if (stop.stop_requested()) break;
      const Pass pass = processDueUploads(stop);
      if (stop.stop_requested()) break;
      stalledPasses = pass.stalled ? stalledPasses + 1 : 0;
      if (std::optional<Instant> due = nextRetryInstant(pass.read, stalledPasses)) {
        retryTimer = timer.schedule(*due, [wakes] { wakes.send({}); });
      }
    }
  }  // the timer and the listener end here
  // Uploads started for callers end with the loop: without the run claim nothing uploads here.
  stopSideUploads();
  {
    MutexLock lock(wakeMutex_);
    wakeSignal_.reset();
  }
  wakes.finish();
}

void Uploader::wake() {
  MutexLock lock(wakeMutex_);
  if (wakeSignal_) wakeSignal_->send({});
}

void Uploader::listenForUploadsPending(const ChannelSender<std::monostate>& wakes,
                                       std::stop_token stop) {
  NotificationStream notifications = DarwinNotifier::observe(DarwinNotification::uploadsPending);
  while (notifications.wait(*clock_, Instant::max(), stop) == NotificationStream::Event::signal) {
    wakes.send({});
  }
}

std::optional<Instant> Uploader::nextRetryInstant(Date since, std::int64_t stalledPasses) const {
  const Date now = clock_->now();
  std::optional<std::chrono::nanoseconds> wait;
  auto sooner = [&wait](std::chrono::nanoseconds candidate) {
    if (!wait || candidate < *wait) wait = candidate;
  };
  try {
    // Rows that came due while the pass ran were not in it: they wake the loop at once.
    if (std::optional<Date> date = nextUploadWakeDate(*database_, since)) {
      sooner(std::max(std::chrono::nanoseconds::zero(), *date - now));
    }
  } catch (const std::exception& error) {
    logger_.error(std::string("the next upload retry could not be read: ") + error.what());
    stalledPasses = std::max<std::int64_t>(stalledPasses, 1);
  }
  bool renamesLeft = false;
  bool abandonedLeft = false;
  {
    MutexLock lock(mutex_);
    renamesLeft = renamesLeft_;
    abandonedLeft = abandonedLeft_;
  }
  if (renamesLeft) sooner(kRenameRetryDelay);
  if (abandonedLeft) sooner(kAbandonedSessionRetryDelay);
  // A row whose failure the database did not take is as due as before and names no time to
  // wake for: without this the loop would sleep until something else wakes it.
  if (stalledPasses > 0) sooner(uploadBackoff(stalledPasses));
  if (!wait) return std::nullopt;
  return addSaturating(clock_->monotonicNow(), *wait);
}

Uploader::Pass Uploader::processDueUploads(std::stop_token stop) {
  sweepSnapshots();
  const bool abandonedLeft = abortAbandonedSessions(stop);
  {
    MutexLock lock(mutex_);
    abandonedLeft_ = abandonedLeft;
  }
  Pass pass{clock_->now()};
  std::vector<UploadRecord> due;
  try {
    due = database_->dueUploads(pass.read);
  } catch (const std::exception& error) {
    logger_.error(std::string("the due uploads could not be read: ") + error.what());
    pass.stalled = true;
    return pass;
  }
  logger_.debug("upload pass over " + std::to_string(due.size()) + " due rows");
  for (const UploadRecord& row : due) {
    if (stop.stop_requested()) return pass;
    if (!row.id) continue;
    {
      MutexLock lock(mutex_);
      if (!inFlight_.insert(*row.id).second) continue;
    }
    if (!upload(row, stop)) pass.stalled = true;
    MutexLock lock(mutex_);
    inFlight_.erase(*row.id);
  }
  const bool renamesLeft = sendPendingRenames(stop);
  MutexLock lock(mutex_);
  renamesLeft_ = renamesLeft;
  return pass;
}

// ---- One upload ---------------------------------------------------------------------------------

bool Uploader::upload(const UploadRecord& record, std::stop_token stop) {
  if (!record.id) return true;
  const std::int64_t id = *record.id;
  bool sessionPrepared = false;
  std::exception_ptr error;
  try {
    performUpload(id, sessionPrepared, stop);
  } catch (...) {
    error = std::current_exception();
  }
  bool recorded = true;
  if (error) {
    // Read before the waiters have it: afterwards this thread keeps no copy, so that the last one
    // to let go of the error is never this thread, after a waiter read it.
    const std::optional<AttemptFailure> failure = describeFailure(error, sessionPrepared);
    failSessionWaiters(id, std::move(error));
    recorded = failure && recordFailure(*failure, id, stop);
  }
  failSessionWaiters(id, std::make_exception_ptr(UploadError::uploadRemoved()));
  return recorded;
}

void Uploader::failSessionWaiters(std::int64_t id, std::exception_ptr error) {
  std::vector<SharedTask<UploadRecord>> waiters = takeSessionWaiters(id);
  while (!waiters.empty()) {
    SharedTask<UploadRecord> waiter = std::move(waiters.back());
    waiters.pop_back();
    if (waiters.empty()) {
      std::move(waiter).fail(std::move(error));
    } else {
      std::move(waiter).fail(error);
    }
  }
}

std::vector<SharedTask<UploadRecord>> Uploader::takeSessionWaiters(std::int64_t id) {
  MutexLock lock(mutex_);
  auto found = sessionWaiters_.find(id);
  if (found == sessionWaiters_.end()) return {};
  std::vector<SharedTask<UploadRecord>> waiters = std::move(found->second);
  sessionWaiters_.erase(found);
  return waiters;
}

// ---- Sessions for callers -----------------------------------------------------------------------

UploadRecord Uploader::startSession(std::int64_t inode, std::stop_token stop) {
  const Instant deadline = deadlineAfter(*clock_, kStillWritingWait);
  for (;;) {
    std::optional<UploadRecord> row = database_->uploadForNode(inode);
    if (!row || !row->id) throw UploadError::uploadRemoved();
    if (row->uploadId && row->versionId) return *row;
    switch (row->status) {
      case UploadStatus::pending:
      case UploadStatus::uploading: {
        SharedTask<UploadRecord> waiter;
        registerSessionWaiter(waiter, *row->id, *row);
        return waiter.wait(stop);
      }
      case UploadStatus::failed:
        throw UploadError::failed(row->lastError);
      case UploadStatus::writing:
        if (clock_->monotonicNow() >= deadline) throw UploadError::stillWriting();
        cancellableSleepFor(*clock_, kStillWritingPoll, stop);
        break;
    }
  }
}

void Uploader::registerSessionWaiter(SharedTask<UploadRecord> waiter, std::int64_t id,
                                     const UploadRecord& row) {
  MutexLock lock(mutex_);
  reapSideUploadsLocked();
  sessionWaiters_[id].push_back(std::move(waiter));
  if (inFlight_.contains(id)) return;
  if (!runClaim_) {
    // Only the uploader that runs the account's uploads may upload: another process's may be
    // sending this very row. Its loop will give the row its session; this caller cannot wait here.
    std::vector<SharedTask<UploadRecord>> waiters = std::move(sessionWaiters_[id]);
    sessionWaiters_.erase(id);
    for (const SharedTask<UploadRecord>& refused : waiters) {
      refused.fail(std::make_exception_ptr(
          UploadError::failed(std::string("the uploader is not running in this process"))));
    }
    return;
  }
  inFlight_.insert(id);
  auto done = std::make_shared<std::atomic<bool>>(false);
  sideUploads_.push_back(SideUpload{std::jthread([this, row, id, done](std::stop_token stop) {
                                      const bool recorded = upload(row, stop);
                                      {
                                        MutexLock inner(mutex_);
                                        inFlight_.erase(id);
                                      }
                                      // The loop's pass then meets the row and keeps trying.
                                      if (!recorded) wake();
                                      done->store(true);
                                    }),
                                    done});
}

void Uploader::reapSideUploadsLocked() {
  for (auto side = sideUploads_.begin(); side != sideUploads_.end();) {
    if (side->done->load()) {
      side = sideUploads_.erase(side);  // joins a thread that has returned already
    } else {
      ++side;
    }
  }
}

void Uploader::stopSideUploads() noexcept {
  std::list<SideUpload> running;
  {
    MutexLock lock(mutex_);
    running.swap(sideUploads_);
  }
  running.clear();  // requests each stop and joins
}

}  // namespace varnel
