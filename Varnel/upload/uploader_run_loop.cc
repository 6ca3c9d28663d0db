// The uploader's loop: its wakes (the uploads-pending notification, explicit wakes and one retry
// timer), its passes over the due rows, the wrapper of one upload that settles the callers
// waiting for the row's session, and the sessions that callers ask for.

#include <exception>
#include <thread>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/thread_pool.h"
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
  Timer& retries = timer();
  std::optional<Timer::Id> retryTimer;
  {
    // The uploads and the housekeeping run beside the loop, which never waits for the server.
    ThreadPool lanes(kUploadLanes + 1);
    {
      MutexLock lock(mutex_);
      lanes_ = &lanes;
    }
    std::jthread listener([this, wakes](std::stop_token listenerStop) {
      listenForUploadsPending(wakes, listenerStop);
    });
    std::int64_t stalledPasses = 0;  // passes in a row that could not read the due rows
    bool swept = false;              // a pass of this run swept the whole staging folder
    wakes.send({});                  // the first pass
    for (;;) {
      std::optional<std::monostate> woken;
      try {
        woken = wakeStream.next(stop);
      } catch (const CancellationError&) {
        break;
      }
      if (!woken) break;
      if (retryTimer) retries.cancel(*std::exchange(retryTimer, std::nullopt));
      if (stop.stop_requested()) break;
      const Pass pass = dispatchDueUploads(lanes, swept, stop);
      if (stop.stop_requested()) break;
      stalledPasses = pass.stalled ? stalledPasses + 1 : 0;
      if (std::optional<Instant> due = nextRetryInstant(pass.read, stalledPasses)) {
        retryTimer = retries.schedule(*due, [wakes] { wakes.send({}); });
      }
    }
    if (retryTimer) retries.cancel(*retryTimer);
    MutexLock lock(mutex_);
    lanes_ = nullptr;  // what a lane would start now is dropped with the lanes
  }  // the lanes (their uploads stopped), the housekeeping and the listener end here
  // Uploads started for callers end with the loop: without the run claim nothing uploads here.
  stopSideUploads();
  {
    MutexLock lock(wakeMutex_);
    wakeSignal_.reset();
  }
  {
    MutexLock lock(mutex_);
    heldBack_.clear();
    rowsLeft_ = false;
    housekeepingRuns_ = false;
    housekeepingAgain_ = false;
    // The next run tries what is left at once, as a process started anew does.
    renamesDueAt_.reset();
    abortsDueAt_.reset();
    unansweredAbortRounds_ = 0;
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
  const Instant monotonicNow = clock_->monotonicNow();
  std::optional<std::chrono::nanoseconds> wait;
  auto sooner = [&wait](std::chrono::nanoseconds candidate) {
    candidate = std::max(std::chrono::nanoseconds::zero(), candidate);
    if (!wait || candidate < *wait) wait = candidate;
  };
  try {
    // Rows that came due while the pass ran were not in it: they wake the loop at once.
    if (std::optional<Date> date = nextUploadWakeDate(*database_, since)) sooner(*date - now);
  } catch (const std::exception& error) {
    logger_.error(std::string("the next upload retry could not be read: ") + error.what());
    stalledPasses = std::max<std::int64_t>(stalledPasses, 1);
  }
  {
    MutexLock lock(mutex_);
    if (renamesLeft_) {
      sooner(renamesDueAt_ ? *renamesDueAt_ - monotonicNow
                           : std::chrono::nanoseconds(kRenameRetryDelay));
    }
    if (abandonedLeft_) {
      sooner(abortsDueAt_ ? *abortsDueAt_ - monotonicNow
                          : std::chrono::nanoseconds(kAbandonedSessionRetryDelay));
    }
    // A row whose failure the database did not take is as due as before and names no time to
    // wake for: without this the loop would sleep until something else wakes it.
    for (const auto& [id, instant] : heldBack_) sooner(instant - monotonicNow);
  }
  if (stalledPasses > 0) sooner(uploadBackoff(stalledPasses));
  if (!wait) return std::nullopt;
  return addSaturating(monotonicNow, *wait);
}

std::vector<UploadRecord> Uploader::readDueUploads(Pass& pass) {
  std::vector<UploadRecord> due;
  try {
    due = database_->dueUploads(pass.read);
  } catch (const std::exception& error) {
    logger_.error(std::string("the due uploads could not be read: ") + error.what());
    pass.stalled = true;
    return due;
  }
  logger_.debug("upload pass over " + std::to_string(due.size()) + " due rows");
  return due;
}

Uploader::Pass Uploader::dispatchDueUploads(ThreadPool& lanes, bool& swept, std::stop_token stop) {
  // What earlier runs left is found once; afterwards only this run's attempts make snapshots.
  if (swept) {
    sweepKnownSnapshots();
  } else {
    swept = sweepAllSnapshots();
  }
  {
    MutexLock lock(mutex_);
    startHousekeepingLocked(lanes);
  }
  Pass pass{clock_->now()};
  std::vector<UploadRecord> started = takeDueUploads(pass);
  if (!pass.stalled) {
    logger_.debug("upload pass over the due rows: " + std::to_string(started.size()) + " started");
  }
  for (UploadRecord& row : started) {
    if (stop.stop_requested()) {
      MutexLock lock(mutex_);
      unmarkInFlightLocked(*row.id, row.nodeInode);
      --laneUploads_;
      continue;
    }
    lanes.submit(
        [this, row = std::move(row)](std::stop_token laneStop) { runLaneUpload(row, laneStop); });
  }
  return pass;
}

std::vector<UploadRecord> Uploader::takeDueUploads(Pass& pass) {
  // A page holds the rows running on the lanes, which stay due until they end, and as many again:
  // one read a pass, unless rows held back or of a busy file fill it.
  constexpr std::int64_t kPageRows = 2 * static_cast<std::int64_t>(kUploadLanes);
  std::vector<UploadRecord> taken;
  {
    MutexLock lock(mutex_);
    rowsLeft_ = false;
  }
  const Instant now = clock_->monotonicNow();
  std::int64_t after = 0;
  for (;;) {
    std::vector<UploadRecord> page;
    try {
      page = database_->dueUploads(pass.read, after, kPageRows);
    } catch (const std::exception& error) {
      logger_.error(std::string("the due uploads could not be read: ") + error.what());
      pass.stalled = true;
      return taken;
    }
    {
      MutexLock lock(mutex_);
      if (takeFromPage(page, now, taken)) break;
    }
    if (static_cast<std::int64_t>(page.size()) < kPageRows) break;
    after = page.back().id.value_or(after);
  }
  return taken;
}

bool Uploader::takeFromPage(const std::vector<UploadRecord>& page, Instant now,
                            std::vector<UploadRecord>& taken) {
  for (const UploadRecord& row : page) {
    if (!row.id || inFlight_.contains(*row.id)) continue;
    if (auto held = heldBack_.find(*row.id); held != heldBack_.end() && held->second > now) {
      continue;  // the timer comes back for it
    }
    // Oldest first: a later row waits for a free lane, and a row of a file whose other upload
    // runs waits for that one, whose end brings the next pass.
    if (laneUploads_ >= kUploadLanes) {
      rowsLeft_ = true;
      return true;
    }
    if (inFlightNodes_.contains(row.nodeInode)) {
      rowsLeft_ = true;
      continue;
    }
    markInFlightLocked(*row.id, row.nodeInode);
    ++laneUploads_;
    taken.push_back(row);
  }
  return false;
}

void Uploader::runLaneUpload(const UploadRecord& row, std::stop_token stop) {
  const bool recorded = upload(row, stop);
  bool wakeLoop = !recorded;
  {
    MutexLock lock(mutex_);
    unmarkInFlightLocked(*row.id, row.nodeInode);
    --laneUploads_;
    if (recorded) {
      heldBack_.erase(*row.id);
      unrecordedInARow_ = 0;
    } else {
      heldBack_[*row.id] =
          addSaturating(clock_->monotonicNow(), uploadBackoff(++unrecordedInARow_));
    }
    wakeLoop = wakeLoop || rowsLeft_;
  }
  if (stop.stop_requested()) return;
  std::optional<UploadRecord> now;
  try {
    now = database_->upload(*row.id);
  } catch (const std::exception&) {
    wakeLoop = true;
  }
  if (!now) {
    // Done: a rename recorded while it went can be sent now that the file is on the server.
    MutexLock lock(mutex_);
    if (lanes_) startHousekeepingLocked(*lanes_);
  } else if (now->nextAttemptAt) {
    wakeLoop = true;  // the timer must know of its next attempt
  }
  if (wakeLoop) wake();
}

void Uploader::startHousekeepingLocked(ThreadPool& lanes) {
  if (housekeepingRuns_) {
    housekeepingAgain_ = true;
    return;
  }
  housekeepingRuns_ = true;
  lanes.submit([this](std::stop_token stop) { runHousekeeping(stop); });
}

void Uploader::runHousekeeping(std::stop_token stop) {
  bool tried = false;  // something was sent and something left
  for (;;) {
    Instant now = clock_->monotonicNow();
    bool renamesDue = false;
    bool abortsDue = false;
    {
      MutexLock lock(mutex_);
      renamesDue = !renamesDueAt_ || *renamesDueAt_ <= now;
      abortsDue = !abortsDueAt_ || *abortsDueAt_ <= now;
    }
    std::optional<bool> renamesLeft;
    if (renamesDue) {
      // First: a node nobody recorded, or one to trash, may hold the name a rename sends.
      const bool unclaimedLeft = settleUnclaimedSessions({}, false, stop);
      const bool strayLeft = trashStrayNodes(stop);
      renamesLeft = sendPendingRenames(stop) || unclaimedLeft || strayLeft;
    }
    std::optional<bool> abandonedLeft;
    if (abortsDue) abandonedLeft = abortAbandonedSessions(stop);
    now = clock_->monotonicNow();
    MutexLock lock(mutex_);
    if (renamesLeft) {
      renamesLeft_ = *renamesLeft;
      renamesDueAt_ =
          *renamesLeft ? std::optional(addSaturating(now, kRenameRetryDelay)) : std::nullopt;
      tried = tried || *renamesLeft;
    }
    if (abandonedLeft) {
      abandonedLeft_ = *abandonedLeft;
      if (*abandonedLeft) {
        // A server that does not answer is asked less and less often.
        const std::int64_t rounds = std::min<std::int64_t>(unansweredAbortRounds_++, 6);
        const std::chrono::nanoseconds delay = std::min<std::chrono::nanoseconds>(
            kAbandonedSessionRetryDelay * (std::int64_t{1} << rounds),
            kLongestAbandonedSessionRetryDelay);
        abortsDueAt_ = addSaturating(now, delay);
      } else {
        abortsDueAt_.reset();
        unansweredAbortRounds_ = 0;
      }
      tried = tried || *abandonedLeft;
    }
    if (stop.stop_requested() || !std::exchange(housekeepingAgain_, false)) {
      housekeepingRuns_ = false;
      break;
    }
  }
  // The loop arms its timer for what is left.
  if (tried && !stop.stop_requested()) wake();
}

void Uploader::markInFlightLocked(std::int64_t id, std::int64_t nodeInode) {
  inFlight_.insert(id);
  inFlightNodes_.insert(nodeInode);
}

void Uploader::unmarkInFlightLocked(std::int64_t id, std::int64_t nodeInode) {
  inFlight_.erase(id);
  if (auto found = inFlightNodes_.find(nodeInode); found != inFlightNodes_.end()) {
    inFlightNodes_.erase(found);
  }
}

Uploader::Pass Uploader::processDueUploads(std::stop_token stop) {
  sweepSnapshots();
  Pass pass{clock_->now()};
  std::vector<UploadRecord> due = readDueUploads(pass);
  if (pass.stalled) return pass;
  for (const UploadRecord& row : due) {
    if (stop.stop_requested()) return pass;
    if (!row.id) continue;
    {
      MutexLock lock(mutex_);
      if (inFlight_.contains(*row.id)) continue;
      markInFlightLocked(*row.id, row.nodeInode);
    }
    if (!upload(row, stop)) pass.stalled = true;
    MutexLock lock(mutex_);
    unmarkInFlightLocked(*row.id, row.nodeInode);
  }
  // After the rows: what is left of earlier uploads never holds up a file saved now.
  const bool unclaimedLeft = settleUnclaimedSessions({}, false, stop);
  const bool strayLeft = trashStrayNodes(stop);
  const bool renamesLeft = sendPendingRenames(stop) || unclaimedLeft || strayLeft;
  const bool abandonedLeft = abortAbandonedSessions(stop);
  MutexLock lock(mutex_);
  renamesLeft_ = renamesLeft;
  abandonedLeft_ = abandonedLeft;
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
  markInFlightLocked(id, row.nodeInode);
  auto done = std::make_shared<std::atomic<bool>>(false);
  sideUploads_.push_back(SideUpload{std::jthread([this, row, id, done](std::stop_token stop) {
                                      const bool recorded = upload(row, stop);
                                      {
                                        MutexLock inner(mutex_);
                                        unmarkInFlightLocked(id, row.nodeInode);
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
