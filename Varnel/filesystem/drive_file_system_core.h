// Varnel/filesystem/drive_file_system_core.h
//
// The logic behind the mounted volume: the file-system adapter owns one core and forwards every
// volume operation to it; the core never calls the adapter. It resolves inodes to items (rows of
// the drive database, or local items that live only in memory), lists directories page by page,
// reports attributes, serves and stages file content, creates, removes and renames items on the
// server, keeps extended attributes, and hands written files to the upload queue.
//
// Inodes: 1 is never an item (the root's parent), 2 is the root, 3 .. 2^48 - 1 are node rows (the
// row's primary key), 2^48 and up are local items, handed out in increasing order and never reused
// within one core's life. Directory cookies use the same numbers.
//
// Errors: POSIX errors (posix_error.h) with Linux <cerrno> codes, or the database's errors passed
// on unchanged; the adapter turns any of them into an errno with FileSystemErrors::errnoOf.
//
// Thread safety: every member may be called from any thread at once. The core is an actor: one
// mutex guards all of its state. It is held across local SQLite calls and staging-file system
// calls (steps of the actor), never across a network call, a wait on a shared task, a sleep or
// the notification hook; after relocking, state is looked up again. So a read that waits on the
// network lets lookups and listings through. `volumeStatistics` takes only its own small lock,
// `flushAll` the core's only around its bookkeeping.
#ifndef VARNEL_FILESYSTEM_DRIVE_FILE_SYSTEM_CORE_H_
#define VARNEL_FILESYSTEM_DRIVE_FILE_SYSTEM_CORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Varnel/api/request.h"
#include "Varnel/filesystem/attribute_changes.h"
#include "Varnel/filesystem/directory_page.h"
#include "Varnel/filesystem/file_owner.h"
#include "Varnel/filesystem/item_attributes.h"
#include "Varnel/filesystem/node_changes.h"
#include "Varnel/filesystem/open_modes.h"
#include "Varnel/filesystem/remote_changes.h"
#include "Varnel/filesystem/rename_result.h"
#include "Varnel/filesystem/staging_file.h"
#include "Varnel/filesystem/volume_statistics.h"
#include "Varnel/filesystem/xattr_policy.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/node_name.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/shared_task.h"
#include "Varnel/platform/os/thread_pool.h"
#include "Varnel/platform/os/timer.h"
#include "Varnel/store/darwin_notification.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"

namespace varnel {

namespace CoreQueries {
struct ListedChild;
}
class APIClient;
class KeyRing;
class RangeFetcher;
struct RemoteFile;

class DriveFileSystemCore final {
 public:
  // Tuning values, fixed at construction. The constructor refuses values that would break the
  // core (see there).
  struct Configuration {
    std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
    std::chrono::nanoseconds namespaceTimeout = std::chrono::seconds(15);
    std::chrono::nanoseconds materializeChunkTimeout = std::chrono::seconds(60);
    double uploadDebounce = 2.0;  // seconds from a commit until the upload is due
    std::int64_t enumerationPageSize = 512;
    double storageRefreshInterval = 300.0;  // seconds
    std::int64_t trackedDirectoryLimit = 1024;
    // The most bytes of extended-attribute names and values the core keeps in memory for all items
    // together; past it `setXattr` answers ENOSPC.
    std::uint64_t xattrTotalLimit = 64ULL << 20;
  };

  // An item that exists only on this machine and is never uploaded.
  struct LocalItem {
    std::uint64_t inode = 0;   // at or above firstLocalInode
    std::uint64_t parent = 0;  // the root, a folder node or a local directory
    std::string name;
    ItemAttributes::Kind kind = ItemAttributes::Kind::file;
    std::optional<std::string> stagingName;  // absent until the first write
    Date birthTime{};
    Date modifyTime{};  // used when there is no staging file

    friend bool operator==(const LocalItem&, const LocalItem&) = default;
  };

  // What an inode resolves to: a local item or a node row.
  struct Resolved {
    std::variant<LocalItem, NodeRecord> item;

    const LocalItem* local() const { return std::get_if<LocalItem>(&item); }
    const NodeRecord* node() const { return std::get_if<NodeRecord>(&item); }
    bool isDirectory() const;
  };

  // How a materialization ended: its staging name, or the errno that stopped it. The error travels
  // as a value, so that each waiting thread throws an exception object made on its own thread. A
  // shared one is freed by whichever thread lets go of it last, through reference counts inside
  // the C++ runtime that the race checker cannot see, so a waiter's read of it is reported as
  // racing with the worker's free.
  struct CopyOutcome {
    std::string stagingName;
    int error = 0;  // 0: the copy succeeded
  };

  // A directory whose listing the adapter has read, for remote-change tracking.
  struct TrackedDirectory {
    std::uint64_t fingerprint = 0;
    Date lastUse{};
  };

  static constexpr std::uint64_t rootParentInode = 1;
  static constexpr std::uint64_t rootInode = 2;
  static constexpr std::uint64_t firstLocalInode = 1ULL << 48;
  // The local file at the root that tells desktop indexers to keep out.
  static constexpr const char* indexingMarkerName = ".metadata_never_index";

  using Notify = std::function<void(DarwinNotification)>;

  // Stores its collaborators; nothing is read or written on disk. `keyRing` may be null (no
  // end-to-end encryption set up). `fetcher` serves remote content; while it is null every read
  // of remote content and every copy of a remote file fails with EIO. `api` may be null (the
  // statistics then stay as they are). Throws std::invalid_argument when `database` or `clock`
  // is null, `configuration.enumerationPageSize` is below 1, `configuration.trackedDirectoryLimit`
  // is below 2, a time-out is not positive, or `uploadDebounce` or `storageRefreshInterval` is
  // negative, not finite or beyond 100 years.
  DriveFileSystemCore(std::shared_ptr<DriveDatabase> database, std::shared_ptr<APIClient> api,
                      std::shared_ptr<RangeFetcher> fetcher, std::shared_ptr<KeyRing> keyRing,
                      std::filesystem::path stagingDirectory, FileOwner owner,
                      Configuration configuration, Notify notify,
                      std::shared_ptr<const Clock> clock, Logger logger);

  // Joins the core's background work (materializations and server calls still running).
  ~DriveFileSystemCore();

  DriveFileSystemCore(const DriveFileSystemCore&) = delete;
  DriveFileSystemCore& operator=(const DriveFileSystemCore&) = delete;

  // ---- Lifecycle, lookup, listing and statistics ----

  // Makes the staging folder ready: a missing one is made owner-only, the user's own one that
  // others may only read or enter is made owner-only. Throws EPERM, before anything else is
  // done, for a staging folder that cannot be trusted with plaintext (a symbolic link, a folder
  // of another user, one that others may write to); the adapter must not serve the volume then.
  // Every other failure is logged and ignored.
  void activate();
  void deactivate();
  // Puts on the disk everything written through the core so far, for a caller about to let the
  // volume go (its unmount, the end of the process) that cannot count on `deactivate` coming
  // first: every staging file, of open and of closed files alike, with its name in the staging
  // folder, and the database's log. After a crash of the system or a power loss, every file
  // written before the call is then found with its content and the rows that queue it for upload;
  // one that was still open for writing is committed by the next activation. Syncs the whole file
  // system that holds the staging folder, and then takes away the records of unsynced content
  // (see `syncFile`) unless a staging file changed meanwhile. Commits, closes and forgets nothing:
  // the core serves on as before. Waits for the disk without the core's lock. Never throws: a
  // failure is logged.
  void flushAll();
  VolumeStatistics volumeStatistics() const;
  void refreshStatistics(bool force, std::stop_token stop = {});
  ItemAttributes rootAttributes();
  ItemAttributes attributes(std::uint64_t inode);
  ItemAttributes lookup(const std::string& name, std::uint64_t directory);
  DirectoryPage enumerate(std::uint64_t directory, std::uint64_t cookie, bool withAttributes);

  // ---- Content ----

  // Open files read one version of a remote file from their first read to their last close, as
  // network file systems do: the first read of an open, unstaged remote file remembers the version
  // its row names, and later reads use it without asking the database, so a reader never sees two
  // versions mixed. The version is forgotten at the last close, at reclaim and deactivation, when
  // the core itself changes the item (a write or size change stages it, a removal or rename), and
  // when `collectRemoteChanges` finds the row gone or at another version; the next read then
  // looks the row up again. Staged files and local items are read from their staging files.

  void open(std::uint64_t inode, OpenModes modes);
  void close(std::uint64_t inode, OpenModes remaining);
  // The adapter holds the inode no more. For an inode that a rename gave up (see `rename`), the
  // item it led to is reclaimed with it unless another given-up inode still leads there; an item
  // that a given-up inode still leads to is not reclaimed under its own inode: the adapter holds it
  // through that one, and the inode it reclaims is one it held for the file the item replaced.
  void reclaim(std::uint64_t inode);
  // Up to `length` bytes of the file from `offset` on: from its staging file when it has one,
  // otherwise from the server's content through the range fetcher under `readTimeout`. Empty for
  // a file without content, and, for remote content, for a negative offset, an offset at or past
  // the size, or a length below 1, without any call. Throws ENOENT for an unknown inode, EISDIR
  // for a directory, EINVAL for a range past the largest offset or (staged) a negative offset,
  // the staging file's POSIX errors, any failure of a remote read (a passed deadline, a request
  // to `stop` included) as the POSIX error FileSystemErrors gives it (EIO for the deadline), and
  // database errors.
  Bytes read(std::uint64_t inode, std::int64_t offset, std::int64_t length,
             std::stop_token stop = {});
  // As `read` with length = out.size(), into the caller's buffer: fills the first n bytes of `out`
  // and answers n. Throws as `read` does, leaving the buffer's contents unspecified. The form for
  // an adapter that reuses its reply buffer: a read of an open file whose chunks are cached
  // allocates nothing and does not touch the database.
  std::int64_t readInto(std::uint64_t inode, std::int64_t offset, std::span<std::uint8_t> out,
                        std::stop_token stop = {});
  std::int64_t write(std::uint64_t inode, std::int64_t offset, ByteView data,
                     std::stop_token stop = {});
  // Makes what was written to the file so far survive a crash of the system or a power loss, as
  // fsync does for a plain file: its staging file's content, and for a file of the drive the rows
  // that queue it for upload. Syncs that one staging file and the database's log, nothing else.
  // Nothing for a file that was never written here, or for a directory.
  //
  // Unsynced content: commits of written files wait for no disk (they survive a killed process,
  // as the staging files' content does), and any later commit that waits, of anyone (another
  // file's sync, a folder made, a change from the server stored, an upload's completion), puts
  // their rows on the disk ahead of content that may never get there. So every upload row whose
  // staging file may hold unsynced writes carries a record of them (DriveDatabase::markUnsynced)
  // naming the page-cache epoch they were made in (page_cache_epoch.h): written in the
  // transaction that makes or reopens the row, or, for a row whose record a sync took away, put
  // on the disk before the change is made. A sync of the file takes its record away once the file
  // is on the disk, unless it changed meanwhile; `flushAll` takes away every one. After a killed
  // process the epoch is the same and the kernel's cache still holds the content: the row is sent
  // as it is. After a power loss (or the staging file system cut off and mounted again) the
  // epoch differs and the content may be torn, whatever its size: the uploader keeps it and does
  // not send it, and the file shows the server's version again.
  //
  // Waits for the disk without the core's lock. Throws ENOENT for an unknown inode, the POSIX
  // error of fsync, and database errors (of the read, or of syncing the database's log).
  void syncFile(std::uint64_t inode);

  // ---- Attribute changes and extended attributes ----

  // Applies `changes` to the item and answers its attributes afterwards, freshly resolved.
  // Directories accept any change and keep everything. A file's new size, when it differs from
  // the size it reports, is a content change: the file row is staged (a new size of 0 copies
  // nothing from the server), its staging file truncated or extended (new bytes read as zeros)
  // and the inode marked dirty, so it is committed at once unless it is open for writing; a local
  // item's staging file ("local-" + UUID when it has none yet) is resized and never committed. A
  // modification time goes to the staging file only (and to a local item's own time): a file
  // that has none keeps the server's time. Throws ENOENT for an unknown inode; EFBIG for a size of
  // 2^63 or more (checked before anything is staged); EACCES for a new size of an unreadable
  // row; the errors of staging, of opening the staging file and of ftruncate (EIO for an unknown
  // code); database errors. After a failed truncation a file row stays staged but not dirty and a
  // local item keeps its old staging name. A failure to set the time is ignored. Waits, without
  // the core's lock, while a file is copied from the server; `stop` ends that wait.
  ItemAttributes setAttributes(std::uint64_t inode, const AttributeChanges& changes,
                               std::stop_token stop = {});

  // Extended attributes live in this object's memory only: never stored, never uploaded, gone
  // with the core. Any name is accepted. Their names and values together are bounded by
  // `xattrTotalLimit`.

  // The value of attribute `name` of the item. Throws ENOENT for an unknown inode, ENODATA when
  // the item has no such attribute.
  Bytes xattr(const std::string& name, std::uint64_t inode);

  // Sets or removes attribute `name` of the item by `policy`: `alwaysSet` sets; `mustCreate`
  // throws EEXIST when the attribute exists; `mustReplace` throws ENODATA when it does not;
  // `remove` removes an existing attribute whatever `value` holds and throws ENODATA for a
  // missing one. A set throws EINVAL without a value, E2BIG for a value over 4 MiB (4,194,304
  // bytes; exactly that many and none are fine) and ENOSPC when the total would pass
  // `xattrTotalLimit` (a replaced value's bytes are given back first). Throws ENOENT for an
  // unknown inode. A refused call changes nothing.
  void setXattr(const std::string& name, const std::optional<Bytes>& value, std::uint64_t inode,
                XattrPolicy policy);

  // The names of the item's attributes, ascending by byte comparison; empty when it has none.
  // Throws ENOENT for an unknown inode.
  std::vector<std::string> xattrNames(std::uint64_t inode);

  // The largest extended-attribute value, 4 MiB.
  static constexpr std::size_t maximumXattrSize = 4u << 20;

  // ---- Create and remove ----

  ItemAttributes createItem(const std::string& name, ItemAttributes::Kind kind,
                            std::uint64_t parent, std::stop_token stop = {});
  void remove(std::uint64_t inode, const std::string& name, std::uint64_t parent,
              std::stop_token stop = {});

  // ---- Rename and move ----

  // A rename may carry the item to another inode (a local file promoted to a pending one, a
  // pending file demoted to a local one or merged into the synchronised file it replaces), which
  // the result names. The adapter's kernel keeps the item under the inode it had: the inode given
  // up stays a name of the item, in every call that takes the inode of a file (attributes,
  // content, sizes, syncs, extended attributes, removal and the next rename), until the adapter
  // reclaims it; so a call made with it while the adapter is still taking the answer in reaches
  // the item, never a gone row or another one.
  RenameResult rename(std::uint64_t inode, std::uint64_t sourceParent,
                      const std::string& sourceName, const std::string& newName,
                      std::uint64_t destinationParent, std::optional<std::uint64_t> replacing,
                      std::stop_token stop = {});

  // ---- Remote-change tracking ----

  // What other processes changed in the database since the adapter last looked. Of `inodes`
  // (rows only: the root and local items are skipped), those whose row is gone are removed, and
  // files whose version differs from the one last reported to the adapter are content-changed
  // (once per change; a file never reported is only remembered); open files whose row is gone or
  // names another version than the one they read forget it (see `open`). Every tracked directory
  // whose listing's fingerprint changed is reported by its path from the root ("" for the root),
  // counts as touched now, and keeps its new fingerprint; one that is gone stops being tracked.
  // Lists come sorted; a non-empty result raises `generation` by one. Never throws for the
  // database: a failed read of the versions gives an empty result with nothing changed, a
  // failed read for one directory skips that directory.
  RemoteChanges collectRemoteChanges(const std::vector<std::uint64_t>& inodes);
  // The same with only the tracked directories among `directories` checked: for an adapter that
  // knows which folders changed (nodeChangesAfter), so that a check costs what changed rather
  // than a query per tracked directory.
  RemoteChanges collectRemoteChanges(const std::vector<std::uint64_t>& inodes,
                                     const std::vector<std::uint64_t>& directories);

  // The newest position of the database's log of row changes (DriveDatabase::
  // kNodeChangeLogLength), which any process's writes append to: an adapter reads it when it
  // starts to serve, and later asks nodeChangesAfter what changed since. 0 when the log cannot be
  // read. Reads the database only; does not wait for the core's other operations.
  std::uint64_t nodeChangePosition() const;

  // The rows that changed after `position` of that log, by any process (a row added or deleted,
  // or changed in inode, folder, name, size, version or update time), each once with where it is
  // now, and the folders whose listing they changed (NodeChanges). It costs what changed, not
  // what the drive or the adapter holds: the adapter passes the changed inodes it knows to
  // collectRemoteChanges, with the folders, and drops from its caches only what changed.
  // Incomplete when the log no longer reaches back to `position` (it keeps the newest changes
  // only), or cannot be read (then at `position`): the adapter checks everything it holds once.
  // Never throws for the database. Reads the database only; does not wait for the core's other
  // operations.
  NodeChanges nodeChangesAfter(std::uint64_t position) const;

  // ---- Test hooks ----

  // Runs `hook` whenever a read, a write or a size change of a file row has read the rows that
  // say where the file's copy is and is about to open or take that copy. It runs with the core's
  // lock held: it must not call the core.
  void TEST_setStagedCopyHook(std::function<void()> hook);
  // Runs `hook` when a rename of a file not yet on the server has read the file's row and is about
  // to write the new name, or to move the file's content onto the synchronised file it replaces,
  // and when a local file renamed over a file of the drive has read the row of the file it
  // replaces and is about to queue its content as that file's. It runs with the core's lock held:
  // it must not call the core.
  void TEST_setUnsentRenameHook(std::function<void()> hook);

 private:
  using Lock = MutexLock;

  // Internal operations. Those taking `Lock&` are called with the lock held and may release it
  // (around network calls and waits, in a MutexUnlock scope); they return with it held again.
  // Those marked REQUIRES(mutex_) are called with the lock held and keep it. Work that
  // database reads run for them on the calling thread tells the analysis so with
  // `mutex_.assertHeld()`.

  // ---- Core (lifecycle, resolution, attributes, commit) ----
  Resolved resolve(std::uint64_t inode) REQUIRES(mutex_);
  Resolved resolveDirectory(std::uint64_t inode) REQUIRES(mutex_);
  // The child named `name` (by name key) of `directory`: a local item first, then a row, read in
  // `transaction` when one is given and in a read of its own otherwise.
  std::optional<Resolved> child(const std::string& name, const Resolved& directory,
                                Transaction* transaction = nullptr) REQUIRES(mutex_);
  std::vector<LocalItem> localChildren(std::uint64_t directory) const REQUIRES(mutex_);
  std::uint64_t parentInode(const Resolved& item);
  ItemAttributes makeAttributes(const Resolved& item) REQUIRES(mutex_);
  // Resolution and a node's parent inside a read the caller holds, so that an operation reads what
  // it needs in one transaction (opening one costs about as much as the reads of a lookup).
  Resolved resolve(Transaction& transaction, std::uint64_t inode) REQUIRES(mutex_);
  Resolved resolveDirectory(Transaction& transaction, std::uint64_t inode) REQUIRES(mutex_);
  // `resolved` (the item of `inode`) when it is a directory; throws ENOTDIR otherwise.
  static Resolved directoryOnly(Resolved resolved, std::uint64_t inode);
  static std::uint64_t nodeParent(Transaction& transaction, const NodeRecord& node);
  // What the attributes of a node row are made of: the row, the staging name of its newest upload
  // (files only) and its parent's inode.
  struct NodeFacts {
    NodeRecord node;
    std::optional<std::string> newestUpload;
    std::uint64_t parent = 0;
  };
  // Reads the facts of `node` other than the row; `parent` when the caller knows it.
  static NodeFacts nodeFacts(Transaction& transaction, NodeRecord node,
                             std::optional<std::uint64_t> parent);
  ItemAttributes nodeAttributes(const NodeFacts& facts) REQUIRES(mutex_);
  void forgetLocal(std::uint64_t inode) REQUIRES(mutex_);
  static std::optional<std::pair<std::uint64_t, Date>> stagedFileInfo(
      const std::filesystem::path& file);
  void touchDirectory(std::uint64_t directory) REQUIRES(mutex_);
  void trackDirectory(std::uint64_t directory) REQUIRES(mutex_);
  // Commits of written files wait for no disk (see `syncFile`); a volume flushed or deactivated
  // has them on the disk too. Flushes the database's log; a failure is logged.
  void syncDatabase();
  void commit(Lock& lock, std::uint64_t inode) REQUIRES(mutex_);
  // The page-cache epoch that records of unsynced content name (see `syncFile`).
  const std::string& contentEpoch() REQUIRES(mutex_);
  // Counts a change of the staging file `stagingName` of a node row, made or about to be made.
  void noteContentChange(const std::string& stagingName) REQUIRES(mutex_);
  // Makes sure the upload row `uploadId`, which is about to have its content changed, records
  // that content as unsynced, on the disk before any of the change can be: a row on the disk that
  // claims synced content must never meet a torn change of it after a power loss.
  void recordUnsyncedBeforeChange(std::int64_t uploadId) REQUIRES(mutex_);
  // Forgets the unsynced record of upload row `uploadId`, whose staging file `stagingName` was
  // synced by a sync that began at change count `since`, unless the file changed after that;
  // then flushes the database's log, which that write or the one here does.
  void recordSynced(std::int64_t uploadId, const std::string& stagingName, std::uint64_t since)
      REQUIRES(mutex_);
  std::optional<std::string> pendingStagingName(const NodeRecord& node) REQUIRES(mutex_);
  // Helpers of the above.
  static Configuration validated(Configuration configuration);
  Resolved localItem(std::uint64_t inode) const REQUIRES(mutex_);
  // The local item in `directory` whose name has the name key `key`.
  std::optional<LocalItem> localChild(const std::string& key, std::uint64_t directory) const
      REQUIRES(mutex_);
  // For the file node `inode`: when `newestUpload` names its newest upload, gives `attributes`
  // (when not null) the size and times of that staged copy, unless the staging file cannot be
  // looked at (the row's own values stay); without an upload row, closes a handle left from one
  // (the uploader deletes a row together with its staging file: the handle is stale).
  void applyStagedCopy(std::uint64_t inode, ItemAttributes* attributes,
                       const std::optional<std::string_view>& newestUpload) REQUIRES(mutex_);
  // Gives the file entries of `page` from `first` on (node rows of inodes above `after` and at
  // most `last`, by inode) their staged copies, as `applyStagedCopy` does.
  void applyStagedCopies(Transaction& transaction, DirectoryPage& page, std::size_t first,
                         std::int64_t after, std::int64_t last) REQUIRES(mutex_);
  // Step one of `activate`; throws its EPERM.
  void prepareStagingDirectory() const;
  void addDotEntries(DirectoryPage& page, const Resolved& directory, std::uint64_t inode,
                     std::uint64_t cookie);
  static void addEntry(DirectoryPage& page, ItemAttributes attributes, bool withAttributes);
  // Name keys, found also by a view of one.
  using NameKeys = std::set<std::string, std::less<>>;
  // Adds to `page` an entry for each child of folder row `folder` (the directory `directory`)
  // after inode `start` that the volume shows, at most one page of them, made in place from the
  // rows as they are read (one read for the page); returns whether the folder has no rows after
  // them. A row is left out, with a log line, when its name is not one the volume could serve
  // (NamePolicy::isValid: the kernel would refuse the whole listing for one name with "/" or an
  // empty one, and cut one at a NUL), or when a local item of the same name key hides it from
  // lookups. Pages whose rows are all left out are read past, so that nothing is added only at the
  // end of the folder's rows. Rows of one name key are all listed, as before: leaving out all but
  // the one a lookup finds would cost an index probe per child.
  bool addListedChildren(DirectoryPage& page, std::int64_t folder, std::uint64_t directory,
                         std::uint64_t start, bool withAttributes) REQUIRES(mutex_);
  bool isListed(const CoreQueries::ListedChild& row, std::uint64_t directory,
                const NameKeys& localKeys) const;
  // The name keys of the local items in `directory`.
  NameKeys localNameKeys(std::uint64_t directory) const REQUIRES(mutex_);
  static std::optional<std::string> nameKey(const std::string& name);
  // The attributes of a node row whose parent is `parent`, from the row alone (a file's staged copy
  // is `applyStagedCopy`'s).
  ItemAttributes rowAttributes(const CoreQueries::ListedChild& node, std::uint64_t parent)
      REQUIRES(mutex_);
  // Notes the version of file row `node` as the one reported to the adapter (`seenVersions_`),
  // whenever its attributes are handed out; kept until the adapter reclaims the inode.
  void noteReportedVersion(const CoreQueries::ListedChild& node) REQUIRES(mutex_);
  ItemAttributes localAttributes(const LocalItem& item) REQUIRES(mutex_);
  ItemAttributes baseAttributes(ItemAttributes::Kind kind) const;
  static void setTimes(ItemAttributes& attributes, Date time);
  Date laterTouch(std::uint64_t inode, Date other) const REQUIRES(mutex_);
  void removeStagingFile(const std::string& name) const;
  // Forgets what reads of the inode are served from: closes its staging handle and drops the
  // remote version its open holders read. Together with `storeHandle` the one place through which
  // every change the core makes to an item passes (staging, removal, rename, reclaim, the last
  // close), so no such change leaves a remembered version behind.
  void dropHandle(std::uint64_t inode) REQUIRES(mutex_);
  // Makes `file` the inode's staging handle; a remembered remote version goes with the old handle.
  void storeHandle(std::uint64_t inode, std::shared_ptr<StagingFile> file) REQUIRES(mutex_);
  // Closes a staging handle whose upload row is gone (the uploader is done with it). A remembered
  // version is kept: an inode never has both.
  void dropStaleHandle(std::uint64_t inode) REQUIRES(mutex_);
  // The staging name of the newest upload row of node `inode`, absent without a row.
  static std::optional<std::string> newestStagingName(Transaction& transaction, std::int64_t inode);
  // `pendingStagingName` given the staging name of the node's newest upload row.
  std::optional<std::string> stagedName(std::uint64_t inode,
                                        const std::optional<std::string>& newestUpload)
      REQUIRES(mutex_);
  // Calls the notification hook with the lock released.
  void post(Lock& lock, DarwinNotification notification) REQUIRES(mutex_);
  // Tells the uploaders that a commit queued a file. A notification carries no count and its
  // observers read the queue again on each, so one post stands for every commit before it: the
  // first commit after a quiet spell posts at once, and the commits that follow within half the
  // upload debounce share one post at its end. Every commit is followed by a post before its row
  // is due.
  void announceUploadsPending(Lock& lock) REQUIRES(mutex_);
  // Posts the scheduled uploads-pending notification now, if one is waiting (deactivation and
  // destruction lose none).
  void postScheduledUploadsPending(Lock& lock) REQUIRES(mutex_);
  // The timer's work: the scheduled post, unless it was posted meanwhile.
  void postLaterUploadsPending() EXCLUDES(mutex_);

  // ---- Content ----
  // Where reads of an inode come from at one moment: a staging file, a remote version, or
  // neither (a file without content).
  struct ReadSource {
    std::shared_ptr<StagingFile> staging;
    std::shared_ptr<const RemoteFile> remote;
  };
  // Throws what `read` throws before any content is read.
  ReadSource readSource(std::uint64_t inode) REQUIRES(mutex_);
  // The staging file of node `inode` when it is staged, else its remote version, remembered for
  // the file's open holders.
  ReadSource nodeReadSource(std::uint64_t inode) REQUIRES(mutex_);
  // Reads `remote` (null: a file without content) through the fetcher, without the lock. An
  // empty `out`, a negative offset or one at or past the size read nothing, without any call.
  std::int64_t readRemote(const RemoteFile* remote, std::int64_t offset,
                          std::span<std::uint8_t> out, std::stop_token stop);
  void markDirty(Lock& lock, std::uint64_t inode) REQUIRES(mutex_);
  std::shared_ptr<StagingFile> handle(std::uint64_t inode, const std::string& stagingName,
                                      bool create) REQUIRES(mutex_);
  std::shared_ptr<StagingFile> materialize(Lock& lock, const NodeRecord& node, bool copyContent,
                                           std::stop_token stop) REQUIRES(mutex_);
  // The same given `upload`, the node's newest upload row, read with `node` in one read.
  std::shared_ptr<StagingFile> materialize(Lock& lock, const NodeRecord& node,
                                           std::optional<UploadRecord> upload, bool copyContent,
                                           std::stop_token stop) REQUIRES(mutex_);
  // What `claimStagedCopy` found of an upload row read before: `claimed` (the row stands with its
  // staging file and is `writing` now), `superseded` (the row went or names another file: its
  // upload completed, its staging file goes with it) or `fileMissing` (the row stood without its
  // staging file and was deleted), with the node row and, when superseded, its newest upload
  // row as they stand now.
  struct StagedCopy {
    enum class Outcome { claimed, superseded, fileMissing } outcome = Outcome::claimed;
    std::optional<NodeRecord> node;
    std::optional<UploadRecord> upload;
  };
  // Takes the staging file of `upload`, a row of node `inode` read before, for a change, in one
  // write that reads the row again: the uploader removes a staging file once the completion has
  // deleted its row, so a change may use it only while the row stands, and a row set `writing`
  // keeps it from then on.
  StagedCopy claimStagedCopy(std::int64_t inode, const UploadRecord& upload) REQUIRES(mutex_);
  void runStagedCopyHook() REQUIRES(mutex_);
  // Waits for a materialization's staging name with the lock released. Takes its own handle on
  // the task: the entry in `materializing_` may go while it waits.
  // Throws the copy's error as a POSIX error of the calling thread.
  std::string awaitCopy(Lock& lock, SharedTask<CopyOutcome> copy, std::stop_token stop)
      REQUIRES(mutex_);
  // The body of a materialization, on `pool_`: makes the staging file `name`, copies the remote
  // content into it when asked, inserts the `writing` upload row and leaves `materializing_`.
  // Takes the lock itself for its database steps. Fails only with POSIX errors; on failure the
  // staging file is removed.
  std::string fetchToStaging(const NodeRecord& node, const std::string& name, bool copyContent,
                             std::stop_token stop);
  // Copies `remote` into `file` piece by piece, each under its own deadline. Without the lock.
  void copyRemote(const RemoteFile& remote, const StagingFile& file, std::stop_token stop);
  // Throws EINVAL when a range from `offset` of `length` bytes ends past the largest offset.
  static void checkRange(std::int64_t offset, std::int64_t length);

  // ---- Create, remove, rename: their helpers are declared with them ----

  // ---- Attributes and extended attributes ----
  // The size and time changes of `setAttributes` for a file row (`item` resolved to `node`) and
  // for a local item.
  void setNodeAttributes(Lock& lock, const Resolved& item, const NodeRecord& node,
                         const AttributeChanges& changes, std::stop_token stop) REQUIRES(mutex_);
  void setLocalAttributes(LocalItem item, const AttributeChanges& changes) REQUIRES(mutex_);
  // Sets the access and modification times of the staging file `stagingName` of `inode`, opened
  // through `handle`; its open error is thrown, a failure of the time change itself is ignored.
  void applyModifyTime(std::uint64_t inode, const std::string& stagingName, Date time)
      REQUIRES(mutex_);
  // Removes every extended attribute of `inode`, giving their bytes back to the total. Whoever
  // forgets or removes an item calls this rather than erasing from `xattrs_`.
  void dropXattrs(std::uint64_t inode) REQUIRES(mutex_);
  // What one attribute counts against the total: its name and its value, so that attributes with
  // empty values cannot grow without bound either.
  static std::uint64_t xattrEntryBytes(const std::string& name, const Bytes& value);

  // ---- Remote-change tracking ----
  // Step through the candidate rows with their version ids as read (no entry: the row is gone),
  // and through the tracked directories (those among `directories` when given), adding what
  // changed to `changes`.
  RemoteChanges collectChanges(const std::vector<std::uint64_t>& inodes,
                               const std::vector<std::uint64_t>* directories);
  void collectFileChanges(
      const std::vector<std::int64_t>& candidates,
      const std::unordered_map<std::int64_t, std::optional<std::string>>& versions,
      RemoteChanges& changes) REQUIRES(mutex_);
  void collectDirectoryChanges(RemoteChanges& changes,
                               const std::vector<std::uint64_t>* directories) REQUIRES(mutex_);

  // What a namespace call's answer is used for: the node the server sent back, or nothing.
  enum class ServerAnswer { node, dropped };

  ItemAttributes makeLocalItem(const std::string& name, ItemAttributes::Kind kind,
                               std::uint64_t parent) REQUIRES(mutex_);
  // Throws EIO for a folder row that the server does not know yet: nothing can be made in it.
  static void throwUnlessOnServer(const NodeRecord& folder);
  ItemAttributes createRemoteFolder(Lock& lock, const std::string& name,
                                    const NodeRecord& directory, std::stop_token stop)
      REQUIRES(mutex_);
  // A file in the folder row `parent`, to be uploaded once written: the checks that the folder
  // exists and has no item of that name, the node row and its upload row go in one write, so a
  // failure never leaves a row without its upload and no other writer comes in between; on any
  // later failure both rows and the staging file go again.
  ItemAttributes createPendingFile(const std::string& name, std::uint64_t parent) REQUIRES(mutex_);
  // `name` as the server is to store it: encrypted when the key ring writes encrypted names, plain
  // otherwise. A failure to encrypt is a POSIX error (EACCES for a locked key ring).
  NodeName serverName(Lock& lock, const std::string& name) REQUIRES(mutex_);
  // `node` with its name decrypted when a key ring is present and the node carries no plain name.
  DriveNode readableNode(Lock& lock, DriveNode node) REQUIRES(mutex_);
  // Sends `request` (authenticated) under the namespace deadline and the retry discipline of
  // with_retry.h, with the mutex released; every attempt's HTTP exchange ends by the deadline.
  // Returns the decoded node for ServerAnswer::node. Fails only with a POSIX error: the errno of
  // the last failure, ETIMEDOUT for a passed deadline.
  std::optional<DriveNode> withNamespaceDeadline(Lock& lock, bool idempotent, Request request,
                                                 ServerAnswer answer, std::stop_token stop)
      REQUIRES(mutex_);
  // Moves the node `id` to the server's trash; a node the server no longer has counts as done.
  void trashRemote(Lock& lock, const std::string& id, std::stop_token stop) REQUIRES(mutex_);
  // Drops every local trace of `item`: its row (and subtree), upload rows, staging files, local
  // children and in-memory state. A server node that an upload's completion gave the row after
  // the caller read it (the caller moved to the trash only what it saw, and `trashed`) is recorded
  // as a stray node, and the uploader is told.
  void forget(Lock& lock, const Resolved& item,
              const std::optional<std::string>& trashed = std::nullopt) REQUIRES(mutex_);
  // Closes the inode's staging file, clears its dirty mark and deletes its upload rows and their
  // staging files.
  void discardStaging(std::uint64_t inode) REQUIRES(mutex_);
  std::string newStagingName(std::string_view prefix) const;
  void dropInodeState(std::uint64_t inode) REQUIRES(mutex_);

  RenameResult renameLocked(Lock& lock, std::uint64_t inode, const std::string& newName,
                            std::uint64_t destinationParent, std::optional<std::uint64_t> replacing,
                            std::stop_token stop) REQUIRES(mutex_);
  std::optional<Resolved> renameTarget(std::uint64_t inode, const std::string& newName,
                                       const Resolved& destination,
                                       std::optional<std::uint64_t> replacing) REQUIRES(mutex_);
  // Whether `candidate` is `ancestor` or lies below it (at most 4,096 steps up).
  bool isDescendant(std::uint64_t candidate, std::uint64_t ancestor) REQUIRES(mutex_);
  void checkReplace(const Resolved& source, const Resolved& target) REQUIRES(mutex_);
  // Trashes a synchronised target on the server, then forgets any target.
  void replaceTarget(Lock& lock, const std::optional<Resolved>& target, std::stop_token stop)
      REQUIRES(mutex_);
  // The server id the row `inode` holds now; none when it holds none or is gone.
  std::optional<std::string> boundNodeId(std::int64_t inode) const;
  // The road's target step for items that end local: a synchronised target refuses (EXDEV).
  void replaceWithLocal(Lock& lock, const std::optional<Resolved>& target) REQUIRES(mutex_);
  RenameResult renameRemote(Lock& lock, const NodeRecord& source, const std::string& newName,
                            const Resolved& destination, const std::optional<Resolved>& target,
                            std::stop_token stop) REQUIRES(mutex_);
  RenameResult renamePending(Lock& lock, const NodeRecord& source, const std::string& newName,
                             const Resolved& destination, const std::optional<Resolved>& target,
                             std::stop_token stop) REQUIRES(mutex_);
  // Renames the file row `inode` here only, in one write: its row and its upload rows take
  // `newName` and `parentId`, and the rename is recorded as pending when an upload session
  // already names the file otherwise, the row is bound to a server node (a completion recorded
  // since the caller read it) or a pending rename is recorded already. With
  // `onlyWhilePending`, nothing is written unless a pending rename is recorded; with
  // `alwaysRecord`, the rename is recorded as pending in any case. Answers whether it wrote.
  bool renameUnsent(std::int64_t inode, const std::string& newName, const std::string& parentId,
                    bool onlyWhilePending, bool alwaysRecord = false);
  RenameResult promoteLocal(Lock& lock, const LocalItem& source, const std::string& newName,
                            const Resolved& destination, const std::optional<Resolved>& target,
                            std::stop_token stop) REQUIRES(mutex_);
  RenameResult demoteToLocal(const NodeRecord& source, const std::string& newName,
                             std::uint64_t destinationParent) REQUIRES(mutex_);
  RenameResult stayLocal(LocalItem source, const std::string& newName,
                         std::uint64_t destinationParent) REQUIRES(mutex_);
  static std::optional<NodeRecord> remoteNode(const std::optional<Resolved>& target);
  // Moves the in-memory state of the item from inode `from` to `to`, and keeps `from` (and every
  // inode given up earlier that led to it) as a name of the item at `to`.
  void moveInodeState(std::uint64_t from, std::uint64_t to) REQUIRES(mutex_);
  // The inode the item that `inode` stands for has now: `inode` itself unless a rename gave it up.
  std::uint64_t currentInode(std::uint64_t inode) const REQUIRES(mutex_);
  // Whether a given-up inode still leads to `inode`.
  bool heldUnderGivenUpInode(std::uint64_t inode) const REQUIRES(mutex_);

  // Collaborators.
  const std::shared_ptr<DriveDatabase> database_;
  const std::shared_ptr<APIClient> api_;
  const std::shared_ptr<RangeFetcher> fetcher_;
  const std::shared_ptr<KeyRing> keyRing_;  // may be null
  const std::filesystem::path stagingDirectory_;
  const FileOwner owner_;
  const Configuration configuration_;
  const Notify notify_;
  const std::shared_ptr<const Clock> clock_;
  const Logger logger_;
  const Date activatedAt_;

  mutable Mutex statisticsMutex_;
  VolumeStatistics statistics_ GUARDED_BY(statisticsMutex_);

  // The actor's state.
  mutable Mutex mutex_;
  std::map<std::uint64_t, LocalItem> localItems_ GUARDED_BY(mutex_);
  std::uint64_t nextLocalInode_ GUARDED_BY(mutex_) = firstLocalInode;
  std::unordered_map<std::uint64_t, OpenModes> openModes_ GUARDED_BY(mutex_);
  std::set<std::uint64_t> dirty_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, std::shared_ptr<StagingFile>> handles_ GUARDED_BY(mutex_);
  // The remote version each open, unstaged file reads (see `open`); never for an inode that has a
  // handle in `handles_`, a copy in `materializing_`, or no entry in `openModes_`.
  std::unordered_map<std::uint64_t, std::shared_ptr<const RemoteFile>> openVersions_
      GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, SharedTask<CopyOutcome>> materializing_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, std::map<std::string, Bytes>> xattrs_ GUARDED_BY(mutex_);
  std::uint64_t xattrBytes_ GUARDED_BY(mutex_) = 0;  // xattrEntryBytes summed over xattrs_
  std::unordered_map<std::uint64_t, TrackedDirectory> trackedDirectories_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, std::string> seenVersions_ GUARDED_BY(mutex_);
  // The inodes renames gave up that the adapter has not reclaimed yet, each with the inode of its
  // item now (see `rename`). Inodes are never used twice, so none of them can mean another item.
  std::unordered_map<std::uint64_t, std::uint64_t> givenUpInodes_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint64_t, Date> touchedDirectories_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 1;
  std::optional<Instant> lastStorageRefresh_ GUARDED_BY(mutex_);
  // The uploads-pending notification is posted at most once per half debounce: the last post,
  // and the post scheduled on `timer_` for commits that came after it (see
  // `announceUploadsPending`).
  std::optional<Instant> lastUploadsPendingPost_ GUARDED_BY(mutex_);
  std::optional<Timer::Id> scheduledUploadsPendingPost_ GUARDED_BY(mutex_);
  // What the records of unsynced content (see `syncFile`) need: the page-cache epoch of the
  // staging folder's file system, read once it exists; a count of the content changes made to
  // staging files of node rows; while syncs run, the count at each staging file's last change;
  // and the `writing` upload rows whose record a sync took away (their next change records anew
  // first).
  std::string contentEpoch_ GUARDED_BY(mutex_);
  std::uint64_t contentChanges_ GUARDED_BY(mutex_) = 0;
  int syncsRunning_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::uint64_t> changedWhileSyncing_ GUARDED_BY(mutex_);
  std::set<std::int64_t> syncedWritingUploads_ GUARDED_BY(mutex_);
  std::function<void()> stagedCopyHook_ GUARDED_BY(mutex_);    // for tests only
  std::function<void()> unsentRenameHook_ GUARDED_BY(mutex_);  // for tests only

  // Runs materializations and server calls under deadlines. Declared last: destroyed first, so
  // its threads are joined before the state they use goes.
  ThreadPool pool_;
  // Runs the later uploads-pending posts; made when the first is scheduled, so that a core whose
  // commits come far apart keeps no thread for them. Guarded by mutex_. Destroyed before the state
  // above: its thread is joined first.
  std::optional<Timer> timer_;
};

}  // namespace varnel

#endif  // VARNEL_FILESYSTEM_DRIVE_FILE_SYSTEM_CORE_H_
