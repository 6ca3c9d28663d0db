/*
 * Reads each folder's globs2 file into lists of patterns keyed by lower-case extension, and
 * answers lookups from those lists alone. Folders must be read in order of precedence: types
 * hidden by earlier folders filter the later ones as they are read, and the lookup lets the first
 * matching pattern in a list fix the folder.
 */
#include "Varnel/platform/os/mime_database.h"

#include <algorithm>
#include <charconv>

#include "Varnel/platform/os/regular_file.h"
#include "Varnel/platform/os/user_directories.h"

namespace varnel {
namespace {

constexpr std::size_t kMaxGlobsFileBytes = 8 * 1024 * 1024;
constexpr std::string_view kNoGlobs = "__NOGLOBS__";

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters stay as they are.
std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The pieces of `text` between the `separator`s (an empty text gives one empty piece).
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t end = text.find(separator);
    // Empty pieces are kept, so fields hold their positions: "a::b" gives "a", "" and "b". At the
    // last piece `end` is npos and substr takes all that is left.
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// The extension of a "*.<extension>" pattern without further wildcards; nothing for any other.
std::optional<std::string_view> simpleExtension(std::string_view glob) {
  // A bare "*." has size 2 and no extension. Further dots are allowed: "*.tar.gz" gives "tar.gz".
  if (!glob.starts_with("*.") || glob.size() == 2) return std::nullopt;
  std::string_view extension = glob.substr(2);
  if (extension.find_first_of("*?[") != std::string_view::npos) return std::nullopt;
  return extension;
}

// Compares whole list elements, so "cs" is not found in "csx".
bool hasFlag(std::string_view flags, std::string_view wanted) {
  std::vector<std::string_view> list = splitOn(flags, ',');
  return std::find(list.begin(), list.end(), wanted) != list.end();
}

}  // namespace

MimeDatabase::MimeDatabase(const std::vector<std::filesystem::path>& dataFolders) {
  std::vector<std::string> hiddenTypes;
  for (std::size_t index = 0; index < dataFolders.size(); ++index) {
    readFolder(index, dataFolders[index], hiddenTypes);
  }
}

void MimeDatabase::readFolder(std::size_t index, const std::filesystem::path& folder,
                              std::vector<std::string>& hiddenTypes) {
  std::optional<std::string> content =
      readRegularFile(folder / "mime" / "globs2", kMaxGlobsFileBytes);
  if (!content) return;
  std::vector<std::string> hiddenHere;
  for (std::string_view line : splitOn(*content, '\n')) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields = splitOn(line, ':');
    if (fields.size() < 3) continue;
    int weight = 0;
    auto [end, error] =
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), weight);
    // from_chars stops at the first character that is no digit, so "50x" parses as 50 and only the
    // check of `end` rejects it.
    if (error != std::errc() || end != fields[0].data() + fields[0].size()) continue;
    std::string type(fields[1]);
    if (fields[2] == kNoGlobs) {
      hiddenHere.push_back(std::move(type));
      continue;
    }
    std::optional<std::string_view> extension = simpleExtension(fields[2]);
    if (!extension || type.empty() || type.starts_with("inode/")) continue;
    if (std::ranges::find(hiddenTypes, type) != hiddenTypes.end()) continue;
    bool caseSensitive = fields.size() > 3 && hasFlag(fields[3], "cs");
    // The key is folded but the pattern keeps its spelling, so "*.C" and "*.c" share the list "c"
    // and can still be told apart by the lookup.
    patterns_[asciiLowercase(*extension)].push_back(
        Pattern{index, weight, std::string(*extension), caseSensitive, std::move(type)});
  }
  // A folder's "__NOGLOBS__" hides only what less important folders say.
  hiddenTypes.insert(hiddenTypes.end(), hiddenHere.begin(), hiddenHere.end());
}

const MimeDatabase& MimeDatabase::system() {
  // Initialised once even when several threads arrive together. Later changes to the files are not
  // seen by this process.
  static const MimeDatabase database = [] {
    std::vector<std::filesystem::path> folders;
    if (std::optional<std::filesystem::path> user = userDataDirectory()) folders.push_back(*user);
    for (std::filesystem::path& folder : systemDataDirectories())
      folders.push_back(std::move(folder));
    return MimeDatabase(folders);
  }();
  return database;
}

std::optional<std::string> MimeDatabase::typeForExtension(std::string_view extension) const {
  if (extension.empty()) return std::nullopt;
  auto found = patterns_.find(asciiLowercase(extension));
  if (found == patterns_.end()) return std::nullopt;
  // The patterns written exactly as the extension first; only without one, the others that ignore
  // case.
  for (bool exact : {true, false}) {
    const Pattern* best = nullptr;
    // With weights 50, 60 and 60 from folder 0 and 80 from folder 1, the first 60 wins: the second
    // is not greater, and the 80 belongs to another folder.
    for (const Pattern& pattern : found->second) {
      // For "PDF" and a pattern "pdf", the first pass skips it and the second takes it unless it
      // is case-sensitive. An exact spelling in a later folder therefore beats a case-blind match
      // in an earlier one.
      if (exact ? pattern.extension != extension : pattern.caseSensitive) continue;
      // Patterns are kept in reading order, so an earlier folder, or an earlier line of the same
      // weight, keeps its place.
      if (best == nullptr || (pattern.folder == best->folder && pattern.weight > best->weight)) {
        best = &pattern;
      }
    }
    if (best != nullptr) return best->type;
  }
  return std::nullopt;
}

}  // namespace varnel
