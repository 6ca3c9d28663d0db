/*
 * Looks up desktop entries by the ID that their path yields, reads them and resolves the program
 * each one starts to an installed copy. Both public methods go through these same steps.
 * applicationPaths visits the user's folder and then the system ones, taking the first match in
 * each, while unregister goes through all matches in the user's folder alone. Folders and entries
 * that cannot be read are treated as absent.
 */
#include "Varnel/diagnostics/application_registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "Varnel/diagnostics/desktop_entry.h"
#include "Varnel/diagnostics/diagnostics_places.h"
#include "Varnel/diagnostics/installation.h"
#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/regular_file.h"
#include "Varnel/platform/os/user_directories.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// The largest desktop entry that is read; a larger one counts as unreadable.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// The entries of `applications` (and its subfolders) whose desktop file ID is `id`, in name order.
std::vector<fs::path> entriesWithId(const fs::path& applications, std::string_view id) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::recursive_directory_iterator entries(applications,
                                           fs::directory_options::skip_permission_denied, error);
  // A folder that does not exist ends here and counts as one without entries.
  if (error) return found;
  for (auto entry = entries; entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    // A failure midway ends the walk but keeps the matches found so far.
    if (error) break;
    std::string relative = entry->path().lexically_relative(applications).string();
    // Different files can yield one ID: "a-b.desktop" and "a/b.desktop" both become "a-b.desktop",
    // which is why the result is a list.
    std::replace(relative.begin(), relative.end(), '/', '-');
    if (relative == id && !entry->is_directory(error)) found.push_back(entry->path());
  }
  // Directory iteration has no fixed order; sorting makes the first match, the one
  // applicationPaths uses, the same on every call.
  std::sort(found.begin(), found.end());
  return found;
}

// A bare program name as the desktop would find it in $PATH.
std::optional<std::string> inSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // Empty and relative folders in PATH depend on the current directory, so they are skipped and
    // any result is an absolute path.
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate = std::string(folder) + "/" + name;
      std::error_code error;
      // Folders can pass the X_OK test as well, hence the check for a regular file.
      if (fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // Without a further colon, the substr above took all that was left, so the last folder has
    // been tried by now.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// What an entry file registers: nothing when it cannot be read or is not an application entry.
std::optional<DesktopEntry> readEntry(const fs::path& file) {
  std::optional<std::string> text = readRegularFile(file, kMaxEntryBytes);
  if (!text) return std::nullopt;
  return DesktopEntry::parse(*text);
}

// The copy an application entry registers, when its program can be told.
std::optional<std::string> copyOf(const DesktopEntry& entry) {
  if (entry.type != "Application") return std::nullopt;
  std::optional<std::string> program = entry.program();
  if (!program) return std::nullopt;
  // Only a name without a slash is searched for. A relative path such as "bin/app" stays as it is
  // and is refused by the next check.
  if (program->find('/') == std::string::npos) program = inSearchPath(*program);
  if (!program || program->front() != '/') return std::nullopt;
  return Installation::appBundlePath(*program);
}

std::string desktopId(std::string_view bundleIdentifier) {
  return std::string(bundleIdentifier) + ".desktop";
}

}  // namespace

ApplicationRegistry::Folders ApplicationRegistry::productFolders() {
  return Folders{userDataDirectory(), systemDataDirectories(),
                 std::string(DiagnosticsPlaces::desktopDatabaseTool)};
}

ApplicationRegistry::ApplicationRegistry(const Command& command, Folders folders)
    : command_(command), folders_(std::move(folders)) {}

std::vector<std::string> ApplicationRegistry::applicationPaths(
    std::string_view bundleIdentifier) const {
  std::vector<fs::path> dataFolders;
  if (folders_.user) dataFolders.push_back(*folders_.user);
  dataFolders.insert(dataFolders.end(), folders_.system.begin(), folders_.system.end());
  std::vector<std::string> paths;
  for (const fs::path& folder : dataFolders) {
    std::vector<fs::path> files =
        entriesWithId(folder / "applications", desktopId(bundleIdentifier));
    if (files.empty()) continue;
    // The first match alone speaks for its folder. If it cannot be read, the folder is passed over
    // and its other matches are not tried.
    std::optional<DesktopEntry> entry = readEntry(files.front());
    if (!entry) continue;
    // A hidden entry deletes the application for every folder after it too.
    if (entry->hidden) break;
    if (std::optional<std::string> copy = copyOf(*entry)) paths.push_back(std::move(*copy));
  }
  return paths;
}

bool ApplicationRegistry::unregister(const std::string& path) const {
  if (!folders_.user) return false;
  const fs::path applications = *folders_.user / "applications";
  const std::string target = Installation::standardizedPath(path);
  bool removed = false;
  for (const fs::path& file :
       entriesWithId(applications, desktopId(DriveIdentifiers::appBundleID))) {
    std::optional<DesktopEntry> entry = readEntry(file);
    // Hidden entries stay in place: one in the user's folder masks the system folders' entries
    // with the same ID, so removing it could make an application reappear.
    if (!entry || entry->hidden) continue;
    std::optional<std::string> copy = copyOf(*entry);
    if (!copy || Installation::standardizedPath(*copy) != target) continue;
    std::error_code error;
    // The removal stands first so that it runs for each match; with the operands swapped,
    // short-circuiting would skip every file after the first success.
    removed = fs::remove(file, error) || removed;
  }
  // The rebuild runs only if a file is gone and the tool is executable. Its result is not looked
  // at, as the return value reports the removal alone.
  if (removed && access(folders_.databaseTool.c_str(), X_OK) == 0) {
    command_.run(folders_.databaseTool, {applications.string()}, timeout);
  }
  return removed;
}

}  // namespace varnel
