/*
 * Gathers machine facts anew at each call and turns a failed read into an empty or default value.
 * Os-release text goes from a size-limited file read through UTF-8 repair to osVersionOf, which
 * parses it into a key map and picks a name. Volumes come from the current mount table first, then
 * from the recorded history. The static osVersionOf and productVolumesIn work on their argument
 * alone, so they need none of the configured places.
 */
#include "Varnel/diagnostics/system_facts.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "Varnel/diagnostics/diagnostics_places.h"
#include "Varnel/environment/drive_mount.h"
#include "Varnel/environment/mount_history.h"
#include "Varnel/platform/icu/unicode.h"
#include "Varnel/platform/os/regular_file.h"

namespace varnel {
namespace {

// Small files of the system: a larger one is not what it claims to be.
constexpr std::size_t kMaxFactBytes = 64 * 1024;

// The result is a view into `text` and must not outlive it. Carriage returns count as blanks, so a
// line ending in CR LF leaves none behind.
std::string_view trimmedBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// An os-release value: quoted with '...' (taken as it is) or "..." (a backslash makes the next
// character plain), or bare (taken as it is).
std::string unquoted(std::string_view value) {
  // The length check keeps a lone quote from serving as both opening and closing mark.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string text;
  value = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Steps over the backslash so that the character after it is kept: a\"b becomes a"b. A
    // backslash at the very end has nothing to escape and stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  return text;
}

std::map<std::string, std::string> osReleaseValues(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimmedBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only the first "=" splits the line, so K=a=b gives the key K and the value a=b.
    std::size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    // Blanks are trimmed before the quotes come off, so those inside quotes survive.
    values[std::string(trimmedBlanks(line.substr(0, equals)))] =
        unquoted(trimmedBlanks(line.substr(equals + 1)));
  }
  return values;
}

std::optional<std::string> userDatabaseHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; the fixed size then serves instead.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported by a return of 0 with `found` null, so both are checked.
  // The entry's strings lie in `buffer`, which is why the folder is copied before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

SystemFacts::Places SystemFacts::systemPlaces() {
  Places places;
  for (std::string_view file : DiagnosticsPlaces::osReleaseFiles)
    places.osRelease.emplace_back(file);
  places.hardwareModel = DiagnosticsPlaces::hardwareModelFile;
  if (std::optional<MountHistory> history = MountHistory::forThisUser()) {
    places.mountHistory = history->file();
  }
  return places;
}

SystemFacts::SystemFacts(Places places) : places_(std::move(places)) {}

std::string SystemFacts::osVersion() const {
  for (const std::filesystem::path& file : places_.osRelease) {
    // The first readable file ends the search even when it names no system; later files are not
    // consulted for missing keys.
    if (std::optional<std::string> text = readRegularFile(file, kMaxFactBytes)) {
      return osVersionOf(unicode::decodeReplacingInvalid(*text));
    }
  }
  return osVersionOf("");
}

std::string SystemFacts::osBuild() const {
  utsname names{};
  if (uname(&names) != 0) return "";
  return unicode::decodeReplacingInvalid(names.release);
}

std::string SystemFacts::hardwareModel() const {
  std::optional<std::string> text = readRegularFile(places_.hardwareModel, kMaxFactBytes);
  if (!text) return "";
  // Without a line feed, find gives npos and substr takes the whole text.
  std::string_view firstLine = std::string_view(*text).substr(0, text->find('\n'));
  return unicode::decodeReplacingInvalid(trimmedBlanks(firstLine));
}

std::string SystemFacts::homeDirectory() const {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  return userDatabaseHome().value_or("");
}

std::vector<std::string> SystemFacts::managedPreferences() const { return {}; }

bool SystemFacts::quarantined(const std::filesystem::path&) const { return false; }

std::vector<std::string> SystemFacts::productVolumes() const {
  std::vector<std::string> volumes = productVolumesIn(readMountTable());
  if (places_.mountHistory) {
    for (std::string& point : MountHistory(*places_.mountHistory).mountPoints()) {
      // The search covers points added by this loop too, so a folder repeated in the history is
      // added once.
      if (std::find(volumes.begin(), volumes.end(), point) == volumes.end()) {
        volumes.push_back(std::move(point));
      }
    }
  }
  return volumes;
}

std::vector<std::string> SystemFacts::productVolumesIn(const std::vector<MountEntry>& table) {
  std::vector<std::string> volumes;
  for (const MountEntry& entry : table) {
    // The entry alone: what else is stacked on its mount point does not change its type.
    if (DriveMount::stateIn({entry}, entry.mountPoint) == DriveMount::State::mounted()) {
      volumes.push_back(entry.mountPoint);
    }
  }
  return volumes;
}

std::string SystemFacts::osVersionOf(std::string_view text) {
  std::map<std::string, std::string> values = osReleaseValues(text);
  auto value = [&values](const char* key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  if (std::string pretty = value("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = value("NAME");
  std::string version = value("VERSION_ID");
  if (name.empty() && version.empty()) return "Linux";
  // At least one of the two is empty here, so joining them gives the other alone, with no stray
  // blank.
  if (name.empty() || version.empty()) return name + version;
  return name + " " + version;
}

}  // namespace varnel
