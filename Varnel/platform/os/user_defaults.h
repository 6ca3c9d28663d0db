// Varnel/platform/os/user_defaults.h
//
// Stands for the platform's user defaults: a named domain of preference values (numbers, booleans,
// texts, lists, dictionaries) that every process of the user sees. On Linux a domain is one JSON
// object kept in one file. Numbers are JSON numbers and booleans are JSON true and false; as with
// the platform's number objects, a boolean also reads as the number 1 or 0, and a number that is
// exactly 0 or 1 also reads as a boolean (integerValue, boolValue).
//
// Readers take no lock: writers replace the file atomically, so every read sees one complete
// version. Writers change the domain under an exclusive advisory lock on the lock file beside it
// ("<file>.lock"), reading, changing and writing in one step, so that writers in several threads
// or processes never lose one another's changes.

#ifndef VARNEL_PLATFORM_OS_USER_DEFAULTS_H_
#define VARNEL_PLATFORM_OS_USER_DEFAULTS_H_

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
  // The domain kept in `file`. Folders missing above it are made (mode 0700) on the first write.
  // An empty path stands for a domain kept nowhere: it reads as empty and every write fails.
  explicit UserDefaults(std::filesystem::path file);

  // The domain named `suite_name`, kept in "<folder>/<suite_name>.json". Nothing when the name is
  // not a portable file name (so that it cannot name a file outside `folder`).
  static std::optional<UserDefaults> suite(const std::filesystem::path& folder,
                                           std::string_view suite_name);

  // The file that holds the domain.
  const std::filesystem::path& file() const { return file_; }

  // Every entry of the domain as stored now. A missing, unreadable or malformed file (not JSON,
  // not a JSON object, cut short) reads as an empty domain. Never throws but std::bad_alloc.
  nlohmann::ordered_json dictionary() const;

  // Holds the domain's lock, reads the entries as `dictionary` does, lets `change` edit them and
  // writes the result back atomically (file mode 0600). Entries that `change` leaves alone are kept
  // as they were. When `change` throws, nothing is written and the exception propagates. Throws
  // std::filesystem::filesystem_error when the folder, the lock or the file cannot be made or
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
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_USER_DEFAULTS_H_
