// Rename and move: one operation that renames an item, moves it, or both, optionally replacing an
// item of the new name, and carries it between the three kinds of items (synchronised nodes,
// pending files not yet uploaded, local items) where the destination asks for it.

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Varnel/api/api_client.h"
#include "Varnel/filesystem/core_queries.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/name_policy.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/platform/icu/unicode.h"

namespace varnel {
namespace {

// The longest walk up the tree `isDescendant` makes before it gives up.
constexpr int kMaximumAncestorSteps = 4096;

// The inode an item answers to; 0 for a row that has none.
std::uint64_t inodeOf(const DriveFileSystemCore::Resolved& item) {
  if (const auto* local = item.local()) return local->inode;
  return static_cast<std::uint64_t>(item.node()->inode.value_or(0));
}

// A node row the server knows: it has an inode and a server identifier.
bool isSynchronised(const NodeRecord* row) { return row && row->inode && row->id; }

// Equal as text: the same canonical composition, letter case included.
bool sameText(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::optional<std::string> composedA = unicode::nfc(a);
  return composedA && composedA == unicode::nfc(b);
}

// Whether `failure` is the server's refusal of a name that is taken.
bool isNameTaken(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return error.code() == std::errc::file_exists;
  } catch (...) {
    return false;
  }
}

}  // namespace

RenameResult DriveFileSystemCore::rename(std::uint64_t inode, std::uint64_t sourceParent,
                                         const std::string& /*sourceName*/,
                                         const std::string& newName,
                                         std::uint64_t destinationParent,
                                         std::optional<std::uint64_t> replacing,
                                         std::stop_token stop) {
  NamePolicy::validate(newName);
  if (NamePolicy::isReserved(newName)) throwPosixError(EACCES, "reserved name: " + newName);
  Lock lock(mutex_);
  inode = currentInode(inode);
  if (replacing) replacing = currentInode(*replacing);
  RenameResult result =
      renameLocked(lock, inode, newName, destinationParent, replacing, std::move(stop));
  touchDirectory(sourceParent);
  touchDirectory(destinationParent);
  return result;
}

RenameResult DriveFileSystemCore::renameLocked(Lock& lock, std::uint64_t inode,
                                               const std::string& newName,
                                               std::uint64_t destinationParent,
                                               std::optional<std::uint64_t> replacing,
                                               std::stop_token stop) {
  Resolved source = resolve(inode);
  const NodeRecord* row = source.node();
  if (row && row->unreadable) throwPosixError(EACCES, "the item's name cannot be read");
  Resolved destination = resolveDirectory(destinationParent);
  if (source.isDirectory() && isDescendant(destinationParent, inode)) {
    throwPosixError(EINVAL, "a folder cannot move into itself");
  }
  std::optional<Resolved> target = renameTarget(inode, newName, destination, replacing);
  if (target) checkReplace(source, *target);

  if (row) {
    if (destination.node()) {
      return row->id ? renameRemote(lock, *row, newName, destination, target, std::move(stop))
                     : renamePending(lock, *row, newName, destination, target, std::move(stop));
    }
    if (row->id || row->isFolder()) {
      throwPosixError(EXDEV, "synchronised items cannot move into a local folder");
    }
    replaceWithLocal(lock, target);
    return demoteToLocal(*row, newName, destinationParent);
  }
  const LocalItem& local = *source.local();
  if (!destination.node() || NamePolicy::isLocalOnly(newName)) {
    replaceWithLocal(lock, target);
    return stayLocal(local, newName, destinationParent);
  }
  if (local.kind == ItemAttributes::Kind::directory) {
    throwPosixError(EXDEV, "a local folder cannot become a synchronised one");
  }
  return promoteLocal(lock, local, newName, destination, target, std::move(stop));
}

std::optional<DriveFileSystemCore::Resolved> DriveFileSystemCore::renameTarget(
    std::uint64_t inode, const std::string& newName, const Resolved& destination,
    std::optional<std::uint64_t> replacing) {
  if (replacing && *replacing != inode) {
    try {
      return resolve(*replacing);
    } catch (const std::system_error& error) {
      // Gone meanwhile: the name lookup below decides.
      if (error.code() != std::errc::no_such_file_or_directory) throw;
    }
  }
  std::optional<Resolved> found = child(newName, destination);
  // The source itself (a change of case or Unicode form only) is no target.
  if (found && inodeOf(*found) == inode) return std::nullopt;
  return found;
}

bool DriveFileSystemCore::isDescendant(std::uint64_t candidate, std::uint64_t ancestor) {
  std::uint64_t current = candidate;
  for (int step = 0; step < kMaximumAncestorSteps; ++step) {
    if (current == ancestor) return true;
    if (current == rootParentInode || current == rootInode) return false;
    current = parentInode(resolve(current));
  }
  return false;
}

void DriveFileSystemCore::checkReplace(const Resolved& source, const Resolved& target) {
  const bool sourceIsDirectory = source.isDirectory();
  const bool targetIsDirectory = target.isDirectory();
  if (!sourceIsDirectory && targetIsDirectory) throwPosixError(EISDIR, "the target is a folder");
  if (sourceIsDirectory && !targetIsDirectory) throwPosixError(ENOTDIR, "the target is a file");
  if (!sourceIsDirectory) return;
  const NodeRecord* row = target.node();
  if (!localChildren(inodeOf(target)).empty() ||
      (row && row->isFolder() && row->inode && CoreQueries::hasChildren(*database_, *row->inode))) {
    throwPosixError(ENOTEMPTY, "the target folder is not empty");
  }
}

void DriveFileSystemCore::replaceTarget(Lock& lock, const std::optional<Resolved>& target,
                                        std::stop_token stop) {
  if (!target) return;
  if (const NodeRecord* row = target->node(); isSynchronised(row)) {
    trashRemote(lock, *row->id, std::move(stop));
  }
  forget(lock, *target);
}

void DriveFileSystemCore::replaceWithLocal(Lock& lock, const std::optional<Resolved>& target) {
  if (!target) return;
  if (isSynchronised(target->node())) {
    throwPosixError(EXDEV, "a local item cannot replace a synchronised one");
  }
  forget(lock, *target);
}

std::optional<std::string> DriveFileSystemCore::boundNodeId(std::int64_t inode) const {
  std::optional<NodeRecord> row = database_->node(inode);
  return row ? row->id : std::nullopt;
}

std::optional<NodeRecord> DriveFileSystemCore::remoteNode(const std::optional<Resolved>& target) {
  if (!target) return std::nullopt;
  const NodeRecord* row = target->node();
  if (!isSynchronised(row) || row->isFolder()) return std::nullopt;
  return *row;
}

RenameResult DriveFileSystemCore::renameRemote(Lock& lock, const NodeRecord& source,
                                               const std::string& newName,
                                               const Resolved& destination,
                                               const std::optional<Resolved>& target,
                                               std::stop_token stop) {
  const NodeRecord* folder = destination.node();
  if (!folder || !folder->id || !source.id || !source.inode) {
    throwPosixError(EXDEV, "not a server item in a server folder");
  }
  const auto inode = static_cast<std::uint64_t>(*source.inode);
  std::optional<NodeName> name;
  if (!sameText(newName, source.name)) name = serverName(lock, newName);
  std::optional<ParentReference> parent;
  if (source.parentId != folder->id) {
    parent = folder->isRoot() ? ParentReference::root() : ParentReference::folder(*folder->id);
  }
  if (!name && !parent) {
    replaceTarget(lock, target, std::move(stop));
    return RenameResult{source.name, inode};
  }
  if (CoreQueries::pendingRenameRecorded(*database_, *source.inode)) {
    // The server does not have the row's name yet: the uploader sends the one recorded last.
    // The record may be finished meanwhile; the rename then goes to the server below.
    replaceTarget(lock, target, stop);
    if (renameUnsent(*source.inode, newName, *folder->id, true)) {
      return RenameResult{newName, inode};
    }
    std::optional<NodeRecord> current = database_->node(*source.inode);
    if (!current) throwPosixError(ENOENT, "the item went away");
    return renameRemote(lock, *current, newName, destination, std::nullopt, std::move(stop));
  }

  const NodeRecord* replaced = target ? target->node() : nullptr;
  std::optional<std::string> trashed;
  if (isSynchronised(replaced)) {
    trashRemote(lock, *replaced->id, stop);
    trashed = replaced->id;
  }
  // A file not yet on the server whose upload has a session: its completion may have made a node
  // of that name on the server already, which the uploader moves to the trash once it has the
  // answer (the file it stood for is replaced here).
  const bool replacedMayBeOnServer = replaced && !replaced->id && replaced->inode &&
                                     database_->writer().read([&](Transaction& tx) {
                                       return CoreQueries::hasUploadSession(tx, *replaced->inode);
                                     });
  // A new file's upload may complete while the rename runs: the node it made may hold the name
  // by the time the move reaches the server.
  const bool replacedIsNew = replaced && replaced->inode && !replaced->id && !replaced->isFolder();
  std::optional<DriveNode> moved;
  for (int attempt = 1;; ++attempt) {
    try {
      moved =
          withNamespaceDeadline(lock, true, APIClient::moveNodeRequest(*source.id, name, parent),
                                ServerAnswer::node, stop);
      break;
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      if (replacedIsNew && attempt == 1 && isNameTaken(failure)) {
        std::optional<std::string> bound = boundNodeId(*replaced->inode);
        if (!bound && replacedMayBeOnServer) {
          // With its upload rows gone, no completion binds the row any more.
          discardStaging(static_cast<std::uint64_t>(*replaced->inode));
          bound = boundNodeId(*replaced->inode);
        }
        if (bound) {
          // The replaced file's upload completed since its row was read, and its node holds the
          // name: it goes as the file it stood for goes, and the move is sent again.
          trashRemote(lock, *bound, stop);
          trashed = bound;
          continue;
        }
      }
      // Or taken by the node of a file replaced or removed here while its upload completed, which
      // the uploader moves to the trash once it has the answer.
      // Or by the node of another file here whose rename the uploader has not sent yet.
      if (isNameTaken(failure) &&
          (replacedMayBeOnServer || database_->writer().read([&](Transaction& tx) {
            return database_->uploadMayHoldName(tx, *folder->id) ||
                   database_->renameMayFreeName(tx, *source.inode, *folder->id, false);
          }))) {
        // The name is taken by that node: the rename waits for the uploader, which sends it once
        // the node is gone or renamed.
        if (target) forget(lock, *target, trashed);
        renameUnsent(*source.inode, newName, *folder->id, false, true);
        openVersions_.erase(inode);
        announceUploadsPending(lock);
        return RenameResult{newName, inode};
      }
      if (trashed) {
        // Best effort, and not cut short by the caller's stop: the replaced item was never
        // touched locally, so bringing it back leaves server and database as they were.
        try {
          withNamespaceDeadline(lock, false, APIClient::restoreNodeRequest(*trashed, std::nullopt),
                                ServerAnswer::node, {});
        } catch (...) {
          logger_.error("could not restore a replaced item after a failed rename");
        }
      }
      std::rethrow_exception(failure);
    }
  }

  DriveNode node = readableNode(lock, std::move(*moved));
  if (target) forget(lock, *target, trashed);
  std::optional<NodeRecord> stored = database_->applyRemote(node);
  // The server's answer may name a newer version: open readers switch to what the row now says.
  // The staging handle, if any, stays: the content did not move.
  openVersions_.erase(inode);
  const std::string nodeName = node.name.value_or("Unreadable item " + node.id);
  database_->writer().write([&](Transaction& tx) {
    CoreQueries::modifyUploads(*database_, tx, *source.inode, nodeName,
                               node.parentId.value_or("root"));
  });
  return RenameResult{stored ? stored->name : nodeName, inode};
}

RenameResult DriveFileSystemCore::renamePending(Lock& lock, const NodeRecord& source,
                                                const std::string& newName,
                                                const Resolved& destination,
                                                const std::optional<Resolved>& target,
                                                std::stop_token stop) {
  const NodeRecord* folder = destination.node();
  if (!folder || !folder->id || !source.inode) {
    throwPosixError(EXDEV, "not a pending file in a server folder");
  }
  const auto inode = static_cast<std::uint64_t>(*source.inode);
  if (std::optional<NodeRecord> synced = remoteNode(target)) {
    // The pending content becomes the next version of the file it replaces.
    const auto targetInode = static_cast<std::uint64_t>(*synced->inode);
    if (unsentRenameHook_) unsentRenameHook_();
    dropHandle(targetInode);
    // A completion recorded since the row was read made the file a node of its own, which holds
    // the content and no upload row any more: moving the rows would move nothing, drop the
    // target's, and leave that node at the old name for the next pull to bring back.
    std::optional<std::vector<std::string>> stale =
        database_->writer().write([&](Transaction& tx) -> std::optional<std::vector<std::string>> {
          std::optional<NodeRecord> current = database_->node(tx, *source.inode);
          if (current && current->id) return std::nullopt;
          return CoreQueries::retargetUploads(*database_, tx, *synced, *source.inode);
        });
    if (!stale) {
      // The file is on the server now: it replaces the target as a synchronised file does.
      std::optional<NodeRecord> current = database_->node(*source.inode);
      if (!current) throwPosixError(ENOENT, "the item went away");
      return renameRemote(lock, *current, newName, destination, target, std::move(stop));
    }
    for (const std::string& stagingName : *stale) removeStagingFile(stagingName);
    moveInodeState(inode, targetInode);
    markDirty(lock, targetInode);
    return RenameResult{synced->name, targetInode};
  }
  replaceTarget(lock, target, std::move(stop));
  if (unsentRenameHook_) unsentRenameHook_();
  renameUnsent(*source.inode, newName, *folder->id, false);
  return RenameResult{newName, inode};
}

void DriveFileSystemCore::TEST_setUnsentRenameHook(std::function<void()> hook) {
  Lock lock(mutex_);
  unsentRenameHook_ = std::move(hook);
}

bool DriveFileSystemCore::renameUnsent(std::int64_t inode, const std::string& newName,
                                       const std::string& parentId, bool onlyWhilePending,
                                       bool alwaysRecord) {
  return database_->writer().write([&](Transaction& tx) {
    const bool pending = database_->pendingRename(tx, inode).has_value();
    if (onlyWhilePending && !pending) return false;
    std::optional<NodeRecord> renamed =
        CoreQueries::updateNode(*database_, tx, inode, [&](NodeRecord& row) {
          row.name = newName;
          row.nameKey = NodeRecord::makeNameKey(newName);
          row.parentId = parentId;
        });
    CoreQueries::modifyUploads(*database_, tx, inode, newName, parentId);
    // A session opened before this rename creates the file under its earlier name, and a
    // completion recorded since the caller read the row has bound it to the node that session
    // made: what the user named it last is recorded to reach the server after the upload, or the
    // node keeps the earlier name there and the next answer brings it back here.
    const bool bound = renamed && renamed->id;
    if (alwaysRecord || pending || bound || CoreQueries::hasUploadSession(tx, inode)) {
      database_->recordPendingRename(tx, inode, newName, parentId);
    }
    return true;
  });
}

RenameResult DriveFileSystemCore::promoteLocal(Lock& lock, const LocalItem& source,
                                               const std::string& newName,
                                               const Resolved& destination,
                                               const std::optional<Resolved>& target,
                                               std::stop_token stop) {
  const NodeRecord* folder = destination.node();
  if (!folder || !folder->id || !folder->inode) {
    throwPosixError(EXDEV, "the destination is not a server folder");
  }
  std::optional<NodeRecord> row = remoteNode(target);
  const bool created = !row;
  if (created) {
    replaceTarget(lock, target, std::move(stop));
    row = database_->createLocal(*folder->inode, newName, NamePolicy::mimeType(newName));
  }
  if (!row->inode) throwPosixError(EIO, "the new row has no inode");
  const auto rowInode = static_cast<std::uint64_t>(*row->inode);
  try {
    dropHandle(source.inode);
    const std::string stagingName = newStagingName("w-");
    const std::filesystem::path stagingPath = stagingDirectory_ / stagingName;
    if (source.stagingName) {
      std::filesystem::rename(stagingDirectory_ / *source.stagingName, stagingPath);
    } else {
      try {
        StagingFile::open(stagingPath, true)->close();
      } catch (...) {
        throwPosixError(EIO, "could not create the staging file");
      }
    }
    if (row->id) {
      dropHandle(rowInode);
      dirty_.erase(rowInode);
    }
    if (unsentRenameHook_) unsentRenameHook_();
    std::vector<std::string> replaced = database_->writer().write([&](Transaction& tx) {
      // The row as it stands now: an upload of it may have completed since it was read, its
      // answer recorded, or settled while its row went and before the new one was there to be
      // rebased. Made on the version before, the new content would be taken for another device's
      // change and kept as a conflict copy of this device's own save.
      const NodeRecord now = database_->node(tx, *row->inode).value_or(*row);
      std::vector<std::string> names;
      if (now.id) names = CoreQueries::deleteUploads(tx, *row->inode);
      std::optional<std::string> mimeType = now.mimeType;
      if (!mimeType) mimeType = NamePolicy::mimeType(now.name);
      database_->insertUpload(
          tx, UploadRecord(std::nullopt, *row->inode, stagingName, now.id,
                           now.id ? now.parentId.value_or("root") : *folder->id, now.name, 0,
                           mimeType, now.versionId, UploadStatus::writing, clock_->now()));
      return names;
    });
    for (const std::string& name : replaced) removeStagingFile(name);
  } catch (...) {
    // A row made for the promotion goes again, so that no row stays without its upload.
    if (created) database_->deleteNode(*row->inode);
    throw;
  }
  localItems_.erase(source.inode);
  moveInodeState(source.inode, rowInode);
  markDirty(lock, rowInode);
  return RenameResult{row->name, rowInode};
}

RenameResult DriveFileSystemCore::demoteToLocal(const NodeRecord& source,
                                                const std::string& newName,
                                                std::uint64_t destinationParent) {
  if (!source.inode) throwPosixError(EIO, "the row has no inode");
  const auto rowInode = static_cast<std::uint64_t>(*source.inode);
  dropHandle(rowInode);
  std::optional<std::string> stagingName;
  if (std::optional<UploadRecord> upload = database_->uploadForNode(*source.inode)) {
    const std::filesystem::path staged = stagingDirectory_ / upload->stagingName;
    std::error_code missing;
    if (std::filesystem::exists(staged, missing)) {
      std::string localName = newStagingName("local-");
      std::filesystem::rename(staged, stagingDirectory_ / localName);
      stagingName = std::move(localName);
    }
  }
  discardStaging(rowInode);
  database_->deleteNode(*source.inode);
  const Date now = clock_->now();
  LocalItem item{nextLocalInode_++,
                 destinationParent,
                 newName,
                 ItemAttributes::Kind::file,
                 std::move(stagingName),
                 now,
                 now};
  localItems_[item.inode] = item;
  moveInodeState(rowInode, item.inode);
  // Local items are never committed.
  dirty_.erase(item.inode);
  return RenameResult{newName, item.inode};
}

RenameResult DriveFileSystemCore::stayLocal(LocalItem source, const std::string& newName,
                                            std::uint64_t destinationParent) {
  source.name = newName;
  source.parent = destinationParent;
  const std::uint64_t inode = source.inode;
  localItems_[inode] = std::move(source);
  return RenameResult{newName, inode};
}

void DriveFileSystemCore::moveInodeState(std::uint64_t from, std::uint64_t to) {
  if (from == to) return;
  for (auto& [givenUp, now] : givenUpInodes_) {
    if (now == from) now = to;
  }
  givenUpInodes_[from] = to;
  if (auto moved = xattrs_.extract(from)) {
    std::map<std::string, Bytes>& into = xattrs_[to];
    for (auto& [name, value] : moved.mapped()) {
      // The moved value wins; the one it replaces no longer counts.
      if (auto old = into.find(name); old != into.end())
        xattrBytes_ -= xattrEntryBytes(name, old->second);
      into[name] = std::move(value);
    }
  }
  if (auto modes = openModes_.extract(from)) openModes_[to] = openModes_[to] | modes.mapped();
  if (dirty_.erase(from) > 0) dirty_.insert(to);
  dropHandle(from);
  seenVersions_.erase(from);
}

std::uint64_t DriveFileSystemCore::currentInode(std::uint64_t inode) const {
  auto givenUp = givenUpInodes_.find(inode);
  return givenUp == givenUpInodes_.end() ? inode : givenUp->second;
}

bool DriveFileSystemCore::heldUnderGivenUpInode(std::uint64_t inode) const {
  return std::ranges::any_of(givenUpInodes_,
                             [&](const auto& entry) { return entry.second == inode; });
}

}  // namespace varnel
