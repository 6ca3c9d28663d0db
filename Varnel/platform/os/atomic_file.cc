/*
 * Replaces files by writing a temporary file in the same folder, syncing it and renaming it over
 * the target, and clears away temporary files that a killed process left. Both
 * replaceFileAtomically overloads end in replaceIn, where a TemporaryFile owns the new file until
 * commit, so an exception before that removes it. Creation and clean-up share temporaryNamePrefix
 * and kTemporarySuffixLength; if they disagreed, stale files would not be recognised. The folder
 * is opened once, and later names are resolved relative to its descriptor.
 */
#include "Varnel/platform/os/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "Varnel/platform/os/folder_entries.h"

namespace varnel {
namespace {

[[noreturn]] void throwWriteError(const char* what, const std::filesystem::path& file, int error) {
  throw std::filesystem::filesystem_error(what, file,
                                          std::error_code(error, std::generic_category()));
}

// The temporary files of the entry `name` are named this followed by six letters and digits.
// Appended piece by piece: `"." + name` trips a false -Wrestrict in GCC 12 at -O3.
std::string temporaryNamePrefix(std::string_view name) {
  std::string prefix = ".";
  prefix += name;
  prefix += ".";
  return prefix;
}
constexpr std::size_t kTemporarySuffixLength = 6;

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  // The length must match exactly: for "db" the prefix ".db." has 4 characters, so ".db.Ab3xYz"
  // with 10 matches and ".db.backup1" with 11 does not.
  if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) {
    return false;
  }
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Six letters and digits for a temporary name: random, or from a counter when the kernel has no
// randomness yet. Only uniqueness matters, and O_EXCL catches any clash.
std::string temporarySuffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> counter{0};
  std::array<unsigned char, kTemporarySuffixLength> random{};
  if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) != std::ssize(random)) {
    // The counter fills the low three bytes and the process id starts at the fourth, which keeps
    // processes apart. Counter 1 and process id 258 give the bytes 1, 0, 0, 2, 1, 0 and so the
    // suffix "BAACBA".
    std::uint64_t next = counter.fetch_add(1) ^ static_cast<std::uint64_t>(::getpid()) << 24;
    for (auto& byte : random) byte = static_cast<unsigned char>(next), next >>= 8;
  }
  std::string suffix;
  for (unsigned char byte : random) suffix += kAlphabet[byte % kAlphabet.size()];
  return suffix;
}

// A new file ".<target>.XXXXXX" of mode 0600 in the folder; removed unless the rename has taken it
// over.
class TemporaryFile final {
 public:
  TemporaryFile(const FileDescriptor& folder, std::string_view target,
                const std::filesystem::path& shown)
      : folder_(folder.get()) {
    constexpr int kAttempts = 100;
    // Starting at EEXIST lets the loop run at all; after that only a name clash earns another
    // attempt with a new suffix. Any other error, or a clash on the hundredth try, is thrown
    // below.
    int error = EEXIST;
    for (int attempt = 0; attempt < kAttempts && error == EEXIST; ++attempt) {
      name_ = temporaryNamePrefix(target) + temporarySuffix();
      descriptor_.reset(::openat(folder_, name_.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                                 0600));
      error = descriptor_.valid() ? 0 : errno;
    }
    if (error != 0) throwWriteError("cannot create temporary file", shown, error);
  }
  ~TemporaryFile() {
    if (!committed_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int descriptor() const { return descriptor_.get(); }
  const std::string& name() const { return name_; }
  void commit() { committed_ = true; }

 private:
  // Borrowed, not owned: the folder must stay open until the destructor has run, since unlinkat
  // still needs it.
  int folder_;
  std::string name_;
  FileDescriptor descriptor_;
  bool committed_ = false;
};

// Returns 0 or the errno of the failed write.
int writeAll(int descriptor, std::string_view contents) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
  // remaining 6.
  while (!contents.empty()) {
    ssize_t written = ::write(descriptor, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Writes through a temporary file in `folder` and renames it to `name`; errors name `shown`.
void replaceIn(const FileDescriptor& folder, std::string_view name,
               const std::filesystem::path& shown, std::string_view contents) {
  TemporaryFile temporary(folder, name, shown);
  if (int error = writeAll(temporary.descriptor(), contents); error != 0) {
    throwWriteError("cannot write file", shown, error);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // a file with missing contents.
  if (::fsync(temporary.descriptor()) != 0) throwWriteError("cannot sync file", shown, errno);
  std::string target(name);
  // Both names lie in one open folder, so the rename stays within it even if the folder's path
  // changes meanwhile.
  if (::renameat(folder.get(), temporary.name().c_str(), folder.get(), target.c_str()) != 0) {
    throwWriteError("cannot replace file", shown, errno);
  }
  // The temporary name no longer exists after the rename, so the destructor must not unlink it,
  // even if the folder sync below throws.
  temporary.commit();
  if (::fsync(folder.get()) != 0) throwWriteError("cannot sync folder", shown, errno);
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& file, std::string_view contents) {
  std::filesystem::path parent = file.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  FileDescriptor folder(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throwWriteError("cannot open folder", file, errno);
  replaceIn(folder, file.filename().string(), file, contents);
}

void replaceFileAtomically(const FileDescriptor& folder, std::string_view name,
                           std::string_view contents) {
  replaceIn(folder, name, std::filesystem::path(name), contents);
}

void removeStaleTemporaryFiles(const std::filesystem::path& file) noexcept {
  std::filesystem::path parent = file.parent_path();
  FileDescriptor folder(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) removeStaleTemporaryFiles(folder, file.filename().native());
}

void removeStaleTemporaryFiles(const FileDescriptor& folder, std::string_view name) noexcept {
  try {
    const std::string prefix = temporaryNamePrefix(name);
    FolderListing listing(folder);
    while (std::optional<FolderListing::Entry> entry = listing.next()) {
      // Some file systems report DT_UNKNOWN for every entry, so those pass here and fstatat
      // settles their type below.
      if (entry->type != DT_REG && entry->type != DT_UNKNOWN) continue;
      if (!isTemporaryName(entry->name, prefix)) continue;
      const std::string name(entry->name);
      // The entry itself is examined, not what a link points to, so a symbolic link with a
      // matching name fails S_ISREG and stays.
      struct stat info {};
      if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode)) {
        continue;
      }
      ::unlinkat(folder.get(), name.c_str(), 0);
    }
  } catch (const std::bad_alloc&) {
    // Nothing removed: the next write tries again.
  }
}

}  // namespace varnel
