// Varnel/platform/os/user_defaults.h
//
// User settings: a named domain of values (numbers, booleans, texts, lists, dictionaries) that
// every process of the user sees, kept as one JSON object in one file. Numbers are JSON numbers and
// booleans are JSON true and false; a boolean also reads as the number 1 or 0, and a number that is
// exactly 0 or 1 also reads as a boolean (integerValue, boolValue).
//
// Readers take no lock: writers replace the file atomically, so every read sees one complete
// version. Writers change the domain under an exclusive advisory lock on the lock file beside it
// ("<file>.lock"), reading, changing and writing in one step, so that writers in several threads
// or processes never lose one another's changes.
//
// The file is read only when it is a regular file of at most maxFileSize bytes reached without a
// symbolic link at its last component, and never blocks (a FIFO put in its place is refused).
// Writers write only into folders private to the user (ensurePrivateDirectories) and never
// replace a file that exists but could not be read, so no entry is lost to a failed read.

#ifndef VARNEL_PLATFORM_OS_USER_DEFAULTS_H_
#define VARNEL_PLATFORM_OS_USER_DEFAULTS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace varnel {

// A handle on one domain: cheap to copy, safe to use from any thread and any number of processes.
class UserDefaults final {
 public:
  // A domain file larger than this is refused: a domain holds a few preference values.
  static constexpr std::size_t maxFileSize = 64 * 1024;

  // The domain kept in `file`. Before every write, the folders from `private_root` (a folder above
  // the file; empty: the file's own folder) down to the file's folder are made private or checked
  // (ensurePrivateDirectories); folders missing above `private_root` are made (mode 0700) too. An
  // empty `file` stands for a domain kept nowhere: it reads as empty and every write fails.
  explicit UserDefaults(std::filesystem::path file, std::filesystem::path private_root = {});

  // The domain named `suite_name`, kept in "<folder>/<suite_name>.json", with `private_root` as
  // above. Nothing when the name is not a portable file name (so that it cannot name a file
  // outside `folder`).
  static std::optional<UserDefaults> suite(const std::filesystem::path& folder,
                                           std::string_view suite_name,
                                           const std::filesystem::path& private_root = {});

  // The file that holds the domain.
  const std::filesystem::path& file() const { return file_; }

  // Every entry of the domain as stored now. A missing file, and a malformed one (not JSON, not a
  // JSON object, cut short), read as an empty domain. Throws std::filesystem::filesystem_error
  // naming the file when it exists but cannot be read: no access or an I/O error (its errno), a
  // symbolic link (ELOOP), not a regular file (EINVAL), larger than maxFileSize (EFBIG).
  nlohmann::ordered_json entries() const;

  // As entries(), but a file that cannot be read also reads as an empty domain. Never throws but
  // std::bad_alloc.
  nlohmann::ordered_json dictionary() const;

  // Makes or checks the folders (see the constructor), holds the domain's lock, removes the
  // temporary files of writes killed before they finished, reads the entries as `entries` does,
  // lets `change` edit them and writes the result back atomically (file mode 0600). Entries that
  // `change` leaves alone are kept as they were. When `change` throws, nothing is written and the
  // exception propagates. Throws std::filesystem::filesystem_error when a folder is not private or
  // cannot be made, the lock cannot be had (a symbolic link at the lock file is refused), the file
  // cannot be read (as entries()), the result is larger than maxFileSize (EFBIG) or cannot be
  // written; the stored domain is then unchanged. `change` must not write to this domain itself
  // (that would wait for the lock it runs under).
  void modify(const std::function<void(nlohmann::ordered_json& entries)>& change) const;

  // The value of a stored number as a 64-bit integer: integers as they are, floating-point numbers
  // cut toward zero and held within the 64-bit range, booleans as 1 and 0. Nothing for any other
  // kind of value (texts, lists, dictionaries, null).
  static std::optional<std::int64_t> integerValue(const nlohmann::ordered_json& value);

  // The value of a stored boolean: true and false, and also a number that is exactly 1 or 0.
  // Nothing for anything else (other numbers, texts such as "NO", ...).
  static std::optional<bool> boolValue(const nlohmann::ordered_json& value);

 private:
  std::filesystem::path lockFile() const;

  std::filesystem::path file_;
  std::filesystem::path privateRoot_;  // never empty unless file_ is
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_USER_DEFAULTS_H_
