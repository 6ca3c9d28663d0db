// The content side of the core: open-mode bookkeeping, reads from staging files or the range
// fetcher, writes into staging files, and the one copy of a remote file per inode that its first
// write makes.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "Varnel/cache/range_fetcher.h"
#include "Varnel/cache/remote_file.h"
#include "Varnel/filesystem/core_queries.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/file_system_errors.h"
#include "Varnel/filesystem/name_policy.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/platform/base/cleanup.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/store/upload_status.h"

namespace varnel {
namespace {

// How often a read looks at a file's rows again when the staging file they named went before it
// could be opened (each time an upload completed in between).
constexpr int kStagedOpenAttempts = 3;

// The copy of a remote file reads pieces of one cache chunk each.
constexpr std::int64_t kPieceLength = 4 * 1024 * 1024;

// The rows that say where a file's copy is and how far it is written keep what its staging file
// keeps until a sync: they survive a killed process (see `syncFile`).
constexpr Database::Durability kStagingBookkeeping = Database::Durability::processCrash;

[[noreturn]] void throwMapped(const std::exception_ptr& error) {
  throwPosixError(FileSystemErrors::errnoOf(error, EIO), "remote content");
}

}  // namespace

void DriveFileSystemCore::checkRange(std::int64_t offset, std::int64_t length) {
  if (length > 0 && offset > std::numeric_limits<std::int64_t>::max() - length) {
    throwPosixError(EINVAL, "range beyond the largest offset");
  }
}

// ---- Open modes ----

void DriveFileSystemCore::open(std::uint64_t inode, OpenModes modes) {
  Lock lock(mutex_);
  inode = currentInode(inode);
  resolve(inode);
  openModes_[inode].insert(modes);
}

void DriveFileSystemCore::close(std::uint64_t inode, OpenModes remaining) {
  Lock lock(mutex_);
  inode = currentInode(inode);
  if (remaining.isEmpty()) {
    openModes_.erase(inode);
  } else {
    openModes_[inode] = remaining;
  }
  if (remaining.contains(OpenModes::write)) return;
  if (dirty_.contains(inode)) commit(lock, inode);
  // The commit may have let an open in; only a file nobody holds loses its descriptor.
  if (remaining.isEmpty() && !openModes_.contains(inode)) dropHandle(inode);
}

void DriveFileSystemCore::reclaim(std::uint64_t inode) {
  Lock lock(mutex_);
  if (auto givenUp = givenUpInodes_.find(inode); givenUp != givenUpInodes_.end()) {
    inode = givenUp->second;
    givenUpInodes_.erase(givenUp);
  }
  if (heldUnderGivenUpInode(inode)) return;
  if (dirty_.contains(inode)) commit(lock, inode);
  openModes_.erase(inode);
  dropHandle(inode);
  seenVersions_.erase(inode);
}

void DriveFileSystemCore::markDirty(Lock& lock, std::uint64_t inode) {
  dirty_.insert(inode);
  auto modes = openModes_.find(inode);
  if (modes != openModes_.end() && modes->second.contains(OpenModes::write)) return;
  commit(lock, inode);
}

// ---- Read and write ----

Bytes DriveFileSystemCore::read(std::uint64_t inode, std::int64_t offset, std::int64_t length,
                                std::stop_token stop) {
  checkRange(offset, length);
  Lock lock(mutex_);
  inode = currentInode(inode);
  ReadSource source = readSource(inode);
  // A staging file bounds its buffer by the file's size itself. Read under the lock, as every
  // staging-file call: nothing can close the handle in the middle.
  if (source.staging) return source.staging->read(offset, length);
  lock.unlock();
  std::int64_t available = 0;
  if (source.remote && offset >= 0 && length > 0) {
    const std::int64_t size = std::max<std::int64_t>(source.remote->size, 0);
    available = std::clamp<std::int64_t>(size - offset, 0, length);
  }
  Bytes bytes(static_cast<std::size_t>(available));
  bytes.resize(
      static_cast<std::size_t>(readRemote(source.remote.get(), offset, bytes, std::move(stop))));
  return bytes;
}

std::int64_t DriveFileSystemCore::readInto(std::uint64_t inode, std::int64_t offset,
                                           std::span<std::uint8_t> out, std::stop_token stop) {
  checkRange(offset, static_cast<std::int64_t>(out.size()));
  Lock lock(mutex_);
  inode = currentInode(inode);
  ReadSource source = readSource(inode);
  if (source.staging) return static_cast<std::int64_t>(source.staging->readInto(offset, out));
  lock.unlock();
  return readRemote(source.remote.get(), offset, out, std::move(stop));
}

DriveFileSystemCore::ReadSource DriveFileSystemCore::readSource(std::uint64_t inode) {
  if (inode < firstLocalInode) return nodeReadSource(inode);
  Resolved resolved = resolve(inode);
  if (resolved.isDirectory()) throwPosixError(EISDIR, "read of a directory");
  const LocalItem& item = *resolved.local();
  if (!item.stagingName) return {};
  return {handle(inode, *item.stagingName, false), nullptr};
}

DriveFileSystemCore::ReadSource DriveFileSystemCore::nodeReadSource(std::uint64_t inode) {
  if (auto remembered = openVersions_.find(inode); remembered != openVersions_.end()) {
    return {nullptr, remembered->second};
  }
  // The row and its newest upload in one read.
  std::optional<std::string> newestUpload;
  std::optional<NodeRecord> node;
  for (int attempt = 1;; ++attempt) {
    newestUpload.reset();
    node = database_->writer().read([&](Transaction& tx) {
      std::optional<NodeRecord> row = database_->node(tx, static_cast<std::int64_t>(inode));
      if (row && !row->isFolder()) newestUpload = newestStagingName(tx, *row->inode);
      return row;
    });
    if (!node) throwPosixError(ENOENT, "no item with inode " + std::to_string(inode));
    if (node->isFolder()) throwPosixError(EISDIR, "read of a directory");
    if (!newestUpload) {
      stagedName(inode, newestUpload);  // drops a handle the uploader is done with
      break;
    }
    runStagedCopyHook();
    try {
      return {handle(inode, *newestUpload, false), nullptr};
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::no_such_file_or_directory) throw;
    }
    // The upload completed after the rows were read, and its staging file went with its row: the
    // rows as they stand now name what it sent. A row that stands without its file reads the
    // server's copy.
    if (attempt == kStagedOpenAttempts) break;
  }
  std::optional<RemoteFile> remote = RemoteFile::from(*node);
  if (!remote) return {};
  auto version = std::make_shared<const RemoteFile>(std::move(*remote));
  // A file being copied is about to be staged; one whose staging file has vanished under its
  // handle reads remotely until the next write makes a fresh copy.
  if (openModes_.contains(inode) && !handles_.contains(inode) && !materializing_.contains(inode)) {
    openVersions_.emplace(inode, version);
  }
  return {nullptr, std::move(version)};
}

std::int64_t DriveFileSystemCore::readRemote(const RemoteFile* remote, std::int64_t offset,
                                             std::span<std::uint8_t> out, std::stop_token stop) {
  if (!remote || out.empty()) return 0;
  if (offset < 0 || offset >= std::max<std::int64_t>(remote->size, 0)) return 0;
  if (!fetcher_) throwPosixError(EIO, "no range fetcher");
  try {
    return fetcher_->readInto(*remote, offset, out, configuration_.readTimeout, std::move(stop));
  } catch (...) {
    throwMapped(std::current_exception());
  }
}

std::int64_t DriveFileSystemCore::write(std::uint64_t inode, std::int64_t offset, ByteView data,
                                        std::stop_token stop) {
  if (offset < 0) throwPosixError(EINVAL, "negative write offset");
  checkRange(offset, static_cast<std::int64_t>(data.size()));
  Lock lock(mutex_);
  inode = currentInode(inode);
  // A file row and its newest upload, which says where its copy is, in one read.
  std::optional<UploadRecord> newestUpload;
  Resolved resolved =
      inode >= firstLocalInode ? resolve(inode) : database_->writer().read([&](Transaction& tx) {
        mutex_.assertHeld();  // the read runs on this thread
        Resolved row = resolve(tx, inode);
        if (!row.isDirectory()) {
          newestUpload = database_->uploadForNode(tx, static_cast<std::int64_t>(inode));
        }
        return row;
      });
  if (resolved.isDirectory()) throwPosixError(EISDIR, "write to a directory");
  if (const LocalItem* found = resolved.local()) {
    LocalItem item = *found;
    if (!item.stagingName) item.stagingName = "local-" + randomUuidString();
    item.modifyTime = clock_->now();
    localItems_[inode] = item;
    handle(inode, *item.stagingName, true)->write(data, offset);
    return static_cast<std::int64_t>(data.size());
  }
  const NodeRecord& node = *resolved.node();
  if (node.unreadable) throwPosixError(EACCES, "write to an unreadable item");
  std::shared_ptr<StagingFile> file =
      materialize(lock, node, std::move(newestUpload), true, std::move(stop));
  noteContentChange(file->path().filename().string());
  file->write(data, offset);
  markDirty(lock, inode);
  return static_cast<std::int64_t>(data.size());
}

void DriveFileSystemCore::syncFile(std::uint64_t inode) {
  std::optional<std::string> stagingName;
  std::optional<std::int64_t> uploadId;  // of a file of the drive: its newest upload row
  std::uint64_t since = 0;
  {
    Lock lock(mutex_);
    inode = currentInode(inode);
    Resolved resolved = resolve(inode);
    if (resolved.isDirectory()) return;
    if (const LocalItem* item = resolved.local()) {
      stagingName = item->stagingName;
    } else if (const NodeRecord& node = *resolved.node(); node.inode) {
      std::optional<UploadRecord> upload = database_->uploadForNode(*node.inode);
      if (upload && upload->id && stagedName(inode, upload->stagingName)) {
        stagingName = upload->stagingName;
        uploadId = upload->id;
      }
    }
    if (!stagingName) return;  // nothing written: the server's copy is the file
    since = contentChanges_;
    ++syncsRunning_;
  }
  Cleanup finished([&] {
    Lock lock(mutex_);
    if (--syncsRunning_ == 0) changedWhileSyncing_.clear();
  });
  // Without the lock: a sync waits for the disk. Through a descriptor of its own, so that a handle
  // dropped meanwhile takes nothing from it; a staging file removed meanwhile has nothing to keep.
  // That file alone: the rows of other files committed without a sync record their content as
  // unsynced, so the log may reach the disk before it.
  try {
    StagingFile::open(stagingDirectory_ / *stagingName, false)->sync();
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return;
    throw;
  }
  if (!uploadId) return;
  Lock lock(mutex_);
  recordSynced(*uploadId, *stagingName, since);
}

void DriveFileSystemCore::recordSynced(std::int64_t uploadId, const std::string& stagingName,
                                       std::uint64_t since) {
  auto changed = changedWhileSyncing_.find(stagingName);
  const bool unchanged = changed == changedWhileSyncing_.end() || changed->second <= since;
  bool flushed = false;
  if (unchanged) {
    const std::string& epoch = contentEpoch();
    // Waits for the disk when it forgets a record, which flushes the log with it.
    flushed = database_->writer().write([&](Transaction& tx) {
      mutex_.assertHeld();  // the write runs on this thread
      if (!database_->markSynced(tx, uploadId, epoch)) return false;
      std::optional<UploadRecord> row = database_->upload(tx, uploadId);
      if (row && row->status == UploadStatus::writing) syncedWritingUploads_.insert(uploadId);
      return true;
    });
  }
  // A write without changes waits for nothing: the rows committed before still need the flush.
  if (!flushed) database_->writer().sync();
}

void DriveFileSystemCore::noteContentChange(const std::string& stagingName) {
  ++contentChanges_;
  if (syncsRunning_ > 0) changedWhileSyncing_[stagingName] = contentChanges_;
}

void DriveFileSystemCore::recordUnsyncedBeforeChange(std::int64_t uploadId) {
  bool recorded = false;
  database_->writer().write(
      [&](Transaction& tx) {
        mutex_.assertHeld();  // the write runs on this thread
        recorded = database_->markUnsynced(tx, uploadId, contentEpoch());
      },
      kStagingBookkeeping);
  // A new record goes to the disk before the change can: its row there says the content is synced.
  if (recorded) database_->writer().sync();
  syncedWritingUploads_.erase(uploadId);
}

// ---- Staging files ----

std::shared_ptr<StagingFile> DriveFileSystemCore::handle(std::uint64_t inode,
                                                         const std::string& stagingName,
                                                         bool create) {
  std::filesystem::path path = stagingDirectory_ / stagingName;
  auto cached = handles_.find(inode);
  if (cached != handles_.end() && cached->second->path() == path) return cached->second;
  dropHandle(inode);
  std::shared_ptr<StagingFile> file = StagingFile::open(path, create);
  storeHandle(inode, file);
  return file;
}

std::shared_ptr<StagingFile> DriveFileSystemCore::materialize(Lock& lock, const NodeRecord& node,
                                                              bool copyContent,
                                                              std::stop_token stop) {
  if (!node.inode) throwPosixError(EIO, "materialize of a row without inode");
  // The row again with its newest upload, in one read: an upload that completed after `node` was
  // read leaves no upload row, and a copy of the version `node` names would lose what it sent.
  auto [row, upload] = database_->writer().read([&](Transaction& tx) {
    return std::pair{database_->node(tx, *node.inode), database_->uploadForNode(tx, *node.inode)};
  });
  if (!row) throwPosixError(ENOENT, "the item went away");
  return materialize(lock, *row, std::move(upload), copyContent, std::move(stop));
}

std::shared_ptr<StagingFile> DriveFileSystemCore::materialize(Lock& lock, const NodeRecord& node,
                                                              std::optional<UploadRecord> upload,
                                                              bool copyContent,
                                                              std::stop_token stop) {
  if (!node.inode) throwPosixError(EIO, "materialize of a row without inode");
  const auto inode = static_cast<std::uint64_t>(*node.inode);
  if (auto running = materializing_.find(inode); running != materializing_.end()) {
    return handle(inode, awaitCopy(lock, running->second, stop), false);
  }
  runStagedCopyHook();
  NodeRecord copied = node;
  if (upload && upload->id) {
    // A row being written stays with its staging file: the uploader sends none such, and a
    // completion under way keeps it for the next upload.
    if (upload->status == UploadStatus::writing &&
        stagedFileInfo(stagingDirectory_ / upload->stagingName)) {
      if (syncedWritingUploads_.contains(*upload->id)) recordUnsyncedBeforeChange(*upload->id);
      return handle(inode, upload->stagingName, false);
    }
    StagedCopy staged = claimStagedCopy(*node.inode, *upload);
    if (staged.outcome == StagedCopy::Outcome::claimed) {
      return handle(inode, upload->stagingName, false);
    }
    if (!staged.node) throwPosixError(ENOENT, "the item went away");
    if (staged.outcome == StagedCopy::Outcome::superseded) {
      // The node row now names what the upload sent; a newer row, if any, holds a newer copy.
      return materialize(lock, *staged.node, std::move(staged.upload), copyContent,
                         std::move(stop));
    }
    copied = std::move(*staged.node);
  }
  dropHandle(inode);
  std::string name = "w-" + randomUuidString();
  SharedTask<CopyOutcome> copy = SharedTask<CopyOutcome>::start(
      pool_, [this, copied, name, copyContent](std::stop_token halt) -> CopyOutcome {
        try {
          return {fetchToStaging(copied, name, copyContent, std::move(halt)), 0};
        } catch (const std::system_error& error) {
          return {{}, error.code().value()};
        }
      });
  materializing_.emplace(inode, copy);
  return handle(inode, awaitCopy(lock, copy, stop), false);
}

DriveFileSystemCore::StagedCopy DriveFileSystemCore::claimStagedCopy(std::int64_t inode,
                                                                     const UploadRecord& upload) {
  const std::int64_t id = *upload.id;
  bool recorded = false;
  StagedCopy staged = database_->writer().write(
      [&](Transaction& tx) {
        mutex_.assertHeld();  // the write runs on this thread
        std::optional<UploadRecord> row = database_->upload(tx, id);
        if (!row || row->stagingName != upload.stagingName) {
          return StagedCopy{StagedCopy::Outcome::superseded, database_->node(tx, inode),
                            database_->uploadForNode(tx, inode)};
        }
        if (!stagedFileInfo(stagingDirectory_ / row->stagingName)) {
          // Nothing of the change can go into it: the server's copy is the file.
          CoreQueries::deleteUploads(tx, inode);
          return StagedCopy{StagedCopy::Outcome::fileMissing, database_->node(tx, inode),
                            std::nullopt};
        }
        if (row->status != UploadStatus::writing) {
          modifyUploadRecord(
              tx, id,
              [](UploadRecord& changed) {
                changed.status = UploadStatus::writing;
                changed.nextAttemptAt.reset();
              },
              *clock_);
          recorded = database_->markUnsynced(tx, id, contentEpoch());
        } else if (syncedWritingUploads_.contains(id)) {
          recorded = database_->markUnsynced(tx, id, contentEpoch());
        }
        return StagedCopy{};
      },
      kStagingBookkeeping);
  if (staged.outcome != StagedCopy::Outcome::claimed) return staged;
  // The row was synced with its content: the record that a change is coming goes to the disk
  // before the change can.
  if (recorded) database_->writer().sync();
  syncedWritingUploads_.erase(id);
  return staged;
}

void DriveFileSystemCore::runStagedCopyHook() {
  if (stagedCopyHook_) stagedCopyHook_();
}

void DriveFileSystemCore::TEST_setStagedCopyHook(std::function<void()> hook) {
  Lock lock(mutex_);
  stagedCopyHook_ = std::move(hook);
}

std::string DriveFileSystemCore::awaitCopy(Lock& lock, SharedTask<CopyOutcome> copy,
                                           std::stop_token stop) {
  CopyOutcome outcome;
  {
    MutexUnlock unlocked(lock, mutex_);
    outcome = copy.wait(std::move(stop));
  }
  if (outcome.error != 0) throwPosixError(outcome.error, "remote content");
  return outcome.stagingName;
}

std::string DriveFileSystemCore::fetchToStaging(const NodeRecord& node, const std::string& name,
                                                bool copyContent, std::stop_token stop) {
  const std::int64_t inode = *node.inode;
  const std::filesystem::path path = stagingDirectory_ / name;
  std::shared_ptr<StagingFile> file;
  try {
    file = StagingFile::open(path, true);
    std::optional<RemoteFile> remote = RemoteFile::from(node);
    if (copyContent && remote && remote->size > 0) copyRemote(*remote, *file, stop);
    const auto size = static_cast<std::int64_t>(file->size());
    Lock lock(mutex_);
    database_->writer().write(
        [&](Transaction& tx) {
          std::optional<NodeRecord> row = database_->node(tx, inode);
          if (!row) throwPosixError(ENOENT, "the node vanished while it was copied");
          std::optional<std::string> mimeType =
              row->mimeType ? row->mimeType : NamePolicy::mimeType(row->name);
          UploadRecord inserted = database_->insertUpload(
              tx, UploadRecord(std::nullopt, inode, name, row->id,
                               row->parentId.value_or(std::string(NodeRecord::rootId)), row->name,
                               size, mimeType, row->id ? node.versionId : std::nullopt,
                               UploadStatus::writing, clock_->now()));
          // The copy was not synced: the row never claims it before the disk has it.
          mutex_.assertHeld();  // the write runs on this thread
          database_->markUnsynced(tx, *inserted.id, contentEpoch());
        },
        kStagingBookkeeping);
    noteContentChange(name);
    // Leaves `materializing_` in the same step that makes the row, so a caller that arrives later
    // finds one or the other.
    materializing_.erase(static_cast<std::uint64_t>(inode));
    file->close();
    return name;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (file) file->close();
    removeStagingFile(name);
    {
      Lock lock(mutex_);
      materializing_.erase(static_cast<std::uint64_t>(inode));
    }
    throwMapped(error);
  }
}

void DriveFileSystemCore::copyRemote(const RemoteFile& remote, const StagingFile& file,
                                     std::stop_token stop) {
  if (!fetcher_) throwPosixError(EIO, "no range fetcher");
  for (std::int64_t offset = 0; offset < remote.size;) {
    std::int64_t length = std::min(remote.size - offset, kPieceLength);
    Bytes piece =
        fetcher_->read(remote, offset, length, configuration_.materializeChunkTimeout, stop);
    if (static_cast<std::int64_t>(piece.size()) != length) {
      throwPosixError(EIO, "a piece of the copy came back with another length");
    }
    file.write(piece, offset);
    offset += length;
  }
}

}  // namespace varnel
