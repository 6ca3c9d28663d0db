// Varnel/platform/os/mime_database.h
//
// The MIME type of a file-name extension, from the freedesktop.org shared MIME-info database that
// the desktop, file managers and mail programs of the system use, read from "mime/globs2" in the
// user's data folder and in the system's data folders (installed by the package shared-mime-info).
//
// Only simple extension patterns ("*.pdf") are used. A pattern written exactly as the extension is
// asked for wins over one that matches only when ASCII case is ignored, which patterns marked
// case-sensitive ("cs") never do. A folder earlier in the list takes precedence: the first folder
// that has a matching pattern decides, and its "__NOGLOBS__" lines hide the patterns that later
// folders give the same type. Within a folder the highest weight wins, then the pattern listed
// first. Types of the "inode/" family (folders, devices) are not types of data and are never
// answered.

#ifndef VARNEL_PLATFORM_OS_MIME_DATABASE_H_
#define VARNEL_PLATFORM_OS_MIME_DATABASE_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnel {

// Immutable after construction; safe to use from any thread.
class MimeDatabase final {
 public:
  // The patterns of "<folder>/mime/globs2" for each of `dataFolders`, in order of precedence. A
  // folder without the file, or whose file is not a regular file of at most 8 MiB, adds nothing;
  // malformed lines are skipped. Never throws but std::bad_alloc.
  explicit MimeDatabase(const std::vector<std::filesystem::path>& dataFolders);

  // The database of the user's data folder followed by the system's data folders (see
  // user_directories.h), read once, on first use.
  static const MimeDatabase& system();

  // The MIME type of file names whose extension (the text after the last ".") is `extension`;
  // nothing when no pattern matches or `extension` is empty.
  std::optional<std::string> typeForExtension(std::string_view extension) const;

 private:
  struct Pattern {
    std::size_t folder;  // index into the folders: lower takes precedence
    int weight;
    std::string extension;  // as written in the pattern
    bool caseSensitive;
    std::string type;
  };

  void readFolder(std::size_t index, const std::filesystem::path& folder,
                  std::vector<std::string>& hiddenTypes);

  // Patterns by the ASCII lower-case form of their extension, each list in reading order.
  std::unordered_map<std::string, std::vector<Pattern>> patterns_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_MIME_DATABASE_H_
