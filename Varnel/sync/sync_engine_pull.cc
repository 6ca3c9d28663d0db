// The sync engine's pulls: the two pull slots, one pull page by page, the page transaction, the
// cursor reset and the resync.

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/sync/sync_engine.h"

namespace varnel {
namespace {

constexpr const char* kStuckCursor = "sync/changes: hasMore without advancing the cursor";

constexpr std::string_view kHasChildrenSql =
    "SELECT EXISTS (SELECT 1 FROM nodes WHERE parentId = ?) AS found";
constexpr std::string_view kParentSql = "SELECT parentId FROM nodes WHERE id = ?";

}  // namespace

bool hasEncryptedOrUnreadableNodes(Transaction& transaction) {
  return transaction
      .fetchOne(
          "SELECT EXISTS (SELECT 1 FROM nodes WHERE encrypted = 1 OR unreadable = 1) AS found", {},
          [](const Row& row) { return row.get<bool>("found"); })
      .value_or(false);
}

std::int64_t SyncEngine::pull(std::stop_token stop) { return pull(std::move(stop), false); }

std::int64_t SyncEngine::pull(std::stop_token stop, bool forLoop) {
  SharedTask<std::int64_t> task;
  std::uint64_t id = 0;
  {
    MutexLock lock(mutex_);
    // Under the lock: `stop` requests the loop's stop under it too, and then finds every pull the
    // loop started.
    throwIfStopped(stop);
    PullSlot& slot = joinOrStartPullLocked();
    ++slot.callers;
    slot.loopWaits = slot.loopWaits || forLoop;
    task = slot.task;
    id = slot.id;
  }
  struct CallerCount {
    SyncEngine& engine;
    std::uint64_t id;
    ~CallerCount() { engine.countCaller(id, -1); }
  } counted{*this, id};
  return task.wait(std::move(stop));
}

SyncEngine::PullSlot& SyncEngine::joinOrStartPullLocked() {
  if (queuedPull_) return *queuedPull_;
  const std::uint64_t id = nextPullID_++;
  auto cancel = std::make_shared<std::stop_source>();
  std::optional<SharedTask<std::int64_t>> previous;
  if (currentPull_) previous = currentPull_->task;
  SharedTask<std::int64_t> task = SharedTask<std::int64_t>::start(
      pullThreads_, [this, id, previous, cancel](std::stop_token threadStop) {
        std::stop_callback forward(threadStop, [&cancel] { cancel->request_stop(); });
        return runPull(id, previous, cancel->get_token());
      });
  // The task cannot release its slot before this stores it: finishPull waits for mutex_.
  std::optional<PullSlot>& slot = currentPull_ ? queuedPull_ : currentPull_;
  slot = PullSlot{id, std::move(task), std::move(cancel)};
  return *slot;
}

void SyncEngine::countCaller(std::uint64_t id, int change) {
  MutexLock lock(mutex_);
  for (std::optional<PullSlot>* slot : {&currentPull_, &queuedPull_}) {
    if (*slot && (*slot)->id == id) (*slot)->callers += change;
  }
}

std::int64_t SyncEngine::runPull(std::uint64_t id, std::optional<SharedTask<std::int64_t>> previous,
                                 std::stop_token stop) {
  if (previous) {
    try {
      previous->wait();
    } catch (...) {
      // Only its end matters here; its callers receive its error.
    }
  }
  if (stop.stop_requested()) {
    finishPull(id);
    throw CancellationError();
  }
  try {
    std::int64_t count = pullChanges(stop);
    finishPull(id);
    return count;
  } catch (...) {
    reportPullFailure(id, std::current_exception());
    finishPull(id);
    throw;
  }
}

void SyncEngine::reportPullFailure(std::uint64_t id, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return;
  } catch (const APIClientError& clientError) {
    if (clientError.kind() == APIClientError::Kind::notSignedIn) {
      setStatus(SyncStatus::signedOut());
      return;
    }
  } catch (...) {
  }
  // The loop shows why its connection ended right after this; anyone else's failed pull would
  // otherwise leave `syncing` showing for good.
  bool loopReports = false;
  {
    MutexLock lock(mutex_);
    loopReports = loop_ && currentPull_ && currentPull_->id == id && currentPull_->loopWaits;
  }
  if (!loopReports) setStatus(SyncStatus::error(syncErrorMessage(error)));
}

void SyncEngine::finishPull(std::uint64_t id) {
  std::optional<PullSlot> finished;  // released after the lock
  MutexLock lock(mutex_);
  if (!currentPull_ || currentPull_->id != id) return;
  finished = std::move(currentPull_);
  currentPull_ = std::move(queuedPull_);
  queuedPull_.reset();
}

std::int64_t SyncEngine::pullChanges(std::stop_token stop) {
  setStatus(SyncStatus::syncing());
  resetCursorIfPending();
  std::int64_t cursor = database_->cursor();
  std::int64_t total = 0;
  for (;;) {
    throwIfStopped(stop);
    SyncChangesResponse page = fetchPage(cursor, stop);
    throwIfStopped(stop);
    if (page.items.empty() && page.cursor == cursor) {
      if (page.hasMore) throw APIClientError::invalidResponse(kStuckCursor);
      setStatus(SyncStatus::upToDate(page.cursor));
      return total;
    }
    const auto count = static_cast<std::int64_t>(page.items.size());
    std::vector<DriveNode> nodes = withPlainNames(std::move(page.items));
    const bool strays = database_->writer().write(
        [&](Transaction& transaction) { return applyChanges(transaction, nodes, page.cursor); });
    if (notify_) {
      notify_(DarwinNotification::dbChanged);
      if (strays) notify_(DarwinNotification::uploadsPending);
    }
    total += count;
    if (!page.hasMore) {
      setStatus(SyncStatus::upToDate(page.cursor));
      return total;
    }
    // The page is stored; a cursor that does not move on would ask for the same page forever.
    if (page.cursor <= cursor) throw APIClientError::invalidResponse(kStuckCursor);
    cursor = page.cursor;
    throwIfStopped(stop);
  }
}

void SyncEngine::resetCursorIfPending() {
  {
    MutexLock lock(mutex_);
    if (!resyncPending_) return;
    resyncPending_ = false;
  }
  try {
    database_->writer().write([&](Transaction& transaction) { resetCursor(transaction); });
  } catch (...) {
    MutexLock lock(mutex_);
    resyncPending_ = true;
    throw;
  }
}

SyncChangesResponse SyncEngine::fetchPage(std::int64_t cursor, const std::stop_token& stop) const {
  try {
    return api_->fetchSyncChanges(cursor, pageSize_, stop);
  } catch (...) {
    // A request ended by the pull's cancellation is the cancellation, not a network failure.
    throwIfStopped(stop);
    throw;
  }
}

std::vector<DriveNode> SyncEngine::withPlainNames(std::vector<DriveNode> items) const {
  if (!keyRing_) return items;
  for (DriveNode& node : items) node = keyRing_->withPlainName(std::move(node));
  return items;
}

bool SyncEngine::applyChanges(Transaction& transaction, const std::vector<DriveNode>& nodes,
                              std::int64_t cursor) const {
  bool strays = false;
  for (const DriveNode& node : nodes) {
    if (!node.isRemoved() && wouldBeOwnAncestor(transaction, node)) {
      logger_.error("Skipped the change of node " + node.id + ": it would become its own ancestor");
      continue;
    }
    // A live node is stored, unless it is a stray one.
    if (!database_->applyRemote(transaction, node) && !node.isRemoved()) {
      logger_.info("node " + node.id + " was made by an upload whose file went; it goes too");
      strays = true;
    }
  }
  database_->setCursor(transaction, cursor);
  return strays;
}

bool SyncEngine::wouldBeOwnAncestor(Transaction& transaction, const DriveNode& node) const {
  const std::string root(NodeRecord::rootId);
  if (node.id == root) return true;
  const std::string& parent = node.parentId ? *node.parentId : root;
  if (parent == node.id) return true;
  if (parent == root) return false;
  // Only a node with children can lie above its new parent; most have none (every node of a
  // first sync arrives before its children), and one indexed look-up settles it.
  bool hasChildren = transaction
                         .fetchOne(kHasChildrenSql, {node.id},
                                   [](const Row& row) { return row.get<bool>("found"); })
                         .value_or(false);
  if (!hasChildren) return false;
  // The walk up from the new parent remembers the rows it passed, so it ends on a parent cycle
  // too, whoever wrote it.
  std::set<std::string> passed;
  std::optional<std::string> current = parent;
  while (current && *current != root && passed.insert(*current).second) {
    if (*current == node.id) return true;
    current = transaction
                  .fetchOne(kParentSql, {*current},
                            [](const Row& row) {
                              return row.get<std::optional<std::string>>("parentId");
                            })
                  .value_or(std::nullopt);
  }
  return false;
}

void SyncEngine::resetCursor(Transaction& transaction) const {
  database_->setCursor(transaction, 0);
}

void SyncEngine::resyncIfNeeded(std::stop_token stop) {
  bool needed = database_->writer().read(
      [](Transaction& transaction) { return hasEncryptedOrUnreadableNodes(transaction); });
  if (!needed) return;
  {
    MutexLock lock(mutex_);
    resyncPending_ = true;
  }
  pull(std::move(stop));
}

}  // namespace varnel
