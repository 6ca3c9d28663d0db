// Varnel/platform/os/secret_store.h
//
// The secret store: small secrets of the user (the token pair, the device key, the account keys),
// each kept as one item named by a service and an account, so that every process of the product
// that shares the store finds them. `SecretStore` is the small interface a desktop keyring service
// could also meet; `FileSecretStore` keeps each item in a file of its own.
//
// Nothing in this layer writes a secret to a log line or puts it in an error: errors carry an
// errno and the item's name only.

#ifndef VARNEL_PLATFORM_OS_SECRET_STORE_H_
#define VARNEL_PLATFORM_OS_SECRET_STORE_H_

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {

// Names one item, as the keychain does with a service and an account.
struct SecretItem {
  std::string service;
  std::string account;

  friend bool operator==(const SecretItem&, const SecretItem&) = default;
};

// A failure of the store other than "no such item": the errno of what failed. Comparable.
class SecretStoreError final : public std::exception {
 public:
  explicit SecretStoreError(int errorNumber);

  int errorNumber() const { return errorNumber_; }

  // "Secret store error <errno>: <the system's text for it>".
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const SecretStoreError& a, const SecretStoreError& b) {
    return a.errorNumber_ == b.errorNumber_;
  }

 private:
  int errorNumber_;
  std::string description_;
};

// Where secrets are kept. Implementations are safe for concurrent use from any thread and any
// process that shares them; a save replaces the whole item in one step (the last save wins).
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's data, or nothing when there is no such item (which is not an error).
  // Throws SecretStoreError.
  virtual std::optional<Bytes> load(const SecretItem& item) const = 0;

  // Creates the item or replaces its data. Throws SecretStoreError; the item keeps its old data
  // then.
  virtual void save(const SecretItem& item, ByteView data) const = 0;

  // Deletes the item; succeeds when there is none. Throws SecretStoreError.
  virtual void remove(const SecretItem& item) const = 0;
};

// Keeps each item in the file "<service>@<account>" of one folder. The folder (made with mode
// 0700 by the first save when missing, as are missing folders above it) must be a real folder
// owned by the effective user without access for group or others; each item must be a regular file
// of that user without such access (made with mode 0600). Anything else in their place (a folder of
// mode 0755, a file of another user, a symbolic link) is refused with EACCES (ELOOP for a symbolic
// link), never followed and never repaired. A missing folder or file is "no such item".
//
// A save writes a temporary file in the folder, syncs it, renames it over the item and syncs the
// folder: a crash at any point leaves the old data or the new, never a torn file. A temporary file
// left by a crash holds a secret under the same protection as the items; it is never read, and the
// next save or removal of its item deletes it. Saves and removals hold an exclusive advisory lock
// on the folder (flock), so that they run one at a time across threads and processes and that
// deletion never takes the temporary file of a save still running. Loads take no lock.
//
// A load that finds the folder and the item as it last read them (the same file: device, inode,
// size, times of change) answers from memory without opening either: every save, of any process,
// puts a new file in the item's place, which the next load reads. Reads are as cheap as two
// looks at names, which an item read on every call of a client needs.
//
// The service and the account must each be a portable file name (letters, digits, ".", "-", "_";
// see isPortableFileName), else the operation fails with EINVAL; "@" keeps the pair unambiguous.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  std::optional<Bytes> load(const SecretItem& item) const override;
  void save(const SecretItem& item, ByteView data) const override;
  void remove(const SecretItem& item) const override;

 private:
  // Which file an item's data was read from.
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;

    bool matches(const struct stat& info) const;
    static Identity of(const struct stat& info);
  };
  struct Cached {
    Identity identity;
    Bytes data;
  };

  // The data of the item file `name` as last read, when the folder is private and the item's
  // file is still the one it was read from; none otherwise.
  std::optional<Bytes> cached(const std::string& name) const;
  // Drops what `cached` keeps of `name`.
  void forget(const std::string& name) const;

  std::filesystem::path folder_;
  mutable Mutex cacheMutex_;
  mutable std::map<std::string, Cached> cache_ GUARDED_BY(cacheMutex_);
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_SECRET_STORE_H_
