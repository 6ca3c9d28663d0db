#define FUSE_USE_VERSION 312

#include "tests/support/fuse_volume/fuse_volume.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Varnel/filesystem/file_system_errors.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/freed_memory.h"
#include "tests/support/fuse_volume/fuse_connection.h"
#include "tests/support/fuse_volume/mount_guard.h"

namespace varnel::testing {
namespace {

using Kind = ItemAttributes::Kind;

// The most bytes the kernel moves for one extended-attribute value or name list.
constexpr std::size_t kMostXattrBytes = 65536;
constexpr std::uint64_t kBlockSize = 4096;
// The least number of inodes the kernel must have forgotten, beyond half of those it held at the
// most, before the memory they held is given back to the system.
constexpr std::size_t kLeastForgottenToRelease = 8192;
// The read-ahead window asked for, in KiB: as large as the largest request libfuse's session
// buffer takes (its default of 256 pages).
constexpr int kReadAheadKiB = 1024;

std::uint64_t coreInode(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? DriveFileSystemCore::rootInode : ino;
}

fuse_ino_t kernelInode(std::uint64_t inode) {
  return inode == DriveFileSystemCore::rootInode ? FUSE_ROOT_ID : inode;
}

timespec timespecOf(Date date) {
  const auto since = date.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((since - seconds).count())};
}

struct stat statOf(const ItemAttributes& attributes) {
  struct stat status {};
  status.st_ino = attributes.inode;
  status.st_mode = attributes.mode;
  status.st_nlink = attributes.linkCount;
  status.st_uid = attributes.uid;
  status.st_gid = attributes.gid;
  status.st_size = static_cast<off_t>(attributes.size);
  status.st_blksize = kBlockSize;
  status.st_blocks = static_cast<blkcnt_t>(attributes.allocatedSize / 512);
  status.st_atim = timespecOf(attributes.accessTime);
  status.st_mtim = timespecOf(attributes.modifyTime);
  status.st_ctim = timespecOf(attributes.changeTime);
  return status;
}

OpenModes modesOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return OpenModes::write;
    case O_RDWR:
      return OpenModes{OpenModes::read, OpenModes::write};
    default:
      return OpenModes::read;
  }
}

bool isDot(const std::string& name) { return name == "." || name == ".."; }

// Whether `name` belongs to a namespace of the kernel's own: security labels and file capabilities
// ("security.") or POSIX ACLs ("system."). The volume has none of these; it refuses their names as
// not supported rather than keep them as plain data the kernel would never enforce, and so a tool
// that probes every file, as ls -l does for a label and an ACL, learns that once per volume
// instead of asking for each file.
bool isKernelAttribute(const char* name) {
  return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "system.", 7) == 0;
}

// Answers an extended-attribute value or name list as the kernel asks for it: its size for a probe
// of size 0, ERANGE when it does not fit the caller's buffer, E2BIG when it is larger than any
// buffer the kernel passes.
void replyXattr(fuse_req_t req, const void* data, std::size_t length, std::size_t size) {
  if (length > kMostXattrBytes) {
    fuse_reply_err(req, E2BIG);
  } else if (size == 0) {
    fuse_reply_xattr(req, length);
  } else if (length > size) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, static_cast<const char*>(data), length);
  }
}

// One open directory handle: the core's page it last read, kept so that the kernel's requests,
// which hold fewer entries than a page (about 180 with attributes in 32 KiB), are served from it
// rather than each costing a page of its own.
struct DirectoryStream {
  // The kernel sends one request of a handle at a time, from any serving thread; held while one
  // is served, never while it is answered.
  Mutex mutex;
  bool plus = false;                    // the page's entries carry attributes
  std::uint64_t start = 0;              // the cookie the page was read after
  std::vector<DirectoryEntry> entries;  // "." and ".." first when `start` is below 2
  std::size_t next = 0;                 // the entry after the last one handed to the kernel
  std::uint64_t changes = 0;            // the session's count of changes when the page was read

  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // Where a request resuming after `cookie` starts in the page: `entries.size()` when it is used
  // up; `none` when the page cannot serve it, or something changed since it was read
  // (`sessionChanges`). A listing from the start always reads afresh.
  std::size_t resume(std::uint64_t cookie, bool withAttributes,
                     std::uint64_t sessionChanges) const {
    if (cookie == 0 || (withAttributes && !plus) || sessionChanges != changes) return none;
    if (cookie == start) return 0;
    if (next > 0 && next <= entries.size() && entries[next - 1].cookie == cookie) return next;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].cookie == cookie) return i + 1;
    }
    return none;
  }
};

}  // namespace

// Holds the kernel session, its serving thread and the bookkeeping of the kernel protocol.
class FuseVolume::Session {
 public:
  Session(DriveFileSystemCore& core, const std::filesystem::path& mountPoint, Options options);
  ~Session();

  RemoteChanges applyRemoteChanges();
  void waitUntilUnmounted(std::stop_token stop);
  // The device of the mount's root; 0 when it could not be read.
  dev_t device() const { return device_; }

  static Session& of(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }

  // Runs `work`, which replies; anything it throws is answered as its error number.
  template <typename Work>
  static void serve(fuse_req_t req, Work&& work) {
    try {
      work(of(req));
    } catch (...) {
      fuse_reply_err(req, FileSystemErrors::errnoOf(std::current_exception(), EIO));
    }
  }

  // The entry of the item for the kernel, under the inode the kernel knows it by.
  fuse_entry_param entryOf(const ItemAttributes& attributes);
  // The kernel took one more reference to the item (a reply that carried its entry).
  void remember(const ItemAttributes& attributes);
  // The kernel dropped `count` references; true when it holds none any more.
  bool forget(fuse_ino_t ino, std::uint64_t count);
  // A rename left the item the kernel knows as `ino` under `name` in `parent`, and under the
  // core's inode `inode` (another one when the core renumbered the item). The kernel keeps the
  // item as `ino`, as a rename does: the core still takes `ino` for the item until the kernel
  // forgets it, and the item's entries and attributes carry `ino` meanwhile, so that the kernel
  // never holds the item under two inodes, each with a cache of its own.
  void moved(fuse_ino_t ino, std::uint64_t inode, fuse_ino_t parent, const std::string& name);
  // The inode the kernel knows the core's item `inode` by.
  fuse_ino_t kernelOf(std::uint64_t inode);
  fuse_ino_t kernelOfLocked(std::uint64_t inode) REQUIRES(mutex_);
  std::uint64_t coreOfLocked(fuse_ino_t ino) REQUIRES(mutex_);
  // The core's inode of the item the kernel knows as `ino`.
  std::uint64_t coreOf(fuse_ino_t ino);
  void opened(fuse_ino_t ino, OpenModes modes);
  // The modes still open on `ino` after one handle opened with `modes` was released.
  OpenModes released(fuse_ino_t ino, OpenModes modes);
  // Has the kernel drop its cached entry `name` in `parent` once the current request has ended.
  void invalidateLater(fuse_ino_t parent, std::string name);
  // A stream for a directory handle the kernel opens, kept until it releases the handle; those
  // still open when the session ends (their releases are not sent once the volume is unmounted)
  // go with it.
  DirectoryStream* openStream();
  void releaseStream(DirectoryStream* stream);

  // Counts the requests that change items and the remote changes applied: a listing's buffered
  // page read before the count last moved is read again rather than handed to the kernel, whose
  // cache would keep what it says.
  void changed() { changes_.fetch_add(1); }
  std::uint64_t changes() const { return changes_.load(); }

  DriveFileSystemCore& core;
  const double cacheTimeout;
  // Held across an open's or a release's count change and the matching call into the core, so
  // that the core learns the modes left open in the order the counts changed: two releases served
  // by two threads could otherwise hand the core an older count last.
  Mutex openings;

 private:
  struct Known {
    std::uint64_t lookups = 0;
    fuse_ino_t parent = 0;
    std::string name;
  };
  struct Handles {
    int readers = 0;
    int writers = 0;
  };

  void invalidateEntry(fuse_ino_t parent, const std::string& name);
  void runInvalidations(std::stop_token stop);
  // The root of this session's mount, as this process reaches it while the session serves it;
  // invalid when the mount is gone from here or no longer this session's.
  FileDescriptor openServedRoot() const;
  // Asks the session through `root` until its serving loop has ended: each serving thread ends
  // after the request it serves once the session is told to exit.
  void wakeServing(const FileDescriptor& root);
  bool servingDone();
  // The kernel's inodes of the changed directories the core reported, found by their paths.
  std::vector<fuse_ino_t> changedDirectories(const RemoteChanges& changes);
  // Checks every inode the kernel knows and every tracked directory, and drops every cached name
  // in a changed directory: for when the log of changes no longer reaches back to the last check.
  RemoteChanges applyAllRemoteChanges() REQUIRES(applying_);

  fuse_session* session_ = nullptr;
  std::filesystem::path mountPoint_;
  dev_t device_ = 0;  // of the mount's root, which no other file system's has
  // Held across one application of remote changes: the next reads the log of changes after the
  // position this one read up to.
  Mutex applying_;
  std::uint64_t changePosition_ GUARDED_BY(applying_) = 0;
  Mutex mutex_;
  std::map<fuse_ino_t, Known> known_ GUARDED_BY(mutex_);
  std::map<fuse_ino_t, Handles> handles_ GUARDED_BY(mutex_);
  // The kernel's inodes whose items the core renumbered, with the core's inode of each, and the
  // other way round for the inode each item was renumbered under last (see `moved`); counted, so
  // that a request finds none without taking the lock.
  std::map<fuse_ino_t, std::uint64_t> renumbered_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, fuse_ino_t> kernelInodes_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> renumberedCount_{0};
  std::deque<std::pair<fuse_ino_t, std::string>> pendingInvalidations_ GUARDED_BY(mutex_);
  std::map<DirectoryStream*, std::unique_ptr<DirectoryStream>> streams_ GUARDED_BY(mutex_);
  // The most inodes the kernel held since memory was last released, and whether a release is
  // due: once the kernel has forgotten half of them (the state of a large listing after the
  // kernel dropped its cache), their freed memory goes back to the system, on the invalidation
  // thread. Halving keeps the releases few while a million inodes are forgotten.
  std::size_t mostKnown_ GUARDED_BY(mutex_) = 0;
  bool releaseDue_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any invalidationsWaiting_;
  std::atomic<std::uint64_t> changes_{0};
  bool served_ GUARDED_BY(mutex_) = false;  // the serving threads are done
  std::condition_variable_any servingEnded_;
  std::thread loop_;
  std::jthread invalidator_;
};

namespace {

using Session = FuseVolume::Session;

void initialise(void*, fuse_conn_info* connection) {
  // A truncating open arrives as a size change, the one way the core knows to truncate.
  connection->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
}

// The session is over: the kernel ended it (an unmount) or the volume is going away. What was
// written through it goes to the disk now, as a local file system's unmount syncs it, since the
// process that served it may end without deactivating the core.
void endSession(void* userdata) { static_cast<Session*>(userdata)->core.flushAll(); }

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session::serve(req, [&](Session& s) {
    ItemAttributes attributes = s.core.lookup(name, coreInode(parent));
    // The kernel keeps a name it found as an entry of that item and skips a rename between two
    // names of one item: a name that differs from the item's own (in case, say) is not found, so
    // that renaming to it reaches the core.
    if (attributes.name != name) throw std::system_error(ENOENT, std::generic_category());
    fuse_entry_param entry = s.entryOf(attributes);
    s.remember(attributes);
    fuse_reply_entry(req, &entry);
  });
}

void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  Session& s = Session::of(req);
  if (s.forget(ino, count)) s.core.reclaim(coreInode(ino));
  fuse_reply_none(req);
}

void forgetMany(fuse_req_t req, std::size_t count, fuse_forget_data* items) {
  Session& s = Session::of(req);
  for (std::size_t i = 0; i < count; ++i) {
    if (s.forget(items[i].ino, items[i].nlookup)) s.core.reclaim(coreInode(items[i].ino));
  }
  fuse_reply_none(req);
}

void getAttributes(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Session::serve(req, [&](Session& s) {
    ItemAttributes attributes =
        ino == FUSE_ROOT_ID ? s.core.rootAttributes() : s.core.attributes(s.coreOf(ino));
    struct stat status = statOf(attributes);
    status.st_ino = ino;
    fuse_reply_attr(req, &status, s.cacheTimeout);
  });
}

void setAttributes(fuse_req_t req, fuse_ino_t ino, struct stat* wanted, int toSet,
                   fuse_file_info*) {
  Session::serve(req, [&](Session& s) {
    s.changed();
    // Mode, owner and access time are not the core's to change: such requests are dropped.
    AttributeChanges changes;
    if (toSet & FUSE_SET_ATTR_SIZE) changes.size = static_cast<std::uint64_t>(wanted->st_size);
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
      changes.modifyTime =
          std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
      changes.modifyTime = dateFromUnixTime(wanted->st_mtim.tv_sec, wanted->st_mtim.tv_nsec);
      if (!changes.modifyTime) throw std::system_error(EINVAL, std::generic_category());
    }
    struct stat status = statOf(s.core.setAttributes(s.coreOf(ino), changes));
    status.st_ino = ino;
    fuse_reply_attr(req, &status, s.cacheTimeout);
  });
}

DirectoryStream& streamOf(fuse_file_info* info) {
  return *reinterpret_cast<DirectoryStream*>(static_cast<std::uintptr_t>(info->fh));
}

// Reads the core's page after `cookie` into `stream`. The core lists "." and ".." only without
// attributes; a plus listing gets them here, ".." naming the parent (the directory itself at the
// root, as the core answers it).
void readPage(Session& s, DirectoryStream& stream, fuse_ino_t ino, std::uint64_t cookie,
              bool plus) {
  // Taken first: a change made while the page is read makes it stale.
  stream.changes = s.changes();
  DirectoryPage page = s.core.enumerate(coreInode(ino), cookie, plus);
  if (plus && cookie < 2) {
    std::uint64_t parent = s.core.attributes(coreInode(ino)).parentInode;
    if (parent == DriveFileSystemCore::rootParentInode) parent = coreInode(ino);
    std::vector<DirectoryEntry> dots;
    if (cookie == 0) dots.push_back({".", Kind::directory, coreInode(ino), 1, std::nullopt});
    dots.push_back({"..", Kind::directory, parent, 2, std::nullopt});
    page.entries.insert(page.entries.begin(), dots.begin(), dots.end());
  }
  stream.plus = plus;
  stream.start = cookie;
  stream.entries = std::move(page.entries);
  stream.next = 0;
}

// Adds `entry` to the reply at `at` with `room` bytes left; the bytes it needs (more than `room`
// when it does not fit, and then nothing is added).
std::size_t addEntry(fuse_req_t req, Session& s, char* at, std::size_t room,
                     const DirectoryEntry& entry, bool plus) {
  const auto next = static_cast<off_t>(entry.cookie);
  if (plus) {
    // An entry without attributes ("." and "..") gets only its inode and type: the kernel takes
    // no reference to it.
    fuse_entry_param param{};
    if (entry.attributes) param = s.entryOf(*entry.attributes);
    param.attr.st_ino = s.kernelOf(entry.inode);
    param.attr.st_mode |= entry.kind == Kind::directory ? S_IFDIR : S_IFREG;
    return fuse_add_direntry_plus(req, at, room, entry.name.c_str(), &param, next);
  }
  struct stat status {};
  status.st_ino = s.kernelOf(entry.inode);
  status.st_mode = entry.kind == Kind::directory ? S_IFDIR : S_IFREG;
  return fuse_add_direntry(req, at, room, entry.name.c_str(), &status, next);
}

// Fills the kernel's buffer from the handle's page, reading the next pages as the buffer has room,
// so that each request carries as many entries as fit; answers the bytes used of `buffer`.
std::size_t fillDirectoryBuffer(fuse_req_t req, Session& s, DirectoryStream& stream, fuse_ino_t ino,
                                std::uint64_t cookie, bool plus, std::vector<char>& buffer) {
  std::size_t position = stream.resume(cookie, plus, s.changes());
  if (position == DirectoryStream::none) {
    readPage(s, stream, ino, cookie, plus);
    position = 0;
  }
  const std::size_t size = buffer.size();
  std::size_t used = 0;
  while (true) {
    if (position == stream.entries.size()) {
      if (stream.entries.empty()) break;  // the end of the listing
      // Entries already in the buffer (and counted as the kernel's references) go out even when
      // the next page fails: the kernel asks again after the last of them and meets the failure.
      try {
        readPage(s, stream, ino, stream.entries.back().cookie, plus);
      } catch (...) {
        if (used == 0) throw;
        break;
      }
      position = 0;
      continue;
    }
    const DirectoryEntry& entry = stream.entries[position];
    std::size_t needed = addEntry(req, s, buffer.data() + used, size - used, entry, plus);
    if (needed > size - used) break;  // the kernel asks again from the last cookie it got
    used += needed;
    stream.next = ++position;
    // The kernel takes a reference to every entry of a plus listing but "." and "..".
    if (plus && entry.attributes && !isDot(entry.name)) s.remember(*entry.attributes);
  }
  return used;
}

void readDirectory(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                   fuse_file_info* info, bool plus) {
  Session::serve(req, [&](Session& s) {
    DirectoryStream& stream = streamOf(info);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    {
      MutexLock lock(stream.mutex);
      used = fillDirectoryBuffer(req, s, stream, ino, static_cast<std::uint64_t>(offset), plus,
                                 buffer);
    }
    // Once answered, the kernel may release the handle at once: its stream is not touched again.
    fuse_reply_buf(req, buffer.data(), used);
  });
}

void readDirectoryNames(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                        fuse_file_info* info) {
  readDirectory(req, ino, size, offset, info, false);
}

void readDirectoryPlus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                       fuse_file_info* info) {
  readDirectory(req, ino, size, offset, info, true);
}

void openDirectory(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  Session& s = Session::of(req);
  DirectoryStream* stream = s.openStream();
  info->fh = reinterpret_cast<std::uintptr_t>(stream);
  // An open that the caller gave up on meanwhile is never released: its stream goes now.
  if (fuse_reply_open(req, info) != 0) s.releaseStream(stream);
}

void releaseDirectory(fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
  Session::of(req).releaseStream(&streamOf(info));
  fuse_reply_err(req, 0);
}

void openFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  Session::serve(req, [&](Session& s) {
    const OpenModes modes = modesOf(info->flags);
    MutexLock opening(s.openings);
    s.core.open(s.coreOf(ino), modes);
    s.opened(ino, modes);
    info->keep_cache = 1;  // cached pages stay until an invalidation says otherwise
    fuse_reply_open(req, info);
  });
}

// A buffer that starts on a page boundary and grows to the largest size asked of it.
class PageAlignedBuffer {
 public:
  std::uint8_t* atLeast(std::size_t size) {
    if (size > capacity_) {
      constexpr std::size_t kPage = 4096;
      const std::size_t rounded = (size + kPage - 1) / kPage * kPage;
      void* block = std::aligned_alloc(kPage, rounded);
      if (block == nullptr) throw std::bad_alloc();
      data_.reset(static_cast<std::uint8_t*>(block));
      capacity_ = rounded;
    }
    return data_.get();
  }

 private:
  struct Free {
    void operator()(std::uint8_t* block) const { std::free(block); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t capacity_ = 0;
};

void readFile(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info*) {
  Session::serve(req, [&](Session& s) {
    // Each serving thread reads into a buffer of its own, kept across requests: the reply copies
    // it to the kernel before the thread serves another. The buffer starts on a page: the
    // kernel copies from a page-aligned source several times faster than from one a few bytes
    // past a page, which is where the allocator puts a plain heap block.
    thread_local PageAlignedBuffer buffer;
    std::uint8_t* data = buffer.atLeast(size);
    const std::int64_t count = s.core.readInto(s.coreOf(ino), offset, std::span(data, size));
    fuse_reply_buf(req, reinterpret_cast<const char*>(data), static_cast<std::size_t>(count));
  });
}

void writeFile(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t offset,
               fuse_file_info*) {
  Session::serve(req, [&](Session& s) {
    s.changed();
    std::int64_t written = s.core.write(
        s.coreOf(ino), offset, ByteView(reinterpret_cast<const std::uint8_t*>(data), size));
    fuse_reply_write(req, static_cast<std::size_t>(written));
  });
}

void releaseFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
  Session& s = Session::of(req);
  s.changed();  // the last writer's close commits the file
  {
    MutexLock releasing(s.openings);
    s.core.close(s.coreOf(ino), s.released(ino, modesOf(info->flags)));
  }
  fuse_reply_err(req, 0);
}

// A file's fsync (and fdatasync: the core keeps nothing that only one of them would skip).
void syncFile(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  Session::serve(req, [&](Session& s) {
    s.core.syncFile(s.coreOf(ino));
    fuse_reply_err(req, 0);
  });
}

void createFile(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info) {
  Session::serve(req, [&](Session& s) {
    s.changed();
    ItemAttributes attributes = s.core.createItem(name, Kind::file, coreInode(parent));
    const OpenModes modes = modesOf(info->flags);
    MutexLock opening(s.openings);
    s.core.open(attributes.inode, modes);
    fuse_entry_param entry = s.entryOf(attributes);
    s.remember(attributes);
    s.opened(entry.ino, modes);
    info->keep_cache = 1;
    fuse_reply_create(req, &entry, info);
  });
}

void makeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Session::serve(req, [&](Session& s) {
    s.changed();
    ItemAttributes attributes = s.core.createItem(name, Kind::directory, coreInode(parent));
    fuse_entry_param entry = s.entryOf(attributes);
    s.remember(attributes);
    fuse_reply_entry(req, &entry);
  });
}

void removeItem(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session::serve(req, [&](Session& s) {
    s.changed();
    const std::uint64_t inode = s.core.lookup(name, coreInode(parent)).inode;
    s.core.remove(inode, name, coreInode(parent));
    fuse_reply_err(req, 0);
  });
}

void renameItem(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                const char* newName, unsigned int flags) {
  Session::serve(req, [&](Session& s) {
    s.changed();
    if (flags & RENAME_EXCHANGE) throw std::system_error(EINVAL, std::generic_category());
    const std::uint64_t inode = s.core.lookup(name, coreInode(parent)).inode;
    std::optional<std::uint64_t> replacing;
    try {
      replacing = s.core.lookup(newName, coreInode(newParent)).inode;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::no_such_file_or_directory) throw;
    }
    if (replacing && (flags & RENAME_NOREPLACE)) {
      throw std::system_error(EEXIST, std::generic_category());
    }
    RenameResult result =
        s.core.rename(inode, coreInode(parent), name, newName, coreInode(newParent), replacing);
    s.moved(s.kernelOf(inode), result.inode, newParent, result.name);
    // The kernel now has the item under the requested name; when the core answered another name
    // (the replaced file's, which differs in case), that entry must go.
    if (result.name != newName) s.invalidateLater(newParent, newName);
    fuse_reply_err(req, 0);
  });
}

void fileSystemStatistics(fuse_req_t req, fuse_ino_t) {
  Session::serve(req, [&](Session& s) {
    VolumeStatistics statistics = s.core.volumeStatistics();
    struct statvfs status {};
    status.f_bsize = kBlockSize;
    status.f_frsize = kBlockSize;
    status.f_blocks = statistics.totalBytes / kBlockSize;
    status.f_bfree = statistics.availableBytes / kBlockSize;
    status.f_bavail = statistics.availableBytes / kBlockSize;
    status.f_namemax = 255;
    fuse_reply_statfs(req, &status);
  });
}

void setXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, std::size_t size,
              int flags) {
  Session::serve(req, [&](Session& s) {
    if (isKernelAttribute(name)) throw std::system_error(EOPNOTSUPP, std::generic_category());
    XattrPolicy policy = (flags & XATTR_CREATE)    ? XattrPolicy::mustCreate
                         : (flags & XATTR_REPLACE) ? XattrPolicy::mustReplace
                                                   : XattrPolicy::alwaysSet;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value);
    s.core.setXattr(name, Bytes(bytes, bytes + size), s.coreOf(ino), policy);
    fuse_reply_err(req, 0);
  });
}

void getXattr(fuse_req_t req, fuse_ino_t ino, const char* name, std::size_t size) {
  Session::serve(req, [&](Session& s) {
    if (isKernelAttribute(name)) throw std::system_error(EOPNOTSUPP, std::generic_category());
    Bytes value = s.core.xattr(name, s.coreOf(ino));
    replyXattr(req, value.data(), value.size(), size);
  });
}

void listXattrs(fuse_req_t req, fuse_ino_t ino, std::size_t size) {
  Session::serve(req, [&](Session& s) {
    std::string names;
    for (const std::string& name : s.core.xattrNames(s.coreOf(ino))) {
      names.append(name).push_back('\0');
    }
    replyXattr(req, names.data(), names.size(), size);
  });
}

void removeXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Session::serve(req, [&](Session& s) {
    if (isKernelAttribute(name)) throw std::system_error(EOPNOTSUPP, std::generic_category());
    s.core.setXattr(name, std::nullopt, s.coreOf(ino), XattrPolicy::remove);
    fuse_reply_err(req, 0);
  });
}

const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops{};
  ops.init = initialise;
  ops.destroy = endSession;
  ops.lookup = lookup;
  ops.forget = forget;
  ops.forget_multi = forgetMany;
  ops.getattr = getAttributes;
  ops.setattr = setAttributes;
  ops.opendir = openDirectory;
  ops.readdir = readDirectoryNames;
  ops.readdirplus = readDirectoryPlus;
  ops.releasedir = releaseDirectory;
  ops.open = openFile;
  ops.read = readFile;
  ops.write = writeFile;
  ops.release = releaseFile;
  ops.fsync = syncFile;
  ops.create = createFile;
  ops.mkdir = makeDirectory;
  ops.unlink = removeItem;
  ops.rmdir = removeItem;
  ops.rename = renameItem;
  ops.statfs = fileSystemStatistics;
  ops.setxattr = setXattr;
  ops.getxattr = getXattr;
  ops.listxattr = listXattrs;
  ops.removexattr = removeXattr;
  return ops;
}();

// Reads of a file reach the volume as large as the kernel's read-ahead window for it: 128 KiB by
// default, 8,192 requests per GiB. A FUSE server can only lower that window when the session
// starts, so it is raised to 1 MiB (the largest request the session takes) through the volume's
// device once it is mounted; that needs root, and otherwise the default stays. The device is asked
// of the mount's root, so the session must already serve.
void raiseReadAhead(dev_t device) {
  std::ofstream knob("/sys/class/bdi/" + std::to_string(major(device)) + ":" +
                     std::to_string(minor(device)) + "/read_ahead_kb");
  knob << kReadAheadKiB << std::flush;
}

// The arguments of one session: a program name and the mount options.
class Arguments final {
 public:
  Arguments() {
    for (const char* argument :
         {"quillbox-test-volume", "-o", "default_permissions,fsname=quillbox,subtype=Brakken"}) {
      if (fuse_opt_add_arg(&args_, argument) != 0) throw std::bad_alloc();
    }
  }
  ~Arguments() { fuse_opt_free_args(&args_); }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  fuse_args* get() { return &args_; }

 private:
  fuse_args args_ = FUSE_ARGS_INIT(0, nullptr);
};

}  // namespace

FuseVolume::Session::Session(DriveFileSystemCore& core, const std::filesystem::path& mountPoint,
                             Options options)
    : core(core),
      cacheTimeout(static_cast<double>(options.cacheTimeout.count())),
      mountPoint_(std::filesystem::absolute(mountPoint)) {
  {
    // What changed before the kernel knew anything it does not need to hear of.
    MutexLock applying(applying_);
    changePosition_ = core.nodeChangePosition();
  }
  // A volume's mount that a server which died left here is taken over.
  detachEndedMount(mountPoint_.lexically_normal(), "fuse.Brakken");
  Arguments arguments;
  session_ = fuse_session_new(arguments.get(), &kOperations, sizeof kOperations, this);
  if (session_ == nullptr) throw std::runtime_error("cannot start a FUSE session");
  if (fuse_session_mount(session_, mountPoint.c_str()) != 0) {
    fuse_session_destroy(session_);
    throw std::runtime_error("cannot mount a FUSE volume at " + mountPoint.string());
  }
  loop_ = std::thread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    MutexLock lock(mutex_);
    served_ = true;
    servingEnded_.notify_all();
  });
  invalidator_ = std::jthread([this](std::stop_token stop) { runInvalidations(stop); });
  struct stat status {};
  if (::stat(mountPoint_.c_str(), &status) == 0) {
    device_ = status.st_dev;
    raiseReadAhead(device_);
  }
}

FuseVolume::Session::~Session() {
  invalidator_.request_stop();
  invalidator_.join();
  FileDescriptor root = openServedRoot();
  fuse_session_exit(session_);
  if (!root.valid()) {
    // The kernel ended the session, or the mount left this namespace: once unmounted here the
    // kernel ends the connection, which ends the serving threads' reads.
    fuse_session_unmount(session_);
    loop_.join();
  } else {
    // The serving threads wait in reads of the device, which end only with a request or with the
    // connection, and the connection lasts while any mount of it does, in any namespace: a
    // process that made a namespace of its own while this was mounted holds a copy that the
    // unmount here does not reach, and would keep the threads, and the process, waiting for as
    // long as it lives. So the threads are woken by requests until the loop has ended; then the
    // close of the device drops its last reference, which ends the connection for every copy
    // (they answer that it is gone) and a request of the waker that no thread read.
    std::jthread waker([this, &root] { wakeServing(root); });
    loop_.join();
    fuse_session_unmount(session_);
  }
  fuse_session_destroy(session_);
}

FileDescriptor FuseVolume::Session::openServedRoot() const {
  // Asked before the exit, so that a serving thread answers what the kernel does not know.
  FileDescriptor root(::open(mountPoint_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!root.valid() || ::fstat(root.get(), &status) != 0 || status.st_dev != device_) return {};
  return root;
}

void FuseVolume::Session::wakeServing(const FileDescriptor& root) {
  // A file system's statistics are never cached: each call is a request to a serving thread.
  struct statfs statistics {};
  while (!servingDone() && ::fstatfs(root.get(), &statistics) == 0) {
  }
}

bool FuseVolume::Session::servingDone() {
  MutexLock lock(mutex_);
  return served_;
}

void FuseVolume::Session::waitUntilUnmounted(std::stop_token stop) {
  MutexLock lock(mutex_);
  servingEnded_.wait(lock, stop, [&]() REQUIRES(mutex_) { return served_; });
}

fuse_entry_param FuseVolume::Session::entryOf(const ItemAttributes& attributes) {
  fuse_entry_param entry{};
  entry.ino = kernelOf(attributes.inode);
  entry.attr = statOf(attributes);
  entry.attr.st_ino = entry.ino;
  entry.attr_timeout = cacheTimeout;
  entry.entry_timeout = cacheTimeout;
  return entry;
}

void FuseVolume::Session::remember(const ItemAttributes& attributes) {
  MutexLock lock(mutex_);
  Known& known = known_[kernelOfLocked(attributes.inode)];
  mostKnown_ = std::max(mostKnown_, known_.size());
  ++known.lookups;
  known.parent = kernelInode(attributes.parentInode);
  known.name = attributes.name;
}

bool FuseVolume::Session::forget(fuse_ino_t ino, std::uint64_t count) {
  MutexLock lock(mutex_);
  auto known = known_.find(ino);
  if (known == known_.end()) return false;
  known->second.lookups -= std::min(count, known->second.lookups);
  if (known->second.lookups > 0) return false;
  known_.erase(known);
  if (auto renumbered = renumbered_.find(ino); renumbered != renumbered_.end()) {
    auto back = kernelInodes_.find(renumbered->second);
    if (back != kernelInodes_.end() && back->second == ino) kernelInodes_.erase(back);
    renumbered_.erase(renumbered);
    renumberedCount_.store(renumbered_.size());
  }
  if (known_.size() <= mostKnown_ / 2 && known_.size() + kLeastForgottenToRelease <= mostKnown_) {
    mostKnown_ = known_.size();
    releaseDue_ = true;
    invalidationsWaiting_.notify_one();
  }
  return true;
}

void FuseVolume::Session::moved(fuse_ino_t ino, std::uint64_t inode, fuse_ino_t parent,
                                const std::string& name) {
  MutexLock lock(mutex_);
  if (auto known = known_.find(ino); known != known_.end()) {
    known->second.parent = parent;
    known->second.name = name;
  }
  const std::uint64_t earlier = renumbered_.contains(ino) ? renumbered_.at(ino) : coreInode(ino);
  if (inode == earlier) return;
  // Kernel inodes that stood for the item already follow it too.
  for (auto& [kernel, core] : renumbered_) {
    if (core == earlier) core = inode;
  }
  kernelInodes_.erase(earlier);
  renumbered_[ino] = inode;
  kernelInodes_[inode] = ino;
  renumberedCount_.store(renumbered_.size());
}

fuse_ino_t FuseVolume::Session::kernelOf(std::uint64_t inode) {
  if (renumberedCount_.load() == 0) return kernelInode(inode);
  MutexLock lock(mutex_);
  return kernelOfLocked(inode);
}

fuse_ino_t FuseVolume::Session::kernelOfLocked(std::uint64_t inode) {
  auto found = kernelInodes_.find(inode);
  return found == kernelInodes_.end() ? kernelInode(inode) : found->second;
}

std::uint64_t FuseVolume::Session::coreOf(fuse_ino_t ino) {
  if (renumberedCount_.load() == 0) return coreInode(ino);
  MutexLock lock(mutex_);
  return coreOfLocked(ino);
}

std::uint64_t FuseVolume::Session::coreOfLocked(fuse_ino_t ino) {
  auto found = renumbered_.find(ino);
  return found == renumbered_.end() ? coreInode(ino) : found->second;
}

void FuseVolume::Session::opened(fuse_ino_t ino, OpenModes modes) {
  MutexLock lock(mutex_);
  Handles& handles = handles_[ino];
  if (modes.contains(OpenModes::read)) ++handles.readers;
  if (modes.contains(OpenModes::write)) ++handles.writers;
}

OpenModes FuseVolume::Session::released(fuse_ino_t ino, OpenModes modes) {
  MutexLock lock(mutex_);
  Handles& handles = handles_[ino];
  if (modes.contains(OpenModes::read)) --handles.readers;
  if (modes.contains(OpenModes::write)) --handles.writers;
  OpenModes remaining;
  if (handles.readers > 0) remaining.insert(OpenModes::read);
  if (handles.writers > 0) remaining.insert(OpenModes::write);
  if (remaining.isEmpty()) handles_.erase(ino);
  return remaining;
}

void FuseVolume::Session::invalidateLater(fuse_ino_t parent, std::string name) {
  {
    MutexLock lock(mutex_);
    pendingInvalidations_.emplace_back(parent, std::move(name));
  }
  invalidationsWaiting_.notify_one();
}

DirectoryStream* FuseVolume::Session::openStream() {
  auto stream = std::make_unique<DirectoryStream>();
  DirectoryStream* opened = stream.get();
  MutexLock lock(mutex_);
  streams_.emplace(opened, std::move(stream));
  return opened;
}

void FuseVolume::Session::releaseStream(DirectoryStream* stream) {
  std::unique_ptr<DirectoryStream> released;
  {
    MutexLock lock(mutex_);
    auto found = streams_.find(stream);
    if (found == streams_.end()) return;
    released = std::move(found->second);
    streams_.erase(found);
  }
  // The kernel releases a handle only after its last request was answered; taking the stream's
  // lock once orders this thread after the one that served that request.
  MutexLock lock(released->mutex);
}

void FuseVolume::Session::invalidateEntry(fuse_ino_t parent, const std::string& name) {
  // Fails harmlessly (ENOENT) when the kernel holds no such entry.
  fuse_lowlevel_notify_inval_entry(session_, parent, name.c_str(), name.size());
}

// An invalidation waits for the kernel's locks of the request that asked for it, so it runs here
// rather than on a serving thread; so does the release of the memory of forgotten inodes, which
// walks the allocator's heaps.
void FuseVolume::Session::runInvalidations(std::stop_token stop) {
  MutexLock lock(mutex_);
  while (invalidationsWaiting_.wait(lock, stop, [&]() REQUIRES(mutex_) {
    return releaseDue_ || !pendingInvalidations_.empty();
  })) {
    if (releaseDue_) {
      releaseDue_ = false;
      lock.unlock();
      releaseFreedMemory();
      lock.lock();
      continue;
    }
    auto [parent, name] = std::move(pendingInvalidations_.front());
    pendingInvalidations_.pop_front();
    lock.unlock();
    invalidateEntry(parent, name);
    lock.lock();
  }
}

RemoteChanges FuseVolume::Session::applyRemoteChanges() {
  MutexLock applying(applying_);
  changed();
  NodeChanges delta = core.nodeChangesAfter(changePosition_);
  changePosition_ = delta.position;
  if (!delta.complete) return applyAllRemoteChanges();

  // Only the rows that changed, and of them those the kernel knows, are checked; a row's cached
  // name goes when the row is gone or is now under another name. A name the kernel may hold in a
  // folder it knows for another item (a row that came in under the name of a local one) goes too.
  std::vector<std::uint64_t> inodes;
  std::vector<std::pair<fuse_ino_t, std::string>> entries;
  {
    MutexLock lock(mutex_);
    for (const NodeChanges::Row& row : delta.rows) {
      std::optional<fuse_ino_t> parent;
      if (row.parentInode) parent = kernelInode(*row.parentInode);
      auto known = known_.find(kernelOfLocked(row.inode));
      const bool knownThere =
          known != known_.end() && parent == known->second.parent && row.name == known->second.name;
      if (known != known_.end()) {
        inodes.push_back(row.inode);
        if (!knownThere) entries.emplace_back(known->second.parent, known->second.name);
      }
      if (parent && !knownThere && (*parent == FUSE_ROOT_ID || known_.contains(*parent))) {
        entries.emplace_back(*parent, row.name);
      }
    }
  }
  RemoteChanges changes = core.collectRemoteChanges(inodes, delta.folders);
  // A changed folder's listing and attributes go; the names in it stay unless they changed.
  std::vector<fuse_ino_t> changedInodes = changedDirectories(changes);
  for (std::uint64_t inode : changes.removedInodes) changedInodes.push_back(kernelOf(inode));
  for (std::uint64_t inode : changes.contentChangedInodes) changedInodes.push_back(kernelOf(inode));
  for (const auto& [parent, name] : entries) invalidateEntry(parent, name);
  for (fuse_ino_t ino : changedInodes) fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
  return changes;
}

std::vector<fuse_ino_t> FuseVolume::Session::changedDirectories(const RemoteChanges& changes) {
  std::vector<fuse_ino_t> directories;
  for (const std::string& path : changes.changedDirectoryPaths) {
    std::uint64_t directory = DriveFileSystemCore::rootInode;
    try {
      std::istringstream pieces(path);
      for (std::string name; std::getline(pieces, name, '/');) {
        if (!name.empty()) directory = core.lookup(name, directory).inode;
      }
    } catch (...) {
      continue;  // gone again meanwhile: nothing of it to refresh
    }
    directories.push_back(kernelInode(directory));
  }
  return directories;
}

RemoteChanges FuseVolume::Session::applyAllRemoteChanges() {
  std::vector<std::uint64_t> inodes;
  {
    MutexLock lock(mutex_);
    for (const auto& [ino, known] : known_) inodes.push_back(coreOfLocked(ino));
  }
  RemoteChanges changes = core.collectRemoteChanges(inodes);

  std::vector<std::pair<fuse_ino_t, std::string>> entries;
  std::vector<fuse_ino_t> changedInodes;
  std::vector<fuse_ino_t> directories = changedDirectories(changes);
  {
    MutexLock lock(mutex_);
    for (std::uint64_t inode : changes.removedInodes) {
      auto known = known_.find(kernelOfLocked(inode));
      if (known != known_.end()) entries.emplace_back(known->second.parent, known->second.name);
      changedInodes.push_back(kernelOfLocked(inode));
    }
    for (std::uint64_t inode : changes.contentChangedInodes) {
      changedInodes.push_back(kernelOfLocked(inode));
    }
    // Every cached name in a changed directory: any of them may have gone or changed.
    for (fuse_ino_t directory : directories) {
      changedInodes.push_back(directory);
      for (const auto& [ino, known] : known_) {
        if (known.parent == directory) entries.emplace_back(directory, known.name);
      }
    }
  }
  for (const auto& [parent, name] : entries) invalidateEntry(parent, name);
  for (fuse_ino_t ino : changedInodes) fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
  return changes;
}

FuseVolume::FuseVolume(DriveFileSystemCore& core, const std::filesystem::path& mountPoint,
                       Options options)
    : session_(std::make_unique<Session>(core, mountPoint, options)) {
  if (options.guarded && ::geteuid() == 0 && session_->device() != 0) {
    guard_ = std::make_unique<MountGuard>(session_->device());
  }
}

FuseVolume::FuseVolume(DriveFileSystemCore& core, const std::filesystem::path& mountPoint)
    : FuseVolume(core, mountPoint, Options{}) {}

bool canMountFuseVolume() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

FuseVolume::~FuseVolume() = default;

RemoteChanges FuseVolume::applyRemoteChanges() { return session_->applyRemoteChanges(); }

void FuseVolume::waitUntilUnmounted(std::stop_token stop) {
  session_->waitUntilUnmounted(std::move(stop));
}

void FuseVolume::waitUntilUnmountedOrSignalled(const sigset_t& signals) {
  std::stop_source interrupted;
  std::jthread signalWaiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    interrupted.request_stop();
  });
  waitUntilUnmounted(interrupted.get_token());
  // A thread blocked in sigwait ends only with a signal: the wait is over either way.
  if (!interrupted.stop_requested()) pthread_kill(signalWaiter.native_handle(), SIGTERM);
}

}  // namespace varnel::testing
