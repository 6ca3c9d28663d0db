// What the kernel sees of the drive: items resolved from their inodes, looked up by name and
// listed page by page, and the attributes each is shown with.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Varnel/filesystem/core_queries.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/name_policy.h"
#include "Varnel/filesystem/posix_error.h"

namespace varnel {
namespace {

// Turns inodes and names into the attributes and directory pages the kernel is shown. Items come
// from two sources split by inode: database rows below firstLocalInode, and localItems_ from there
// on. The entry points attributes, lookup and enumerate take mutex_ and keep it while the helpers
// run, database reads included. A row becomes NodeFacts inside one read, and nodeAttributes then
// lays the size and times of its newest staged upload over the stored ones. Producing attributes
// also changes state: it records the reported version in seenVersions_ and may drop a stale
// handle.
constexpr std::uint32_t kDirectoryMode = S_IFDIR | 0755;
constexpr std::uint32_t kFileMode = S_IFREG | 0644;
constexpr std::uint64_t kBlockSize = 4096;

// Rounds up to whole blocks: 0 stays 0, 1 gives 4096, and 5000 gives 9095 / 4096 = 2 blocks, so
// 8192. The callers pass sizes taken from a signed st_size, so the addition cannot wrap.
std::uint64_t allocatedFor(std::uint64_t size) {
  return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
}

}  // namespace

bool DriveFileSystemCore::Resolved::isDirectory() const {
  if (const LocalItem* item = local()) return item->kind == ItemAttributes::Kind::directory;
  return node()->isFolder();
}

// ---- Attributes, lookup and listing ----

ItemAttributes DriveFileSystemCore::rootAttributes() { return attributes(rootInode); }

// The inode is translated by currentInode before the range check, because the range decides where
// the item is looked for. Local items need no transaction. For a row the facts are gathered inside
// the read, and the attributes are built only after it has ended.
ItemAttributes DriveFileSystemCore::attributes(std::uint64_t inode) {
  Lock lock(mutex_);
  inode = currentInode(inode);
  if (inode >= firstLocalInode) return makeAttributes(resolve(inode));
  // The row, its newest upload and its parent in one read.
  NodeFacts facts = database_->writer().read([&](Transaction& tx) {
    mutex_.assertHeld();  // run by read() on this thread, under the lock
    Resolved row = resolve(tx, inode);
    // The get cannot fail: inode is below firstLocalInode here, so resolve took its database
    // branch and returned a row.
    return nodeFacts(tx, std::move(std::get<NodeRecord>(row.item)), std::nullopt);
  });
  return nodeAttributes(facts);
}

// A local directory is searched in memory through child; any other directory is searched inside
// one read, so that folder, child and upload belong to the same state. Both ways a local item wins
// over a row of the same name, which matches isListed hiding that row from listings. A missing
// directory gives ENOENT and a file in its place ENOTDIR.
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
  // The result has three outcomes: a local item, the facts of a row, or monostate for not found.
  // Each plain return of {} ends in the ENOENT after the read.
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
    // A folder without a server id can still hold local items, so this test has to come after the
    // local search.
    if (!folder->id) return {};
    std::optional<NodeRecord> row = CoreQueries::listedChild(tx, *folder->id, *key);
    if (!row || !NamePolicy::isValid(row->name)) return {};
    // The directory is passed as the known parent, which spares nodeFacts a query for it.
    return nodeFacts(tx, std::move(*row), directory);
  });
  if (const LocalItem* local = std::get_if<LocalItem>(&found)) return localAttributes(*local);
  if (const NodeFacts* facts = std::get_if<NodeFacts>(&found)) return nodeAttributes(*facts);
  throwPosixError(ENOENT, "no item named " + name);
}

// Lists in ascending inode order: dot entries, then rows, then local items, whose inodes all lie
// above those of rows. The cookie of a child is its own inode, so a listing resumes after the last
// entry handed out even if items came or went in between. Both exits stamp the page with
// generation_.
DirectoryPage DriveFileSystemCore::enumerate(std::uint64_t directory, std::uint64_t cookie,
                                             bool withAttributes) {
  Lock lock(mutex_);
  Resolved resolved = resolveDirectory(directory);
  // Cookies 1 and 2 belong to the dot entries, so the children begin after 2 even when the caller
  // starts from 0 or 1.
  const std::uint64_t start = std::max<std::uint64_t>(cookie, 2);
  const auto limit = static_cast<std::size_t>(configuration_.enumerationPageSize);
  DirectoryPage page;
  // Room for a usual page and its dot entries at once; a page size far above any usual one grows.
  page.entries.reserve(std::min<std::size_t>(limit, 4096) + 2);
  if (!withAttributes) addDotEntries(page, resolved, directory, cookie);
  const NodeRecord* node = resolved.node();
  // A cookie in the local range means that the rows were already handed out, so only local items
  // are left.
  if (node && node->inode && cookie < firstLocalInode) {
    if (cookie == 0) trackDirectory(directory);
    const bool complete = addListedChildren(page, *node->inode, directory, start, withAttributes);
    // Local items may follow only once the rows are exhausted. Adding them earlier would put a
    // local inode in the last cookie, and the next call would then skip the remaining rows.
    if (!complete || page.entries.size() >= limit) {
      page.verifier = generation_;
      return page;
    }
  }
  std::vector<LocalItem> locals = localChildren(directory);
  // Drops the local items that earlier pages already returned. While the rows were being listed
  // the cookie is below the local range, so nothing is dropped then.
  std::erase_if(locals, [&](const LocalItem& item) { return item.inode <= start; });
  std::sort(locals.begin(), locals.end(),
            [](const LocalItem& a, const LocalItem& b) { return a.inode < b.inode; });
  // The dot entries are not counted against the limit when they are added, so the page may already
  // exceed it. With a limit of 1 and two dot entries, a bare subtraction would wrap to a huge
  // room; this gives 0, and the next call continues from cookie 2.
  std::size_t room = limit > page.entries.size() ? limit - page.entries.size() : 0;
  if (locals.size() > room) locals.resize(room);
  for (const LocalItem& item : locals) addEntry(page, makeAttributes({item}), withAttributes);
  page.verifier = generation_;
  return page;
}

// Cookie 0 yields both entries, cookie 1 only "..", and from 2 on neither.
void DriveFileSystemCore::addDotEntries(DirectoryPage& page, const Resolved& directory,
                                        std::uint64_t inode, std::uint64_t cookie) {
  if (cookie >= 2) return;
  if (cookie == 0) {
    page.entries.push_back({".", ItemAttributes::Kind::directory, inode, 1, std::nullopt});
  }
  std::uint64_t parent = parentInode(directory);
  // The root has no parent inside the volume, so its ".." points back to itself.
  if (parent == rootParentInode) parent = inode;
  page.entries.push_back({"..", ItemAttributes::Kind::directory, parent, 2, std::nullopt});
}

void DriveFileSystemCore::addEntry(DirectoryPage& page, ItemAttributes attributes,
                                   bool withAttributes) {
  // The entry copies the name and inode before the attributes are moved into it; the order
  // matters. The inode is passed twice, the second time as the cookie.
  DirectoryEntry entry{attributes.name, attributes.kind, attributes.inode, attributes.inode,
                       std::nullopt};
  if (withAttributes) entry.attributes = std::move(attributes);
  page.entries.push_back(std::move(entry));
}

// Returns true when the folder has no more rows and false when the page must go out first. It
// reads batches of up to limit rows in one transaction. Normally one batch is enough; another is
// read only if the whole batch was filtered out, because a page without children could pass for
// the end of the listing.
bool DriveFileSystemCore::addListedChildren(DirectoryPage& page, std::int64_t folder,
                                            std::uint64_t directory, std::uint64_t start,
                                            bool withAttributes) {
  const std::int64_t limit = configuration_.enumerationPageSize;
  // Collected once before the rows are visited, so that hiding a row costs a key search instead of
  // a walk through localItems_ for each row.
  const NameKeys localKeys = localNameKeys(directory);
  return database_->writer().read([&](Transaction& tx) {
    mutex_.assertHeld();  // run by read() on this thread, under the lock
    std::optional<std::string> parentId = database_->serverId(tx, folder);
    // A folder without a server id has no rows to list, and reporting it as complete lets
    // enumerate go on to its local items.
    if (!parentId) return true;
    const std::size_t before = page.entries.size();
    while (true) {
      const std::size_t batch = page.entries.size();
      const auto after = static_cast<std::int64_t>(start);
      std::int64_t last = after;
      std::int64_t read = CoreQueries::visitChildrenPage(
          tx, *parentId, start, limit, [&](const CoreQueries::ListedChild& row) {
            mutex_.assertHeld();  // run by the visit on this thread, under the lock
            // Advanced before the filter, so that rows left out still move the position on.
            // Otherwise a batch of hidden rows would be read again without end.
            last = row.inode;
            if (!isListed(row, directory, localKeys)) return;
            // An entry without attributes reports no version: the adapter holds nothing of it
            // that a later change could make stale, and it is never reclaimed.
            if (withAttributes) noteReportedVersion(row);
            addEntry(page, rowAttributes(row, directory), withAttributes);
          });
      applyStagedCopies(tx, page, batch, after, last);
      if (read < limit) return true;
      // For example, with a limit of 100 and 100 rows read: if 3 were listed the page is returned
      // with those 3, and if none was, the loop goes on after the last inode visited.
      if (page.entries.size() > before) return false;
      start = static_cast<std::uint64_t>(last);
    }
  });
}

// Covers the entries from index first on, which came from the rows between after and last, with a
// single query for their uploads instead of one per file. Earlier entries, such as the dot
// entries, are left alone.
void DriveFileSystemCore::applyStagedCopies(Transaction& tx, DirectoryPage& page, std::size_t first,
                                            std::int64_t after, std::int64_t last) {
  if (first == page.entries.size()) return;
  const std::vector<std::pair<std::int64_t, std::string>> uploads =
      CoreQueries::newestUploads(tx, after, last);
  // A merge of two sequences: the iterator only moves forward, so both entries and uploads must be
  // in ascending inode order. With uploads for 5 and 9 and files 4, 5 and 9, file 4 matches
  // nothing, then 5 and 9 each find theirs.
  auto upload = uploads.begin();
  for (std::size_t i = first; i < page.entries.size(); ++i) {
    DirectoryEntry& entry = page.entries[i];
    if (entry.kind != ItemAttributes::Kind::file) continue;
    const auto inode = static_cast<std::int64_t>(entry.inode);
    while (upload != uploads.end() && upload->first < inode) ++upload;
    std::optional<std::string_view> newest;
    if (upload != uploads.end() && upload->first == inode) newest = upload->second;
    // Called for files without an upload too, and for entries without attributes, because the call
    // also drops stale handles.
    applyStagedCopy(entry.inode, entry.attributes ? &*entry.attributes : nullptr, newest);
  }
}

// Decides whether a row may be shown, by the same two rules as lookup: the name must be valid, and
// no local item in the folder may have the same key. Each row left out is logged with its reason.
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

// A local name without a key is omitted, so it hides no row.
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

// Works inside the caller's transaction, so that what is decided on the row and what is then read
// or written see the same state. Local inodes do not touch the database at all.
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

// Finds a child by name, local items first. With a transaction the row is searched inside it:
// createPendingFile relies on that, so that its check for an existing name and its insertion are
// one write. Without one the database call stands on its own.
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

// Compares keys, not names, so two spellings with the same key count as one name. A local name
// without a key compares as an empty optional and never matches.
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

// Returns copies, so that forget can remove the items from localItems_ while it walks the result.
std::vector<DriveFileSystemCore::LocalItem> DriveFileSystemCore::localChildren(
    std::uint64_t directory) const {
  std::vector<LocalItem> children;
  for (const auto& [inode, item] : localItems_) {
    if (item.parent == directory) children.push_back(item);
  }
  return children;
}

// The root and rows without a parent id are answered before a read is opened; only a real parent
// id needs the database.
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
  // A parent that has no inode in the database is shown as the root, so the item still has a
  // parent that resolves.
  return parent ? static_cast<std::uint64_t>(*parent) : rootInode;
}

// ---- Attributes ----

ItemAttributes DriveFileSystemCore::makeAttributes(const Resolved& item) {
  if (const LocalItem* local = item.local()) return localAttributes(*local);
  // Its newest upload and its parent in one read.
  return nodeAttributes(
      database_->writer().read([&](Transaction& tx) { return nodeFacts(tx, *item.node(), {}); }));
}

// Takes the row by value and moves it into the facts last, since both queries before that still
// use it. Folders and rows without an inode get no upload query. An absent parent is looked up; a
// given one is trusted as it is.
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
  // The same condition as in nodeFacts. Without it, an upload that was never queried would look
  // like none at all, and applyStagedCopy would go on to drop a handle.
  if (!facts.node.isFolder() && facts.node.inode) {
    std::optional<std::string_view> newest;
    if (facts.newestUpload) newest = *facts.newestUpload;
    applyStagedCopy(attributes.inode, &attributes, newest);
  }
  return attributes;
}

// While an upload exists, its staging file holds the newest content, so its size and times replace
// those of the row. If the file cannot be examined, the values of the row stay. Without an upload
// a handle may be stale and is dropped. A null attributes pointer skips only the overlay.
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
  // The root gets neither a name nor the dates of its row: its times start from activatedAt_, and
  // its parent is the fixed rootParentInode, whatever the caller passed.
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
  // A negative stored size becomes 0; cast directly, -1 would turn into the largest unsigned
  // value.
  attributes.size = static_cast<std::uint64_t>(std::max<std::int64_t>(node.size, 0));
  setTimes(attributes, node.updatedAt);
  return attributes;
}

// Remembers per inode which version the kernel was last given attributes of. Folders, rows without
// a version and rows without a positive inode are skipped. An entry stays until dropInodeState
// erases it.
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
  // Without a staging file, or if it cannot be examined, the size keeps its default and the stored
  // modification time applies.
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

// Gives a folder the later of its own date and its last local touch, so that a change made here is
// visible at once and an older stored date does not set the time back. With a touch at 10:05, a
// date of 10:00 gives 10:05 and one of 10:10 gives 10:10.
Date DriveFileSystemCore::laterTouch(std::uint64_t inode, Date other) const {
  auto touched = touchedDirectories_.find(inode);
  if (touched == touchedDirectories_.end()) return other;
  return touched->second >= other ? touched->second : other;
}

// Any failure of stat, not only a missing file, gives no value, and the callers then keep what
// they had. A modification time that Date cannot represent becomes the default Date, so the size
// is still usable.
std::optional<std::pair<std::uint64_t, Date>> DriveFileSystemCore::stagedFileInfo(
    const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  std::uint64_t size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  std::optional<Date> modified = dateFromUnixTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  return std::pair{size, modified.value_or(Date{})};
}

}  // namespace varnel
