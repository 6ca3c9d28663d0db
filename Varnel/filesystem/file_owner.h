// Varnel/filesystem/file_owner.h
//
// The owner that the file-system core reports for every item of the volume: one user and one
// group, taken from the mount arguments or from the running process. A plain value: copyable,
// comparable and hashable.

#ifndef VARNEL_FILESYSTEM_FILE_OWNER_H_
#define VARNEL_FILESYSTEM_FILE_OWNER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/store/record_hash.h"

namespace varnel {

struct FileOwner {
  // Gives the group of a user whose group the mount arguments do not name.
  using DefaultGroup = std::function<std::uint32_t(std::uint32_t uid)>;

  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  // The real user and group of the running process.
  static FileOwner current();

  // The primary group of user `uid` in the user database (getpwuid_r), or the real group of the
  // running process when the user has no entry or the database cannot be read. Thread-safe.
  static std::uint32_t userGroup(std::uint32_t uid);

  // The owner named by mount `arguments` ("-u 501", "-u501", "-o uid=501,gid=20", "uid=501" and
  // their "-g"/"gid=" forms; later arguments override earlier ones). Absent when no argument sets
  // a user; the group is the one the arguments set, or `defaultGroup(uid)` when none does.
  // Arguments are bytes as the mount tool passed them: anything that does not parse is skipped,
  // never an error. A number is decimal, at most 4,294,967,295, with an optional "+" (and "-"
  // only before zeros, which gives 0). Thread-safe; never throws but what `defaultGroup` throws.
  static std::optional<FileOwner> parse(const std::vector<std::string>& arguments,
                                        const DefaultGroup& defaultGroup = &userGroup);

  friend bool operator==(const FileOwner&, const FileOwner&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::FileOwner> {
  std::size_t operator()(const varnel::FileOwner& owner) const noexcept {
    return varnel::hashRecordFields(owner.uid, owner.gid);
  }
};

#endif  // VARNEL_FILESYSTEM_FILE_OWNER_H_
