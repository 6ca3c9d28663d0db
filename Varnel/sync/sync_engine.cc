// The sync engine object: construction, status and the status and pairing subscriptions. The
// pulls are in sync_engine_pull.cc.

#include "Varnel/sync/sync_engine.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/openssl/uuid.h"

namespace varnel {
namespace {

constexpr std::int64_t kLargestPage = 1000;
constexpr std::size_t kPairingEventsKept = 16;

template <typename T>
T& required(T& pointer, const char* what) {
  if (pointer == nullptr) throw std::invalid_argument(std::string("SyncEngine needs ") + what);
  return pointer;
}

}  // namespace

// The subscriber tables. The removal hooks of the streams hold it weakly, so a reader that goes
// away after the engine finds nothing to remove.
struct SyncEngine::Subscriptions {
  Mutex mutex;
  std::map<std::string, ChannelSender<SyncStatus>> status GUARDED_BY(mutex);
  std::map<std::string, ChannelSender<PairingEvent>> pairing GUARDED_BY(mutex);

  // Takes the sender `id` out of the table `member`. The sender is destroyed by the caller, after
  // the lock is released.
  template <typename T>
  std::optional<ChannelSender<T>> take(
      std::map<std::string, ChannelSender<T>> Subscriptions::*member, const std::string& id) {
    MutexLock lock(mutex);
    std::map<std::string, ChannelSender<T>>& table = this->*member;
    auto found = table.find(id);
    if (found == table.end()) return std::nullopt;
    std::optional<ChannelSender<T>> taken(std::move(found->second));
    table.erase(found);
    return taken;
  }

  // The hook that removes subscription `id` from the table `member` when its reader goes away.
  template <typename T>
  static std::function<void()> remover(
      const std::shared_ptr<Subscriptions>& self,
      std::map<std::string, ChannelSender<T>> Subscriptions::*member, std::string id) {
    return [weak = std::weak_ptr<Subscriptions>(self), member, id = std::move(id)] {
      if (std::shared_ptr<Subscriptions> subscriptions = weak.lock()) {
        subscriptions->take(member, id);
      }
    };
  }
};

SyncEngine::SyncEngine(std::shared_ptr<APIClient> api, std::shared_ptr<DriveDatabase> database,
                       std::shared_ptr<KeyRing> keyRing, std::shared_ptr<HTTPTransport> session,
                       std::int64_t pageSize, DarwinNotificationHook notify,
                       SyncReconnectPolicy reconnectPolicy,
                       std::chrono::nanoseconds eventStreamIdleTimeout,
                       std::shared_ptr<const Clock> clock, Logger logger)
    : api_(std::move(required(api, "an API client"))),
      database_(std::move(required(database, "a database"))),
      keyRing_(std::move(keyRing)),
      session_(std::move(required(session, "an HTTP session"))),
      pageSize_(std::clamp<std::int64_t>(pageSize, 1, kLargestPage)),
      notify_(std::move(notify)),
      reconnectPolicy_(reconnectPolicy),
      eventStreamIdleTimeout_(eventStreamIdleTimeout),
      clock_(std::move(required(clock, "a clock"))),
      logger_(std::move(logger)),
      subscriptions_(std::make_shared<Subscriptions>()) {}

SyncEngine::~SyncEngine() {
  std::jthread loop;
  {
    MutexLock lock(mutex_);
    loop = std::move(loopThread_);
    loop.request_stop();
    loop_.reset();
    if (currentPull_) currentPull_->cancel->request_stop();
    if (queuedPull_) queuedPull_->cancel->request_stop();
  }
  // The loop waits on pulls and their threads: it ends first.
  if (loop.joinable()) loop.join();
  // Finishes every stream: its reader takes what it has and then sees the end.
  std::map<std::string, ChannelSender<SyncStatus>> status;
  std::map<std::string, ChannelSender<PairingEvent>> pairing;
  {
    MutexLock lock(subscriptions_->mutex);
    status.swap(subscriptions_->status);
    pairing.swap(subscriptions_->pairing);
  }
  // The pull threads are joined by pullThreads_'s destructor, before any other member goes.
}

SyncStatus SyncEngine::status() const {
  MutexLock lock(mutex_);
  return status_;
}

void SyncEngine::setStatus(const SyncStatus& status) {
  // Published under the engine's lock, so that subscribers see changes in the order they were
  // made; a send never waits.
  MutexLock lock(mutex_);
  setStatusLocked(status);
}

void SyncEngine::setStatusLocked(const SyncStatus& status) {
  if (status == status_) return;
  status_ = status;
  MutexLock subscribersLock(subscriptions_->mutex);
  for (const auto& [id, sender] : subscriptions_->status) sender.send(status_);
}

ChannelReceiver<SyncStatus> SyncEngine::statusUpdates() {
  std::string id = randomUuidString();
  auto [sender, receiver] =
      Channel<SyncStatus>::make(ChannelBuffer::keepingNewest(1),
                                Subscriptions::remover(subscriptions_, &Subscriptions::status, id));
  MutexLock lock(mutex_);
  sender.send(status_);
  MutexLock subscribersLock(subscriptions_->mutex);
  subscriptions_->status.emplace(std::move(id), std::move(sender));
  return std::move(receiver);
}

void SyncEngine::removeStatusSubscriber(const std::string& id) {
  subscriptions_->take(&Subscriptions::status, id);
}

ChannelReceiver<PairingEvent> SyncEngine::pairingEvents() {
  std::string id = randomUuidString();
  auto [sender, receiver] = Channel<PairingEvent>::make(
      ChannelBuffer::keepingNewest(kPairingEventsKept),
      Subscriptions::remover(subscriptions_, &Subscriptions::pairing, id));
  MutexLock subscribersLock(subscriptions_->mutex);
  subscriptions_->pairing.emplace(std::move(id), std::move(sender));
  return std::move(receiver);
}

void SyncEngine::removePairingSubscriber(const std::string& id) {
  subscriptions_->take(&Subscriptions::pairing, id);
}

void SyncEngine::publishPairingEvent(const PairingEvent& event) {
  MutexLock subscribersLock(subscriptions_->mutex);
  for (const auto& [id, sender] : subscriptions_->pairing) sender.send(event);
}

SyncEngine::TestState SyncEngine::TEST_state() const {
  TestState state;
  MutexLock lock(mutex_);
  if (currentPull_) {
    state.currentPull = currentPull_->id;
    state.currentPullCallers = currentPull_->callers;
  }
  if (queuedPull_) {
    state.queuedPull = queuedPull_->id;
    state.queuedPullCallers = queuedPull_->callers;
  }
  state.resyncPending = resyncPending_;
  MutexLock subscribersLock(subscriptions_->mutex);
  state.statusSubscribers = subscriptions_->status.size();
  state.pairingSubscribers = subscriptions_->pairing.size();
  return state;
}

void SyncEngine::TEST_setEventLoopRunning(bool running) {
  MutexLock lock(mutex_);
  if (running) {
    loop_ = ++loopGeneration_;
  } else {
    loop_.reset();
  }
}

}  // namespace varnel
