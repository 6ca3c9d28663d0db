// Varnel/sync/sync_engine.h
//
// The sync engine keeps the local database in step with the server for one signed-in account. A
// host process builds one engine with its collaborators, observes its status and its pairing
// events, and asks it for pulls of the change feed "sync/changes" or for a full resync at any
// time.
//
// While it runs (`start` to `stop`), the engine's event loop holds the server's event stream
// "sync/events" open on a thread of its own: every connection that is answered 200 pulls first,
// a "change" event whose cursor is ahead of the stored one pulls again, and a "pairing" event goes
// to the pairing subscribers. When the stream fails or ends, the status says why (`offline` with
// the delay, or `error`) and the loop reconnects after the reconnect policy's delay; a refused
// session is refreshed once and retried at once; a missing session ends the loop (`signedOut`).
// A connection silent for longer than the idle time-out is ended by a watchdog thread and counts
// as timed out.
//
// A pull reads the change feed page by page from the cursor stored in table "sync_state". The
// names of each page are decrypted with the key ring before the page's write transaction opens;
// the page's nodes and its cursor are then stored in that one transaction, so that the database
// holds every page whole with its cursor or not at all, whatever happens to the process; after
// each stored page the notify hook is called with `DarwinNotification::dbChanged`.
//
// Pulls are coalesced into two slots: the pull that runs and at most one that waits for it. A pull
// asked for while one runs always runs once more after it; every caller that asks while a pull
// waits shares that pull and its count.
//
//   SyncEngine engine(api, database, keyRing, session, 1000,
//                     [](DarwinNotification n) { DarwinNotifier::post(n); },
//                     SyncReconnectPolicy(1s, 60s, 0.2), 90s, clock, logger);
//   ChannelReceiver<SyncStatus> statuses = engine.statusUpdates();
//   engine.start();   // keeps the database in step until stop
//   std::int64_t applied = engine.pull();
//   engine.stop();

#ifndef VARNEL_SYNC_SYNC_ENGINE_H_
#define VARNEL_SYNC_SYNC_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/channel.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/shared_task.h"
#include "Varnel/platform/os/thread_pool.h"
#include "Varnel/platform/sqlite/transaction.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/sync/idle_timer.h"
#include "Varnel/sync/server_sent_event.h"
#include "Varnel/sync/sync_reconnect_policy.h"
#include "Varnel/sync/sync_status.h"

namespace varnel {

// Thread-safe: any member may be called from any thread. One mutex guards the engine's state (the
// status, the pull slots and counters, the resync mark, the event loop's slot); it is never held
// across the network, the database, the key ring or the notify hook. The subscriber tables sit
// behind a lock of their own, taken after the engine's, so that a stream whose reader goes away
// can remove itself even after the engine is gone. Pulls run on two threads the engine owns, the
// event loop on one more while it runs, and each connection of the loop has a watchdog thread;
// `stop` and the destructor cancel them all and join them.
class SyncEngine final {
 public:
  // Stores the collaborators. `keyRing` may be null: names are then stored as the server sends
  // them. `pageSize` is clamped to 1...1000. `notify` is called, on a pull thread, after each
  // stored page; it must not throw (what it throws ends the pull with that error) and must not
  // wait for a pull of this engine (that pull waits for the one calling it). `session` is
  // the HTTP session of the event stream, `eventStreamIdleTimeout` the longest silence the stream
  // tolerates, `clock` the clock its waits run on. The status starts `idle`; no slot, subscriber
  // or loop exists. Throws std::invalid_argument when `api`, `database`, `session` or `clock` is
  // null.
  SyncEngine(std::shared_ptr<APIClient> api, std::shared_ptr<DriveDatabase> database,
             std::shared_ptr<KeyRing> keyRing, std::shared_ptr<HTTPTransport> session,
             std::int64_t pageSize, DarwinNotificationHook notify,
             SyncReconnectPolicy reconnectPolicy, std::chrono::nanoseconds eventStreamIdleTimeout,
             std::shared_ptr<const Clock> clock, Logger logger);

  // Ends the event loop (as `stop` does, without changing the status), cancels the running and
  // the waiting pull and joins them; their callers' waits then fail with CancellationError. Every
  // status and pairing stream is finished (its reader sees the end).
  // REQUIRES: no call of this engine is running on another thread any more but those pulls.
  ~SyncEngine();

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // ---- Collaborators and configuration (constant after construction) ----------------------

  APIClient& api() const { return *api_; }
  DriveDatabase& database() const { return *database_; }
  KeyRing* keyRing() const { return keyRing_.get(); }  // null without a key ring
  HTTPTransport& session() const { return *session_; }
  std::int64_t pageSize() const { return pageSize_; }
  const SyncReconnectPolicy& reconnectPolicy() const { return reconnectPolicy_; }
  std::chrono::nanoseconds eventStreamIdleTimeout() const { return eventStreamIdleTimeout_; }
  const Clock& clock() const { return *clock_; }

  // ---- Status and subscriptions -------------------------------------------------------------

  // The current status.
  SyncStatus status() const;

  // Changes the status and hands the new one to every status subscriber; a status equal to the
  // current one changes and publishes nothing.
  void setStatus(const SyncStatus& status);

  // A new status stream: it keeps only the newest status its reader has not taken, and starts
  // with the current status. When its reader goes away (the receiver is destroyed or cancelled),
  // the subscription removes itself. The engine never finishes it while it lives.
  ChannelReceiver<SyncStatus> statusUpdates();

  // Removes the status subscription `id`; an unknown id does nothing.
  void removeStatusSubscriber(const std::string& id);

  // A new pairing-event stream: it keeps the 16 newest events its reader has not taken (a reader
  // further behind loses the oldest), with no initial value; it removes itself as a status stream
  // does.
  ChannelReceiver<PairingEvent> pairingEvents();

  // Removes the pairing subscription `id`; an unknown id does nothing.
  void removePairingSubscriber(const std::string& id);

  // Hands `event` to every pairing subscriber.
  void publishPairingEvent(const PairingEvent& event);

  // ---- Pulls --------------------------------------------------------------------------------

  // Runs a pull, or joins one, and returns the number of change-feed items that pull applied:
  // when a pull waits already, its outcome; otherwise a new pull, which waits for the running one
  // (if any) before it starts. Throws what the pull failed with (APIClientError, APIError,
  // TransportError, DatabaseError, CancellationError when the pull was cancelled). A request of
  // `stop` ends only this caller's wait, with CancellationError; the pull goes on for the others.
  // A `stop` requested already on entry throws CancellationError before any pull is started or
  // joined.
  //
  // A failing pull sets the status `signedOut` for APIClientError::notSignedIn, leaves it as it
  // is for a cancellation, and otherwise sets `error` with syncErrorMessage, unless the event loop
  // waits for this very pull: the loop then reports the failure itself (`offline` or `error`,
  // before its delay). So a pull of the host that fails while the loop runs never leaves
  // `syncing` showing.
  std::int64_t pull(std::stop_token stop = {});

  // Forces a full pull from cursor 0 when the database holds rows whose names were encrypted or
  // could not be read (`hasEncryptedOrUnreadableNodes`), so that every name is decrypted again
  // with the keys now available; does nothing otherwise. Throws what the read or the pull throws.
  void resyncIfNeeded(std::stop_token stop = {});

  // The body of a pull's write transaction for one page: applies `nodes` in order
  // (`DriveDatabase::applyRemote`) and stores `cursor`. A live node that would become its own
  // ancestor (the root "root" itself, a node naming itself as its parent, a node moved below
  // one of its own descendants) is skipped with a log line, and the rows stay as they were.
  // Answers whether a live node was taken for a stray one (made by a session that a row dropped:
  // the uploader moves it to the trash). REQUIRES: `transaction` is a write transaction of
  // `database()`. Throws DatabaseError.
  bool applyChanges(Transaction& transaction, const std::vector<DriveNode>& nodes,
                    std::int64_t cursor) const;

  // The body of the cursor reset's write transaction: stores cursor 0. The node rows stay.
  void resetCursor(Transaction& transaction) const;

  // ---- Event loop ---------------------------------------------------------------------------

  // Starts the event loop on a thread of its own unless one runs; returns at once. A loop that
  // ended by itself (signed out) is replaced by a new one.
  void start();

  // Ends the event loop and cancels the running and the waiting pull (the waiting one leaves its
  // slot; a caller of `pull` then gets CancellationError), and returns once the loop's thread and
  // those pulls have ended, so that nothing they do can change the status or the database any
  // more. Then sets the status `idle`, unless it is `signedOut` or a `start` meanwhile began a new
  // loop. Prompt: a connection, a pull and a delay all end at the stop request. Does nothing to a
  // stopped engine but the status. REQUIRES: not called from the notify hook (its pull would wait
  // for itself).
  void stop();

  // Whether an event loop runs (started and not yet ended or stopped).
  bool isRunning() const;

  // ---- Test hooks ---------------------------------------------------------------------------

  // A snapshot of the engine's pull slots and subscriptions.
  struct TestState {
    std::optional<std::uint64_t> currentPull;  // id of the running pull
    std::optional<std::uint64_t> queuedPull;   // id of the waiting pull
    int currentPullCallers = 0;                // callers of `pull` waiting for the running pull
    int queuedPullCallers = 0;                 // callers of `pull` waiting for the waiting pull
    std::size_t statusSubscribers = 0;
    std::size_t pairingSubscribers = 0;
    bool resyncPending = false;
  };
  TestState TEST_state() const;

  // Marks the event loop as running (a new generation) or as not running, as `start` and the
  // loop's end do, for tests of what pulls do while the loop runs.
  void TEST_setEventLoopRunning(bool running);

 private:
  struct PullSlot {
    std::uint64_t id;
    SharedTask<std::int64_t> task;
    std::shared_ptr<std::stop_source> cancel;  // requested to cancel the pull
    int callers = 0;                           // callers of `pull` waiting for it
    bool loopWaits = false;  // the event loop waits for it and reports its failure
  };
  struct Subscriptions;

  // `pull`, for the event loop when `forLoop`: the loop then reports the pull's failure itself.
  std::int64_t pull(std::stop_token stop, bool forLoop);
  // The waiting pull's slot, or a new pull's (waiting when one runs, else running), as `pull`
  // joins or starts it.
  PullSlot& joinOrStartPullLocked() REQUIRES(mutex_);
  // Counts a caller of `pull` in or out of the slot holding pull `id`, wherever it is now.
  void countCaller(std::uint64_t id, int change);
  // The body of pull task `id`: waits for `previous`, then runs one pull, sets the status for its
  // failure, and releases the slot whatever the outcome.
  std::int64_t runPull(std::uint64_t id, std::optional<SharedTask<std::int64_t>> previous,
                       std::stop_token stop);
  // One complete pull, page by page from the stored cursor; returns the number of items applied.
  std::int64_t pullChanges(std::stop_token stop);
  // Stores cursor 0 when a resync is pending; marks the resync pending again when that fails.
  void resetCursorIfPending();
  // One page of the change feed; a stop during the request ends it with CancellationError.
  SyncChangesResponse fetchPage(std::int64_t cursor, const std::stop_token& stop) const;
  // The page's nodes with their names decrypted (with a key ring), in page order.
  std::vector<DriveNode> withPlainNames(std::vector<DriveNode> items) const;
  // Whether storing the live `node` would make it its own ancestor.
  bool wouldBeOwnAncestor(Transaction& transaction, const DriveNode& node) const;
  // setStatus.
  void setStatusLocked(const SyncStatus& status) REQUIRES(mutex_);
  // Sets the status for the failure `error` of pull `id`.
  void reportPullFailure(std::uint64_t id, const std::exception_ptr& error);
  // Releases the slot of finished pull `id`: the waiting pull becomes the running one.
  void finishPull(std::uint64_t id);

  // The loop of generation `generation` (sync_engine_loop.cc): connects, reconnects after the
  // policy's delays, and ends at `stop` or when signed out.
  void runEventLoop(std::uint64_t generation, std::stop_token stop);
  // One connection of the stream; true when the server refused the session (401), false when the
  // stream ended. Resets `attempt` once the first pull of a 200 answer succeeded, and `refreshed`
  // on the 200 answer. Throws what ended the connection otherwise.
  bool streamEvents(int& attempt, bool& refreshed, std::stop_token stop);
  // Reads the body of an answered connection until it ends, handling each event.
  void readEvents(ResponseStream& stream, IdleTimer& idle, const std::stop_token& stop);
  // Handles one event of the stream: pulls for a "change" ahead of the stored cursor (the idle
  // timer paused meanwhile), publishes a "pairing"; ignores everything else.
  void handleEvent(const ServerSentEvent& event, IdleTimer& idle, const std::stop_token& stop);
  // The delay before reconnect number `attempt`.
  std::chrono::nanoseconds reconnectDelay(int attempt) const;
  // Sets `status` while the loop of `generation` is the running one; a stopped loop changes
  // nothing.
  void setLoopStatus(std::uint64_t generation, const SyncStatus& status);
  // Waits for the pull tasks `tasks` to end, whatever their outcome.
  static void waitForEnd(const std::vector<SharedTask<std::int64_t>>& tasks);

  // Constant after construction.
  const std::shared_ptr<APIClient> api_;
  const std::shared_ptr<DriveDatabase> database_;
  const std::shared_ptr<KeyRing> keyRing_;
  const std::shared_ptr<HTTPTransport> session_;
  const std::int64_t pageSize_;
  const DarwinNotificationHook notify_;
  const SyncReconnectPolicy reconnectPolicy_;
  const std::chrono::nanoseconds eventStreamIdleTimeout_;
  const std::shared_ptr<const Clock> clock_;
  const Logger logger_;
  // Shared with the removal hooks of the streams, which may outlive the engine.
  const std::shared_ptr<Subscriptions> subscriptions_;

  mutable Mutex mutex_;
  SyncStatus status_ GUARDED_BY(mutex_) = SyncStatus::idle();
  std::optional<PullSlot> currentPull_ GUARDED_BY(mutex_);
  std::optional<PullSlot> queuedPull_ GUARDED_BY(mutex_);
  std::uint64_t nextPullID_ GUARDED_BY(mutex_) = 0;
  bool resyncPending_ GUARDED_BY(mutex_) = false;
  std::optional<std::uint64_t> loop_ GUARDED_BY(mutex_);  // generation of the running event loop
  std::uint64_t loopGeneration_ GUARDED_BY(mutex_) = 0;
  // The thread of the newest loop, also when that loop has ended by itself; joined by the next
  // `start`, by `stop` and by the destructor.
  std::jthread loopThread_ GUARDED_BY(mutex_);

  // Last member: destroyed first, joining the pull threads while the state above still exists.
  ThreadPool pullThreads_{2};
};

// Whether the database holds a row whose name was encrypted or could not be read
// ("SELECT EXISTS (SELECT 1 FROM nodes WHERE encrypted = 1 OR unreadable = 1)"; no row counts as
// false). REQUIRES: runs inside a read (or write) transaction. Throws DatabaseError.
bool hasEncryptedOrUnreadableNodes(Transaction& transaction);

}  // namespace varnel

#endif  // VARNEL_SYNC_SYNC_ENGINE_H_
