// Creation and removal of items, and the discipline under which every server call that changes the
// namespace runs: one deadline, a bounded retry loop and one mapping of failures to POSIX errors.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/filesystem/core_queries.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/file_system_errors.h"
#include "Varnel/filesystem/name_policy.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/filesystem/with_retry.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/platform/os/with_deadline.h"

namespace varnel {
namespace {

// `interval` from now on the steady clock, the clock HTTP deadlines are read on; at most a day, so
// that no configured time-out can overflow it.
std::chrono::steady_clock::time_point steadyDeadlineAfter(std::chrono::nanoseconds interval) {
  constexpr std::chrono::nanoseconds longest = std::chrono::hours(24);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::clamp(interval, std::chrono::nanoseconds::zero(), longest));
}

bool isPosixError(const std::system_error& error, int code) {
  return error.code() == std::error_condition(code, std::generic_category());
}

}  // namespace

ItemAttributes DriveFileSystemCore::createItem(const std::string& name, ItemAttributes::Kind kind,
                                               std::uint64_t parent, std::stop_token stop) {
  NamePolicy::validate(name);
  if (NamePolicy::isReserved(name)) throwPosixError(EACCES, "reserved name: " + name);
  Lock lock(mutex_);
  // Inodes below the local range are rows: a file there is a pending file, unless its name keeps
  // it local.
  const bool row = parent < firstLocalInode;
  if (row && kind == ItemAttributes::Kind::file && !NamePolicy::isLocalOnly(name)) {
    return createPendingFile(name, parent);
  }
  Resolved directory = resolveDirectory(parent);
  if (child(name, directory)) throwPosixError(EEXIST, "exists: " + name);
  const NodeRecord* node = directory.node();
  if (!node || NamePolicy::isLocalOnly(name)) return makeLocalItem(name, kind, parent);
  throwUnlessOnServer(*node);
  return createRemoteFolder(lock, name, *node, std::move(stop));
}

void DriveFileSystemCore::throwUnlessOnServer(const NodeRecord& folder) {
  if (!folder.id) throwPosixError(EIO, "the folder is not on the server yet");
}

ItemAttributes DriveFileSystemCore::makeLocalItem(const std::string& name,
                                                  ItemAttributes::Kind kind, std::uint64_t parent) {
  const Date now = clock_->now();
  LocalItem item{nextLocalInode_++, parent, name, kind, std::nullopt, now, now};
  localItems_[item.inode] = item;
  touchDirectory(parent);
  return makeAttributes(Resolved{std::move(item)});
}

ItemAttributes DriveFileSystemCore::createRemoteFolder(Lock& lock, const std::string& name,
                                                       const NodeRecord& directory,
                                                       std::stop_token stop) {
  const std::uint64_t parent = static_cast<std::uint64_t>(directory.inode.value_or(0));
  std::optional<std::string> parentId;
  if (!directory.isRoot()) parentId = directory.id;
  Request request = APIClient::createFolderRequest(parentId, serverName(lock, name));
  DriveNode created = readableNode(
      lock,
      *withNamespaceDeadline(lock, false, std::move(request), ServerAnswer::node, std::move(stop)));
  std::optional<NodeRecord> stored = database_->applyRemote(created);
  if (!stored) throwPosixError(EIO, "the server answered with a removed folder");
  touchDirectory(parent);
  return makeAttributes(Resolved{std::move(*stored)});
}

ItemAttributes DriveFileSystemCore::createPendingFile(const std::string& name,
                                                      std::uint64_t parent) {
  const std::string stagingName = newStagingName("w-");
  std::shared_ptr<StagingFile> file;
  std::optional<std::uint64_t> inode;
  try {
    // Like the staging file's content, the rows need to survive a killed process only: a caller
    // that wants more syncs the file.
    NodeRecord row = database_->writer().write(
        [&](Transaction& tx) {
          mutex_.assertHeld();  // the write runs on this thread
          Resolved directory = resolveDirectory(tx, parent);
          if (child(name, directory, &tx)) throwPosixError(EEXIST, "exists: " + name);
          throwUnlessOnServer(*directory.node());
          file = StagingFile::open(stagingDirectory_ / stagingName, true);
          NodeRecord created = database_->createLocal(tx, static_cast<std::int64_t>(parent), name,
                                                      NamePolicy::mimeType(name));
          if (!created.inode) throwPosixError(EIO, "the new row has no inode");
          UploadRecord upload = database_->insertUpload(
              tx, UploadRecord(std::nullopt, *created.inode, stagingName, std::nullopt,
                               created.parentId.value_or("root"), name, 0, created.mimeType,
                               std::nullopt, UploadStatus::writing, clock_->now()));
          database_->markUnsynced(tx, *upload.id, contentEpoch());
          return created;
        },
        Database::Durability::processCrash);
    inode = static_cast<std::uint64_t>(*row.inode);
    storeHandle(*inode, file);
    dirty_.insert(*inode);
    touchDirectory(parent);
    // The new file's attributes need nothing more from the database: its newest upload and its
    // parent are known.
    return nodeAttributes(NodeFacts{std::move(row), stagingName, parent});
  } catch (...) {
    if (inode) {
      // The rows were stored: they go again with their staging file, best effort.
      try {
        discardStaging(*inode);
        database_->deleteNode(static_cast<std::int64_t>(*inode));
      } catch (...) {
      }
    }
    if (file) {
      file->close();
      removeStagingFile(stagingName);
    }
    throw;
  }
}

NodeName DriveFileSystemCore::serverName(Lock& lock, const std::string& name) {
  if (!keyRing_) return NodeName::plain(name);
  MutexUnlock unlocked(lock, mutex_);
  try {
    return keyRing_->encryptNameIfNeeded(name);
  } catch (...) {
    throwPosixError(FileSystemErrors::errnoOf(std::current_exception(), ETIMEDOUT),
                    "the name could not be encrypted");
  }
}

DriveNode DriveFileSystemCore::readableNode(Lock& lock, DriveNode node) {
  if (!keyRing_ || (!node.encrypted && node.name)) return node;
  MutexUnlock unlocked(lock, mutex_);
  return keyRing_->withPlainName(std::move(node));
}

std::optional<DriveNode> DriveFileSystemCore::withNamespaceDeadline(Lock& lock, bool idempotent,
                                                                    Request request,
                                                                    ServerAnswer answer,
                                                                    std::stop_token stop) {
  if (!api_) throwPosixError(EIO, "no server to call");
  const std::chrono::nanoseconds timeout = configuration_.namespaceTimeout;
  const Instant deadline = deadlineAfter(*clock_, timeout);
  request.deadline = steadyDeadlineAfter(timeout);
  MutexUnlock unlocked(lock, mutex_);
  try {
    // The attempts run on the pool and own what they use, so a sequence that loses the race to
    // the deadline winds down on its own (its token stops the HTTP call and any pause).
    return withDeadline(
        pool_, *clock_, timeout, std::move(stop),
        [api = api_, clock = clock_, request = std::move(request), idempotent, answer,
         deadline](std::stop_token attemptStop) {
          return withRetry(idempotent, deadline, *clock, attemptStop,
                           [&]() -> std::optional<DriveNode> {
                             if (answer == ServerAnswer::node) {
                               return api->send<DriveNode>(request, true, attemptStop);
                             }
                             api->perform(request, true, attemptStop);
                             return std::nullopt;
                           });
        },
        [] { return RangeFetcherError::timedOut(); });
  } catch (...) {
    throwPosixError(FileSystemErrors::errnoOf(std::current_exception(), ETIMEDOUT),
                    "server call failed");
  }
}

void DriveFileSystemCore::trashRemote(Lock& lock, const std::string& id, std::stop_token stop) {
  try {
    withNamespaceDeadline(lock, true, APIClient::trashNodeRequest(id), ServerAnswer::dropped,
                          std::move(stop));
  } catch (const std::system_error& error) {
    // The server no longer has it: someone else removed it first, which is what was asked.
    if (!isPosixError(error, ENOENT)) throw;
  }
}

void DriveFileSystemCore::remove(std::uint64_t inode, const std::string& /*name*/,
                                 std::uint64_t parent, std::stop_token stop) {
  Lock lock(mutex_);
  inode = currentInode(inode);
  Resolved item = resolve(inode);
  if (const LocalItem* local = item.local()) {
    if (local->kind == ItemAttributes::Kind::directory && !localChildren(inode).empty()) {
      throwPosixError(ENOTEMPTY, "the folder holds local items");
    }
  } else {
    const NodeRecord& row = *item.node();
    if (row.isRoot()) throwPosixError(EBUSY, "the root cannot be removed");
    // Only rows count: local items inside a synchronised folder go with it.
    if (row.isFolder() && row.inode && CoreQueries::hasChildren(*database_, *row.inode)) {
      throwPosixError(ENOTEMPTY, "the folder is not empty");
    }
    if (row.inode && row.id) trashRemote(lock, *row.id, std::move(stop));
  }
  forget(lock, item);
  touchDirectory(parent);
}

void DriveFileSystemCore::forget(Lock& lock, const Resolved& item,
                                 const std::optional<std::string>& trashed) {
  if (const LocalItem* local = item.local()) {
    forgetLocal(local->inode);
    return;
  }
  const NodeRecord& row = *item.node();
  if (!row.inode) return;
  const auto inode = static_cast<std::uint64_t>(*row.inode);
  for (const LocalItem& child : localChildren(inode)) forgetLocal(child.inode);
  discardStaging(inode);
  // A completion recorded after the caller read the row gave it a server node that the caller
  // did not move to the trash: with the file gone, so is its content, and the uploader moves it.
  const bool stray = database_->writer().write([&](Transaction& tx) {
    std::optional<NodeRecord> now = database_->node(tx, *row.inode);
    const bool unseen =
        now && now->id && now->id != row.id && now->id != trashed && !now->isFolder();
    if (unseen) database_->recordStrayNode(tx, *now->id);
    database_->deleteNode(tx, *row.inode);
    return unseen;
  });
  dropInodeState(inode);
  if (stray) announceUploadsPending(lock);
}

void DriveFileSystemCore::discardStaging(std::uint64_t inode) {
  dropHandle(inode);
  dirty_.erase(inode);
  std::vector<std::string> stagingNames = database_->writer().write([&](Transaction& tx) {
    return CoreQueries::deleteUploads(tx, static_cast<std::int64_t>(inode));
  });
  for (const std::string& stagingName : stagingNames) removeStagingFile(stagingName);
}

std::string DriveFileSystemCore::newStagingName(std::string_view prefix) const {
  return std::string(prefix) + randomUuidString();
}

void DriveFileSystemCore::dropInodeState(std::uint64_t inode) {
  dropXattrs(inode);
  seenVersions_.erase(inode);
}

}  // namespace varnel
