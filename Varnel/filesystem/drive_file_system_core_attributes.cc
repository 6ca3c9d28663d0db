// Size and time changes, and the extended attributes kept in memory.

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/platform/openssl/uuid.h"

namespace varnel {
namespace {

// Changes a file's size and modification time, and keeps extended attributes in a map in memory
// with a running total of their bytes. The public calls take the lock, pass the inode through
// currentInode and resolve it before they change anything. A size change goes into a staging file:
// one made by materialize for an item of the drive, one created on the spot for a local item.
// Extended attributes touch neither the database nor the staging files.
constexpr std::uint64_t kLargestFileSize = std::numeric_limits<std::int64_t>::max();

// A size ftruncate cannot be given is refused before anything is staged or created.
void checkSize(const AttributeChanges& changes) {
  // The largest size itself passes: 2^63 - 1 is accepted, 2^63 is the first refused.
  if (changes.size && *changes.size > kLargestFileSize) {
    throwPosixError(EFBIG, "size beyond the largest file");
  }
}

}  // namespace

ItemAttributes DriveFileSystemCore::setAttributes(std::uint64_t inode,
                                                  const AttributeChanges& changes,
                                                  std::stop_token stop) {
  Lock lock(mutex_);
  inode = currentInode(inode);
  Resolved item = resolve(inode);
  // A directory takes no change and raises no error; the caller gets its present attributes.
  if (!item.isDirectory()) {
    checkSize(changes);
    if (const NodeRecord* node = item.node()) {
      setNodeAttributes(lock, item, *node, changes, std::move(stop));
    } else {
      setLocalAttributes(*item.local(), changes);
    }
  }
  // Staging may have let other operations in: answer what the item is now.
  return makeAttributes(resolve(inode));
}

void DriveFileSystemCore::setNodeAttributes(Lock& lock, const Resolved& item,
                                            const NodeRecord& node, const AttributeChanges& changes,
                                            std::stop_token stop) {
  const auto inode = static_cast<std::uint64_t>(node.inode.value_or(0));
  // Setting the size the file already has stages nothing, so it causes no copy and no upload.
  if (changes.size && *changes.size != makeAttributes(item).size) {
    if (node.unreadable) throwPosixError(EACCES, "content of an unreadable item");
    // Cutting to zero needs none of the old bytes, so the remote content is not fetched; any other
    // size, such as 10 cut to 4, copies it first. The lock is released while a copy runs.
    std::shared_ptr<StagingFile> staging =
        materialize(lock, node, /*copyContent=*/*changes.size != 0, std::move(stop));
    // Tells a sync running without the lock that the content moved on, so that it does not record
    // this file as synced.
    noteContentChange(staging->path().filename().string());
    staging->truncate(*changes.size);
    // Commits at once unless the file is open for writing; then the commit waits for close.
    markDirty(lock, inode);
  }
  // Comes after the size, since truncating moves the file's modification time too. With no pending
  // staging file the time is dropped without an error.
  if (changes.modifyTime) {
    if (std::optional<std::string> stagingName = pendingStagingName(node)) {
      applyModifyTime(inode, *stagingName, *changes.modifyTime);
    }
  }
}

// Works on its own copy of the item and stores it last, so a failed open or truncate leaves the
// entry in localItems_ as it was.
void DriveFileSystemCore::setLocalAttributes(LocalItem item, const AttributeChanges& changes) {
  if (changes.size) {
    std::string stagingName = item.stagingName.value_or("local-" + randomUuidString());
    handle(item.inode, stagingName, /*create=*/true)->truncate(*changes.size);
    item.stagingName = std::move(stagingName);
  }
  if (changes.modifyTime) {
    item.modifyTime = *changes.modifyTime;
    if (item.stagingName) applyModifyTime(item.inode, *item.stagingName, *changes.modifyTime);
  }
  localItems_[item.inode] = std::move(item);
}

void DriveFileSystemCore::applyModifyTime(std::uint64_t inode, const std::string& stagingName,
                                          Date time) {
  // Outside the try: a staging file that cannot be opened still fails the call, while a time that
  // cannot be set is only logged.
  std::shared_ptr<StagingFile> staging = handle(inode, stagingName, /*create=*/false);
  try {
    staging->setTimes(time);
  } catch (const std::system_error& error) {
    logger_.debug(std::string("modification time not set: ") + error.what());
  }
}

// ---- Extended attributes ----

Bytes DriveFileSystemCore::xattr(const std::string& name, std::uint64_t inode) {
  Lock lock(mutex_);
  // The map is keyed by the current inode, so an older number must be translated before the
  // lookup.
  inode = currentInode(inode);
  resolve(inode);
  auto item = xattrs_.find(inode);
  if (item != xattrs_.end()) {
    auto value = item->second.find(name);
    if (value != item->second.end()) return value->second;
  }
  throwPosixError(ENODATA, "no such extended attribute");
}

void DriveFileSystemCore::setXattr(const std::string& name, const std::optional<Bytes>& value,
                                   std::uint64_t inode, XattrPolicy policy) {
  Lock lock(mutex_);
  inode = currentInode(inode);
  resolve(inode);
  auto item = xattrs_.find(inode);
  const Bytes* stored = nullptr;
  if (item != xattrs_.end()) {
    auto found = item->second.find(name);
    if (found != item->second.end()) stored = &found->second;
  }
  if (stored && policy == XattrPolicy::mustCreate) {
    throwPosixError(EEXIST, "extended attribute exists");
  }
  // Past this check a removal has a stored value, which the code below dereferences.
  if (!stored && (policy == XattrPolicy::mustReplace || policy == XattrPolicy::remove)) {
    throwPosixError(ENODATA, "no such extended attribute");
  }
  if (policy == XattrPolicy::remove) {
    // Subtracted before the erase, because `stored` points into the entry being erased.
    xattrBytes_ -= xattrEntryBytes(name, *stored);
    item->second.erase(name);
    if (item->second.empty()) xattrs_.erase(item);
    return;
  }
  // An empty value is still a value: it passes and counts the bytes of its name alone.
  if (!value) throwPosixError(EINVAL, "extended attribute without a value");
  if (value->size() > maximumXattrSize) throwPosixError(E2BIG, "extended attribute too large");
  // A replaced value gives its bytes back first: with 100 in use, an entry of 10 replaced by one
  // of 20 makes 110, not 120.
  const std::uint64_t freed = stored ? xattrEntryBytes(name, *stored) : 0;
  const std::uint64_t total = xattrBytes_ - freed + xattrEntryBytes(name, *value);
  if (total > configuration_.xattrTotalLimit) {
    throwPosixError(ENOSPC, "extended attributes of the volume full");
  }
  xattrs_[inode][name] = *value;
  xattrBytes_ = total;
}

std::vector<std::string> DriveFileSystemCore::xattrNames(std::uint64_t inode) {
  Lock lock(mutex_);
  inode = currentInode(inode);
  resolve(inode);
  std::vector<std::string> names;
  auto item = xattrs_.find(inode);
  if (item == xattrs_.end()) return names;
  // The map keeps its names in ascending byte order.
  for (const auto& [name, value] : item->second) names.push_back(name);
  return names;
}

std::uint64_t DriveFileSystemCore::xattrEntryBytes(const std::string& name, const Bytes& value) {
  return name.size() + value.size();
}

// Takes no lock and translates no inode: the caller holds the mutex and passes the number the map
// uses.
void DriveFileSystemCore::dropXattrs(std::uint64_t inode) {
  auto item = xattrs_.find(inode);
  if (item == xattrs_.end()) return;
  for (const auto& [name, value] : item->second) xattrBytes_ -= xattrEntryBytes(name, value);
  xattrs_.erase(item);
}

}  // namespace varnel
