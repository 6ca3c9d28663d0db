#include "Varnel/filesystem/drive_file_system_core.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/filesystem/core_queries.h"
#include "Varnel/filesystem/name_policy.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/file_system_sync.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/os/with_deadline.h"
#include "Varnel/store/upload_status.h"

namespace varnel {
namespace {

constexpr std::uint32_t kDirectoryMode = S_IFDIR | 0755;
constexpr std::uint32_t kFileMode = S_IFREG | 0644;
constexpr std::uint64_t kBlockSize = 4096;

// Materializations hold a worker for a whole copy and server calls for their deadline; a few of
// each may run side by side.
constexpr std::size_t kWorkerThreads = 8;

std::uint64_t allocatedFor(std::uint64_t size) {
  return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
}

std::chrono::nanoseconds secondsToDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

bool DriveFileSystemCore::Resolved::isDirectory() const {
  if (const LocalItem* item = local()) return item->kind == ItemAttributes::Kind::directory;
  return node()->isFolder();
}

namespace {

void requirePositive(std::chrono::nanoseconds value, const char* name) {
  if (value <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument(std::string(name) + " must be positive");
  }
}

// Seconds that become durations and dates: finite, not negative, and far below the century
// beyond which nanosecond dates overflow.
void requireSeconds(double value, const char* name) {
  constexpr double kLargest = 100.0 * 365 * 24 * 3600;
  if (!std::isfinite(value) || value < 0 || value > kLargest) {
    throw std::invalid_argument(std::string(name) + " must be between 0 and 100 years");
  }
}

}  // namespace

DriveFileSystemCore::Configuration DriveFileSystemCore::validated(Configuration configuration) {
  requirePositive(configuration.readTimeout, "readTimeout");
  requirePositive(configuration.namespaceTimeout, "namespaceTimeout");
  requirePositive(configuration.materializeChunkTimeout, "materializeChunkTimeout");
  requireSeconds(configuration.uploadDebounce, "uploadDebounce");
  requireSeconds(configuration.storageRefreshInterval, "storageRefreshInterval");
  if (configuration.enumerationPageSize < 1) {
    throw std::invalid_argument("enumerationPageSize must be at least 1");
  }
  if (configuration.trackedDirectoryLimit < 2) {
    throw std::invalid_argument("trackedDirectoryLimit must be at least 2");
  }
  return configuration;
}

DriveFileSystemCore::DriveFileSystemCore(std::shared_ptr<DriveDatabase> database,
                                         std::shared_ptr<APIClient> api,
                                         std::shared_ptr<RangeFetcher> fetcher,
                                         std::shared_ptr<KeyRing> keyRing,
                                         std::filesystem::path stagingDirectory, FileOwner owner,
                                         Configuration configuration, Notify notify,
                                         std::shared_ptr<const Clock> clock, Logger logger)
    : database_(std::move(database)),
      api_(std::move(api)),
      fetcher_(std::move(fetcher)),
      keyRing_(std::move(keyRing)),
      stagingDirectory_(std::move(stagingDirectory)),
      owner_(owner),
      configuration_(validated(configuration)),
      notify_(std::move(notify)),
      clock_(std::move(clock)),
      logger_(std::move(logger)),
      activatedAt_(clock_ ? clock_->now() : Date{}),
      statistics_(VolumeStatistics::placeholder()),
      pool_(kWorkerThreads) {
  if (!database_) throw std::invalid_argument("the core needs a database");
  if (!clock_) throw std::invalid_argument("the core needs a clock");
}

DriveFileSystemCore::~DriveFileSystemCore() {
  Lock lock(mutex_);
  postScheduledUploadsPending(lock);
}

// ---- Lifecycle ----

void DriveFileSystemCore::activate() {
  Lock lock(mutex_);
  prepareStagingDirectory();
  std::error_code ignored;
  for (std::filesystem::directory_iterator entry(stagingDirectory_, ignored), end;
       !ignored && entry != end; entry.increment(ignored)) {
    if (entry->path().filename().string().starts_with("local-")) {
      std::error_code removeError;
      std::filesystem::remove(entry->path(), removeError);
    }
  }
  std::vector<UploadRecord> writing;
  try {
    writing =
        database_->writer().read([](Transaction& tx) { return CoreQueries::writingUploads(tx); });
  } catch (const std::exception& error) {
    logger_.error(std::string("activation could not read the uploads being written: ") +
                  error.what());
  }
  for (const UploadRecord& upload : writing) {
    commit(lock, static_cast<std::uint64_t>(upload.nodeInode));
  }
  Date now = clock_->now();
  LocalItem marker{nextLocalInode_++,
                   rootInode,
                   indexingMarkerName,
                   ItemAttributes::Kind::file,
                   std::nullopt,
                   now,
                   now};
  localItems_.emplace(marker.inode, marker);
}

void DriveFileSystemCore::prepareStagingDirectory() const {
  try {
    // Owner-only: the staging files are plaintext copies of the user's files, and whoever can
    // write into the folder can replace the content the volume serves and uploads.
    makeDirectoryPrivate(stagingDirectory_);
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() != std::errc::operation_not_permitted) {
      logger_.error(std::string("staging folder not made: ") + error.what());
      return;
    }
    const std::string refusal = std::string("staging folder refused: ") + error.what();
    logger_.error(refusal);
    throwPosixError(EPERM, refusal);
  }
}

void DriveFileSystemCore::deactivate() {
  Lock lock(mutex_);
  std::set<std::uint64_t> pending = dirty_;
  for (std::uint64_t inode : pending) commit(lock, inode);
  for (auto& [inode, file] : handles_) {
    try {
      file->sync();
    } catch (const std::system_error&) {
      // A descriptor that cannot be flushed is closed all the same.
    }
  }
  syncDatabase();
  for (auto& [inode, file] : handles_) file->close();
  handles_.clear();
  openVersions_.clear();
  openModes_.clear();
  for (const auto& [inode, item] : localItems_) {
    if (item.stagingName) removeStagingFile(*item.stagingName);
    // Local inodes are never handed out again: their attributes could never be reached.
    dropXattrs(inode);
  }
  localItems_.clear();
  postScheduledUploadsPending(lock);
}

void DriveFileSystemCore::flushAll() {
  // A file closed without a sync has no handle left to sync, so the staging folder's whole file
  // system is synced; that reaches the open files and the names of new staging files too. Neither
  // sync reads the actor's state.
  try {
    syncFileSystemHolding(stagingDirectory_);
  } catch (const std::system_error& error) {
    logger_.error(std::string("the staging files could not be synced: ") + error.what());
  }
  syncDatabase();
}

void DriveFileSystemCore::syncDatabase() {
  try {
    database_->writer().sync();
  } catch (const std::exception& error) {
    logger_.error(std::string("the database's log could not be synced: ") + error.what());
  }
}

// ---- Statistics ----

VolumeStatistics DriveFileSystemCore::volumeStatistics() const {
  MutexLock lock(statisticsMutex_);
  return statistics_;
}

void DriveFileSystemCore::refreshStatistics(bool force, std::stop_token stop) {
  {
    Lock lock(mutex_);
    Instant now = clock_->monotonicNow();
    if (!force && lastStorageRefresh_ &&
        now - *lastStorageRefresh_ < secondsToDuration(configuration_.storageRefreshInterval)) {
      return;
    }
    lastStorageRefresh_ = now;
  }
  if (!api_) return;
  try {
    StorageUsage usage = withDeadline(
        pool_, *clock_, configuration_.namespaceTimeout, std::move(stop),
        [api = api_](std::stop_token operationStop) {
          return api->fetchStorageUsage(std::move(operationStop));
        },
        [] { return RangeFetcherError::timedOut(); });
    MutexLock lock(statisticsMutex_);
    statistics_ = VolumeStatistics::clamped(usage.used, usage.limit);
  } catch (const std::exception& error) {
    logger_.info(std::string("storage usage not refreshed: ") + error.what());
  }
}

// ---- Attributes, lookup and listing ----

ItemAttributes DriveFileSystemCore::rootAttributes() { return attributes(rootInode); }

ItemAttributes DriveFileSystemCore::attributes(std::uint64_t inode) {
  Lock lock(mutex_);
  if (inode >= firstLocalInode) return makeAttributes(resolve(inode));
  // The row, its newest upload and its parent in one read.
  NodeFacts facts = database_->writer().read([&](Transaction& tx) {
    mutex_.assertHeld();  // run by read() on this thread, under the lock
    Resolved row = resolve(tx, inode);
    return nodeFacts(tx, std::move(std::get<NodeRecord>(row.item)), std::nullopt);
  });
  return nodeAttributes(facts);
}

ItemAttributes DriveFileSystemCore::lookup(const std::string& name, std::uint64_t directory) {
  Lock lock(mutex_);
  // A row whose name the volume could not serve is never listed, so it is never found either.
  if (directory >= firstLocalInode) {
    std::optional<Resolved> found = child(name, resolveDirectory(directory));
    if (!found || (found->node() && !NamePolicy::isValid(found->node()->name))) {
      throwPosixError(ENOENT, "no item named " + name);
    }
    return makeAttributes(*found);
  }
  // The directory, the child (with the columns its attributes need) and the child's newest upload
  // in one read; the child's parent is the directory.
  using Found = std::variant<std::monostate, LocalItem, NodeFacts>;
  Found found = database_->writer().read([&](Transaction& tx) -> Found {
    mutex_.assertHeld();  // run by read() on this thread, under the lock
    std::optional<CoreQueries::Identity> folder =
        CoreQueries::identity(tx, static_cast<std::int64_t>(directory));
    if (!folder) throwPosixError(ENOENT, "no item with inode " + std::to_string(directory));
    if (folder->type != DriveNodeType::folder) {
      throwPosixError(ENOTDIR, "inode " + std::to_string(directory) + " is no directory");
    }
    std::optional<std::string> key = nameKey(name);
    if (!key) return {};
    if (std::optional<LocalItem> local = localChild(*key, directory)) return *local;
    if (!folder->id) return {};
    std::optional<NodeRecord> row = CoreQueries::listedChild(tx, *folder->id, *key);
    if (!row || !NamePolicy::isValid(row->name)) return {};
    return nodeFacts(tx, std::move(*row), directory);
  });
  if (const LocalItem* local = std::get_if<LocalItem>(&found)) return localAttributes(*local);
  if (const NodeFacts* facts = std::get_if<NodeFacts>(&found)) return nodeAttributes(*facts);
  throwPosixError(ENOENT, "no item named " + name);
}

DirectoryPage DriveFileSystemCore::enumerate(std::uint64_t directory, std::uint64_t cookie,
                                             bool withAttributes) {
  Lock lock(mutex_);
  Resolved resolved = resolveDirectory(directory);
  const std::uint64_t start = std::max<std::uint64_t>(cookie, 2);
  const auto limit = static_cast<std::size_t>(configuration_.enumerationPageSize);
  DirectoryPage page;
  // Room for a usual page and its dot entries at once; a page size far above any usual one grows.
  page.entries.reserve(std::min<std::size_t>(limit, 4096) + 2);
  if (!withAttributes) addDotEntries(page, resolved, directory, cookie);
  const NodeRecord* node = resolved.node();
  if (node && node->inode && cookie < firstLocalInode) {
    if (cookie == 0) trackDirectory(directory);
    const bool complete = addListedChildren(page, *node->inode, directory, start, withAttributes);
    if (!complete || page.entries.size() >= limit) {
      page.verifier = generation_;
      return page;
    }
  }
  std::vector<LocalItem> locals = localChildren(directory);
  std::erase_if(locals, [&](const LocalItem& item) { return item.inode <= start; });
  std::sort(locals.begin(), locals.end(),
            [](const LocalItem& a, const LocalItem& b) { return a.inode < b.inode; });
  std::size_t room = limit > page.entries.size() ? limit - page.entries.size() : 0;
  if (locals.size() > room) locals.resize(room);
  for (const LocalItem& item : locals) addEntry(page, makeAttributes({item}), withAttributes);
  page.verifier = generation_;
  return page;
}

void DriveFileSystemCore::addDotEntries(DirectoryPage& page, const Resolved& directory,
                                        std::uint64_t inode, std::uint64_t cookie) {
  if (cookie >= 2) return;
  if (cookie == 0) {
    page.entries.push_back({".", ItemAttributes::Kind::directory, inode, 1, std::nullopt});
  }
  std::uint64_t parent = parentInode(directory);
  if (parent == rootParentInode) parent = inode;
  page.entries.push_back({"..", ItemAttributes::Kind::directory, parent, 2, std::nullopt});
}

void DriveFileSystemCore::addEntry(DirectoryPage& page, ItemAttributes attributes,
                                   bool withAttributes) {
  DirectoryEntry entry{attributes.name, attributes.kind, attributes.inode, attributes.inode,
                       std::nullopt};
  if (withAttributes) entry.attributes = std::move(attributes);
  page.entries.push_back(std::move(entry));
}

bool DriveFileSystemCore::addListedChildren(DirectoryPage& page, std::int64_t folder,
                                            std::uint64_t directory, std::uint64_t start,
                                            bool withAttributes) {
  const std::int64_t limit = configuration_.enumerationPageSize;
  const NameKeys localKeys = localNameKeys(directory);
  return database_->writer().read([&](Transaction& tx) {
    mutex_.assertHeld();  // run by read() on this thread, under the lock
    std::optional<std::string> parentId = database_->serverId(tx, folder);
    if (!parentId) return true;
    const std::size_t before = page.entries.size();
    while (true) {
      const std::size_t batch = page.entries.size();
      const auto after = static_cast<std::int64_t>(start);
      std::int64_t last = after;
      std::int64_t read = CoreQueries::visitChildrenPage(
          tx, *parentId, start, limit, [&](const CoreQueries::ListedChild& row) {
            mutex_.assertHeld();  // run by the visit on this thread, under the lock
            last = row.inode;
            if (!isListed(row, directory, localKeys)) return;
            // An entry without attributes reports no version: the adapter holds nothing of it
            // that a later change could make stale, and it is never reclaimed.
            if (withAttributes) noteReportedVersion(row);
            addEntry(page, rowAttributes(row, directory), withAttributes);
          });
      applyStagedCopies(tx, page, batch, after, last);
      if (read < limit) return true;
      if (page.entries.size() > before) return false;
      start = static_cast<std::uint64_t>(last);
    }
  });
}

void DriveFileSystemCore::applyStagedCopies(Transaction& tx, DirectoryPage& page, std::size_t first,
                                            std::int64_t after, std::int64_t last) {
  if (first == page.entries.size()) return;
  const std::vector<std::pair<std::int64_t, std::string>> uploads =
      CoreQueries::newestUploads(tx, after, last);
  auto upload = uploads.begin();
  for (std::size_t i = first; i < page.entries.size(); ++i) {
    DirectoryEntry& entry = page.entries[i];
    if (entry.kind != ItemAttributes::Kind::file) continue;
    const auto inode = static_cast<std::int64_t>(entry.inode);
    while (upload != uploads.end() && upload->first < inode) ++upload;
    std::optional<std::string_view> newest;
    if (upload != uploads.end() && upload->first == inode) newest = upload->second;
    applyStagedCopy(entry.inode, entry.attributes ? &*entry.attributes : nullptr, newest);
  }
}

bool DriveFileSystemCore::isListed(const CoreQueries::ListedChild& row, std::uint64_t directory,
                                   const NameKeys& localKeys) const {
  const char* reason = nullptr;
  if (!NamePolicy::isValid(row.name)) {
    reason = "its name cannot be a file name";
  } else if (!localKeys.empty() && localKeys.contains(row.nameKey)) {
    reason = "a local item of the same name hides it";
  } else {
    return true;
  }
  logger_.info("item " + std::to_string(row.inode) + " left out of the listing of folder " +
               std::to_string(directory) + ": " + reason);
  return false;
}

DriveFileSystemCore::NameKeys DriveFileSystemCore::localNameKeys(std::uint64_t directory) const {
  NameKeys keys;
  for (const auto& [inode, item] : localItems_) {
    if (item.parent != directory) continue;
    if (std::optional<std::string> key = nameKey(item.name)) keys.insert(std::move(*key));
  }
  return keys;
}

// ---- Resolution ----

DriveFileSystemCore::Resolved DriveFileSystemCore::resolve(std::uint64_t inode) {
  if (inode >= firstLocalInode) return localItem(inode);
  return database_->writer().read([&](Transaction& tx) {
    mutex_.assertHeld();  // run by read() on this thread, under the lock
    return resolve(tx, inode);
  });
}

DriveFileSystemCore::Resolved DriveFileSystemCore::resolve(Transaction& tx, std::uint64_t inode) {
  if (inode >= firstLocalInode) return localItem(inode);
  std::optional<NodeRecord> row = database_->node(tx, static_cast<std::int64_t>(inode));
  if (!row) throwPosixError(ENOENT, "no item with inode " + std::to_string(inode));
  return {std::move(*row)};
}

DriveFileSystemCore::Resolved DriveFileSystemCore::localItem(std::uint64_t inode) const {
  auto item = localItems_.find(inode);
  if (item == localItems_.end()) {
    throwPosixError(ENOENT, "no local item with inode " + std::to_string(inode));
  }
  return {item->second};
}

DriveFileSystemCore::Resolved DriveFileSystemCore::resolveDirectory(std::uint64_t inode) {
  return directoryOnly(resolve(inode), inode);
}

DriveFileSystemCore::Resolved DriveFileSystemCore::resolveDirectory(Transaction& tx,
                                                                    std::uint64_t inode) {
  return directoryOnly(resolve(tx, inode), inode);
}

DriveFileSystemCore::Resolved DriveFileSystemCore::directoryOnly(Resolved resolved,
                                                                 std::uint64_t inode) {
  if (!resolved.isDirectory()) {
    throwPosixError(ENOTDIR, "inode " + std::to_string(inode) + " is no directory");
  }
  return resolved;
}

std::optional<DriveFileSystemCore::Resolved> DriveFileSystemCore::child(const std::string& name,
                                                                        const Resolved& directory,
                                                                        Transaction* transaction) {
  std::uint64_t inode = 0;
  if (const NodeRecord* node = directory.node()) {
    inode = static_cast<std::uint64_t>(node->inode.value_or(0));
  } else {
    inode = directory.local()->inode;
  }
  std::optional<std::string> key = nameKey(name);
  if (key) {
    if (std::optional<LocalItem> local = localChild(*key, inode)) return Resolved{*local};
  }
  if (const NodeRecord* node = directory.node(); node && node->inode) {
    std::optional<NodeRecord> row = transaction != nullptr
                                        ? database_->child(*transaction, *node->inode, name)
                                        : database_->child(*node->inode, name);
    if (row) return Resolved{std::move(*row)};
  }
  return std::nullopt;
}

std::optional<DriveFileSystemCore::LocalItem> DriveFileSystemCore::localChild(
    const std::string& key, std::uint64_t directory) const {
  for (const auto& [itemInode, item] : localItems_) {
    if (item.parent == directory && nameKey(item.name) == key) return item;
  }
  return std::nullopt;
}

std::optional<std::string> DriveFileSystemCore::nameKey(const std::string& name) {
  try {
    return NodeRecord::makeNameKey(name);
  } catch (const std::exception&) {
    // A name that is no UTF-8 has no key: it equals no stored name.
    return std::nullopt;
  }
}

std::vector<DriveFileSystemCore::LocalItem> DriveFileSystemCore::localChildren(
    std::uint64_t directory) const {
  std::vector<LocalItem> children;
  for (const auto& [inode, item] : localItems_) {
    if (item.parent == directory) children.push_back(item);
  }
  return children;
}

std::uint64_t DriveFileSystemCore::parentInode(const Resolved& item) {
  if (const LocalItem* local = item.local()) return local->parent;
  const NodeRecord& node = *item.node();
  if (node.isRoot()) return rootParentInode;
  if (!node.parentId) return rootInode;
  return database_->writer().read([&](Transaction& tx) { return nodeParent(tx, node); });
}

std::uint64_t DriveFileSystemCore::nodeParent(Transaction& tx, const NodeRecord& node) {
  if (node.isRoot()) return rootParentInode;
  if (!node.parentId) return rootInode;
  std::optional<std::int64_t> parent = CoreQueries::inodeForServerId(tx, *node.parentId);
  return parent ? static_cast<std::uint64_t>(*parent) : rootInode;
}

// ---- Attributes ----

ItemAttributes DriveFileSystemCore::makeAttributes(const Resolved& item) {
  if (const LocalItem* local = item.local()) return localAttributes(*local);
  // Its newest upload and its parent in one read.
  return nodeAttributes(
      database_->writer().read([&](Transaction& tx) { return nodeFacts(tx, *item.node(), {}); }));
}

DriveFileSystemCore::NodeFacts DriveFileSystemCore::nodeFacts(Transaction& tx, NodeRecord node,
                                                              std::optional<std::uint64_t> parent) {
  NodeFacts facts;
  if (!node.isFolder() && node.inode) facts.newestUpload = newestStagingName(tx, *node.inode);
  facts.parent = parent ? *parent : nodeParent(tx, node);
  facts.node = std::move(node);
  return facts;
}

ItemAttributes DriveFileSystemCore::nodeAttributes(const NodeFacts& facts) {
  const CoreQueries::ListedChild row = CoreQueries::ListedChild::of(facts.node);
  noteReportedVersion(row);
  ItemAttributes attributes = rowAttributes(row, facts.parent);
  if (!facts.node.isFolder() && facts.node.inode) {
    std::optional<std::string_view> newest;
    if (facts.newestUpload) newest = *facts.newestUpload;
    applyStagedCopy(attributes.inode, &attributes, newest);
  }
  return attributes;
}

void DriveFileSystemCore::applyStagedCopy(std::uint64_t inode, ItemAttributes* attributes,
                                          const std::optional<std::string_view>& newestUpload) {
  if (!newestUpload) {
    dropStaleHandle(inode);
    return;
  }
  if (attributes == nullptr) return;
  if (std::optional<std::pair<std::uint64_t, Date>> staged =
          stagedFileInfo(stagingDirectory_ / *newestUpload)) {
    attributes->size = staged->first;
    attributes->allocatedSize = allocatedFor(staged->first);
    setTimes(*attributes, staged->second);
  }
}

ItemAttributes DriveFileSystemCore::rowAttributes(const CoreQueries::ListedChild& node,
                                                  std::uint64_t parent) {
  ItemAttributes attributes = baseAttributes(node.isFolder() ? ItemAttributes::Kind::directory
                                                             : ItemAttributes::Kind::file);
  attributes.inode = static_cast<std::uint64_t>(node.inode);
  attributes.parentInode = parent;
  if (node.inode == NodeRecord::rootInode) {
    attributes.parentInode = rootParentInode;
    attributes.birthTime = activatedAt_;
    setTimes(attributes, laterTouch(rootInode, activatedAt_));
    return attributes;
  }
  attributes.name = node.name;
  attributes.birthTime = node.createdAt;
  if (node.isFolder()) {
    setTimes(attributes, laterTouch(attributes.inode, node.updatedAt));
    return attributes;
  }
  attributes.size = static_cast<std::uint64_t>(std::max<std::int64_t>(node.size, 0));
  setTimes(attributes, node.updatedAt);
  return attributes;
}

void DriveFileSystemCore::noteReportedVersion(const CoreQueries::ListedChild& node) {
  if (node.isFolder() || !node.versionId || node.inode <= 0) return;
  // Assigned only when it differs: listing a folder again allocates nothing here.
  std::string& seen = seenVersions_[static_cast<std::uint64_t>(node.inode)];
  if (seen != *node.versionId) seen = *node.versionId;
}

ItemAttributes DriveFileSystemCore::localAttributes(const LocalItem& item) {
  ItemAttributes attributes = baseAttributes(item.kind);
  attributes.inode = item.inode;
  attributes.parentInode = item.parent;
  attributes.name = item.name;
  attributes.birthTime = item.birthTime;
  Date modified = item.modifyTime;
  if (item.stagingName) {
    if (auto staged = stagedFileInfo(stagingDirectory_ / *item.stagingName)) {
      attributes.size = staged->first;
      attributes.allocatedSize = allocatedFor(staged->first);
      modified = staged->second;
    }
  }
  setTimes(attributes, laterTouch(item.inode, modified));
  return attributes;
}

ItemAttributes DriveFileSystemCore::baseAttributes(ItemAttributes::Kind kind) const {
  ItemAttributes attributes;
  attributes.kind = kind;
  bool directory = kind == ItemAttributes::Kind::directory;
  attributes.mode = directory ? kDirectoryMode : kFileMode;
  attributes.linkCount = directory ? 2 : 1;
  attributes.uid = owner_.uid;
  attributes.gid = owner_.gid;
  return attributes;
}

void DriveFileSystemCore::setTimes(ItemAttributes& attributes, Date time) {
  attributes.modifyTime = time;
  attributes.changeTime = time;
  attributes.accessTime = time;
}

Date DriveFileSystemCore::laterTouch(std::uint64_t inode, Date other) const {
  auto touched = touchedDirectories_.find(inode);
  if (touched == touchedDirectories_.end()) return other;
  return touched->second >= other ? touched->second : other;
}

std::optional<std::pair<std::uint64_t, Date>> DriveFileSystemCore::stagedFileInfo(
    const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  std::uint64_t size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  std::optional<Date> modified = dateFromUnixTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  return std::pair{size, modified.value_or(Date{})};
}

// ---- Local items ----

void DriveFileSystemCore::forgetLocal(std::uint64_t inode) {
  for (const LocalItem& item : localChildren(inode)) forgetLocal(item.inode);
  auto found = localItems_.find(inode);
  if (found == localItems_.end()) return;
  LocalItem item = std::move(found->second);
  localItems_.erase(found);
  dropHandle(inode);
  if (item.stagingName) removeStagingFile(*item.stagingName);
  dropXattrs(inode);
  dirty_.erase(inode);
}

void DriveFileSystemCore::removeStagingFile(const std::string& name) const {
  std::error_code ignored;
  std::filesystem::remove(stagingDirectory_ / name, ignored);
}

void DriveFileSystemCore::dropHandle(std::uint64_t inode) {
  openVersions_.erase(inode);
  dropStaleHandle(inode);
}

void DriveFileSystemCore::storeHandle(std::uint64_t inode, std::shared_ptr<StagingFile> file) {
  dropHandle(inode);
  handles_.emplace(inode, std::move(file));
}

void DriveFileSystemCore::dropStaleHandle(std::uint64_t inode) {
  auto found = handles_.find(inode);
  if (found == handles_.end()) return;
  found->second->close();
  handles_.erase(found);
}

// ---- Directory tracking ----

void DriveFileSystemCore::touchDirectory(std::uint64_t directory) {
  touchedDirectories_[directory] = clock_->now();
  ++generation_;
  if (trackedDirectories_.contains(directory)) trackDirectory(directory);
}

void DriveFileSystemCore::trackDirectory(std::uint64_t directory) {
  if (directory >= firstLocalInode) return;
  std::optional<std::uint64_t> fingerprint;
  try {
    fingerprint =
        CoreQueries::directoryFingerprint(*database_, static_cast<std::int64_t>(directory));
  } catch (const std::exception& error) {
    logger_.debug(std::string("directory not tracked: ") + error.what());
    return;
  }
  if (!fingerprint) return;
  trackedDirectories_[directory] = TrackedDirectory{*fingerprint, clock_->now()};
  const auto limit = static_cast<std::size_t>(configuration_.trackedDirectoryLimit);
  if (trackedDirectories_.size() <= limit) return;
  // Drops the least recently used tenth and more, never the directory just registered.
  std::size_t excess = trackedDirectories_.size() - limit * 9 / 10;
  std::vector<std::pair<Date, std::uint64_t>> byUse;
  for (const auto& [inode, tracked] : trackedDirectories_) {
    if (inode != directory) byUse.emplace_back(tracked.lastUse, inode);
  }
  std::sort(byUse.begin(), byUse.end());
  excess = std::min(excess, byUse.size());
  for (std::size_t i = 0; i < excess; ++i) trackedDirectories_.erase(byUse[i].second);
}

// ---- Commit ----

void DriveFileSystemCore::commit(Lock& lock, std::uint64_t inode) {
  bool wasDirty = dirty_.erase(inode) > 0;
  if (inode >= firstLocalInode) return;
  const auto nodeInode = static_cast<std::int64_t>(inode);
  bool committed = false;
  try {
    // The upload row and the node row change together, in one write that does not wait for the
    // disk: a commit survives a killed process, as the staging file's content does, and a caller
    // that wants more syncs the file (`syncFile`), which syncs the database too.
    committed = database_->writer().write(
        [&](Transaction& tx) {
          std::optional<UploadRecord> upload = database_->uploadForNode(tx, nodeInode);
          if (!upload || !upload->id) return false;
          if (!wasDirty && upload->status != UploadStatus::writing) return false;
          std::optional<std::pair<std::uint64_t, Date>> staged =
              stagedFileInfo(stagingDirectory_ / upload->stagingName);
          if (!staged) {
            // Committing would record an empty file and upload it over the server's content; the
            // row stays as it is, and a later commit finds the file again.
            logger_.error("commit of inode " + std::to_string(inode) + " stopped: staging file " +
                          upload->stagingName + " cannot be read");
            return false;
          }
          const auto size = static_cast<std::int64_t>(staged->first);
          const Date now = clock_->now();
          const Date due = now + secondsToDuration(configuration_.uploadDebounce);
          modifyUploadRecord(
              tx, *upload->id,
              [&](UploadRecord& row) {
                row.status = UploadStatus::pending;
                row.dirty = true;
                row.size = size;
                row.attempts = 0;
                row.lastError.reset();
                row.nextAttemptAt = due;
              },
              *clock_);
          // A row that has vanished meanwhile is no failure: the upload goes on without it.
          CoreQueries::updateNode(*database_, tx, nodeInode, [&](NodeRecord& row) {
            row.size = size;
            row.updatedAt = now;
          });
          return true;
        },
        Database::Durability::processCrash);
  } catch (const std::exception& error) {
    // Nothing of the commit was written; a row still `writing` is committed at the next
    // activation.
    logger_.error("commit of inode " + std::to_string(inode) + " failed: " + error.what());
  }
  if (committed) announceUploadsPending(lock);
}

void DriveFileSystemCore::announceUploadsPending(Lock& lock) {
  if (scheduledUploadsPendingPost_) return;  // a post is coming, after this commit
  const Instant now = clock_->monotonicNow();
  const auto spacing = secondsToDuration(configuration_.uploadDebounce) / 2;
  if (lastUploadsPendingPost_ && now - *lastUploadsPendingPost_ < spacing) {
    if (!timer_) timer_.emplace(*clock_);
    scheduledUploadsPendingPost_ =
        timer_->schedule(*lastUploadsPendingPost_ + spacing, [this] { postLaterUploadsPending(); });
    return;
  }
  lastUploadsPendingPost_ = now;
  post(lock, DarwinNotification::uploadsPending);
}

void DriveFileSystemCore::postLaterUploadsPending() {
  Lock lock(mutex_);
  if (!scheduledUploadsPendingPost_) return;
  scheduledUploadsPendingPost_.reset();
  lastUploadsPendingPost_ = clock_->monotonicNow();
  post(lock, DarwinNotification::uploadsPending);
}

void DriveFileSystemCore::postScheduledUploadsPending(Lock& lock) {
  // A post that the timer has begun already is the timer's to make.
  if (!scheduledUploadsPendingPost_ || !timer_->cancel(*scheduledUploadsPendingPost_)) return;
  scheduledUploadsPendingPost_.reset();
  lastUploadsPendingPost_ = clock_->monotonicNow();
  post(lock, DarwinNotification::uploadsPending);
}

void DriveFileSystemCore::post(Lock& lock, DarwinNotification notification) {
  if (!notify_) return;
  MutexUnlock unlocked(lock, mutex_);
  try {
    notify_(notification);
  } catch (const std::exception& error) {
    // The uploader also looks for due rows on its own; a lost signal only delays it.
    logger_.error(std::string("notification not posted: ") + error.what());
  }
}

std::optional<std::string> DriveFileSystemCore::pendingStagingName(const NodeRecord& node) {
  if (!node.inode) return std::nullopt;
  return stagedName(static_cast<std::uint64_t>(*node.inode),
                    database_->writer().read(
                        [&](Transaction& tx) { return newestStagingName(tx, *node.inode); }));
}

std::optional<std::string> DriveFileSystemCore::newestStagingName(Transaction& tx,
                                                                  std::int64_t inode) {
  return CoreQueries::newestStagingName(tx, inode);
}

std::optional<std::string> DriveFileSystemCore::stagedName(
    std::uint64_t inode, const std::optional<std::string>& newestUpload) {
  if (!newestUpload) {
    // The uploader deletes a row together with its staging file: a cached handle is stale.
    dropStaleHandle(inode);
    return std::nullopt;
  }
  if (!stagedFileInfo(stagingDirectory_ / *newestUpload)) return std::nullopt;
  return newestUpload;
}

}  // namespace varnel
