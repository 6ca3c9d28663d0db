// Changes other processes made to the database: removed rows, new versions of reported files,
// and tracked directories that now list differently.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Varnel/cache/remote_file.h"
#include "Varnel/filesystem/core_queries.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/name_policy.h"
#include "Varnel/platform/sqlite/database_error.h"

namespace varnel {
namespace {

// The components from the root down joined by "/"; the root's path is "".
std::string joinedPath(const std::vector<std::string>& components) {
  std::string path;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) path += '/';
    path += components[i];
  }
  return path;
}

}  // namespace

RemoteChanges DriveFileSystemCore::collectRemoteChanges(const std::vector<std::uint64_t>& inodes) {
  return collectChanges(inodes, nullptr);
}

RemoteChanges DriveFileSystemCore::collectRemoteChanges(
    const std::vector<std::uint64_t>& inodes, const std::vector<std::uint64_t>& directories) {
  return collectChanges(inodes, &directories);
}

std::uint64_t DriveFileSystemCore::nodeChangePosition() const {
  try {
    return static_cast<std::uint64_t>(database_->writer().read(
        [](Transaction& tx) { return CoreQueries::nodeChangePosition(tx); }));
  } catch (const DatabaseError& error) {
    logger_.error(std::string("the log of changes not read: ") + error.what());
    return 0;
  }
}

NodeChanges DriveFileSystemCore::nodeChangesAfter(std::uint64_t position) const {
  try {
    return database_->writer().read([&](Transaction& tx) {
      return CoreQueries::nodeChangesAfter(tx, static_cast<std::int64_t>(position));
    });
  } catch (const DatabaseError& error) {
    logger_.error(std::string("the log of changes not read: ") + error.what());
    NodeChanges unread;
    unread.position = position;
    return unread;
  }
}

RemoteChanges DriveFileSystemCore::collectChanges(const std::vector<std::uint64_t>& inodes,
                                                  const std::vector<std::uint64_t>* directories) {
  Lock lock(mutex_);
  std::vector<std::int64_t> candidates;
  for (std::uint64_t inode : inodes) {
    if (inode < firstLocalInode && inode != rootInode) {
      candidates.push_back(static_cast<std::int64_t>(inode));
    }
  }
  std::unordered_map<std::int64_t, std::optional<std::string>> versions;
  if (!candidates.empty()) {
    try {
      versions = database_->writer().read([&](Transaction& transaction) {
        return CoreQueries::versionIds(transaction, candidates);
      });
    } catch (const DatabaseError& error) {
      logger_.error(std::string("remote changes not read: ") + error.what());
      return {};
    }
  }
  RemoteChanges changes;
  collectFileChanges(candidates, versions, changes);
  collectDirectoryChanges(changes, directories);
  std::ranges::sort(changes.removedInodes);
  std::ranges::sort(changes.contentChangedInodes);
  std::ranges::sort(changes.changedDirectoryPaths);
  if (!changes.isEmpty()) generation_ += 1;
  return changes;
}

void DriveFileSystemCore::collectFileChanges(
    const std::vector<std::int64_t>& candidates,
    const std::unordered_map<std::int64_t, std::optional<std::string>>& versions,
    RemoteChanges& changes) {
  for (std::int64_t candidate : candidates) {
    const auto inode = static_cast<std::uint64_t>(candidate);
    auto row = versions.find(candidate);
    // Open readers switch to the row's version as soon as the volume learns of it. Compared with
    // what they read, not with `seenVersions_`: attributes may have reported the new version first.
    if (auto open = openVersions_.find(inode);
        open != openVersions_.end() &&
        (row == versions.end() || row->second != open->second->versionId)) {
      openVersions_.erase(open);
    }
    if (row == versions.end()) {
      changes.removedInodes.push_back(inode);
      seenVersions_.erase(inode);
      continue;
    }
    if (!row->second) continue;  // a folder, or a file never uploaded
    auto [seen, inserted] = seenVersions_.try_emplace(inode, *row->second);
    if (!inserted && seen->second != *row->second) {
      changes.contentChangedInodes.push_back(inode);
      seen->second = *row->second;
    }
  }
}

void DriveFileSystemCore::collectDirectoryChanges(RemoteChanges& changes,
                                                  const std::vector<std::uint64_t>* only) {
  // Entries may be erased on the way: walk a copy of the inodes.
  std::vector<std::uint64_t> directories;
  if (only) {
    for (std::uint64_t inode : *only) {
      if (trackedDirectories_.contains(inode)) directories.push_back(inode);
    }
  } else {
    directories.reserve(trackedDirectories_.size());
    for (const auto& [inode, tracked] : trackedDirectories_) directories.push_back(inode);
  }
  for (std::uint64_t directory : directories) {
    const auto inode = static_cast<std::int64_t>(directory);
    std::optional<std::uint64_t> fingerprint;
    try {
      fingerprint = CoreQueries::directoryFingerprint(*database_, inode);
    } catch (const DatabaseError& error) {
      logger_.error(std::string("tracked directory not read: ") + error.what());
      continue;
    }
    if (!fingerprint) {
      trackedDirectories_.erase(directory);
      continue;
    }
    TrackedDirectory& tracked = trackedDirectories_.at(directory);
    if (tracked.fingerprint == *fingerprint) continue;
    tracked.fingerprint = *fingerprint;
    touchedDirectories_[directory] = clock_->now();
    try {
      // A folder below a name the volume never lists cannot be reached in it, and its path
      // would name another folder ("a/b" is two names).
      auto components = database_->pathComponents(inode);
      if (components && std::ranges::all_of(*components, [](const std::string& name) {
            return NamePolicy::isValid(name);
          })) {
        changes.changedDirectoryPaths.push_back(joinedPath(*components));
      }
    } catch (const DatabaseError& error) {
      logger_.error(std::string("path of a changed directory not read: ") + error.what());
    }
  }
}

}  // namespace varnel
