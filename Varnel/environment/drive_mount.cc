/*
 * Builds the command that mounts the volume as a given user, and classifies what is mounted at a
 * path. userMountCommand puts the setpriv tool and its options in front of the list from
 * mountArguments; commands are only built here, not run. state reads the mount table and leaves
 * the decision to stateIn, which strips a FUSE prefix before it compares the type name.
 */
#include "Varnel/environment/drive_mount.h"

#include <algorithm>
#include <array>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/base/hasher.h"

namespace varnel::DriveMount {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of other characters stay as they are.
std::string asciiLowercase(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

// FUSE file systems appear as "fuse.<subtype>" (or "fuseblk.<subtype>"); their subtype is their
// name.
std::string_view reportedTypeName(std::string_view kernel_type) {
  // "fuse.Brakken" gives "Brakken"; a bare "fuse." has no subtype and is returned whole. The
  // result is a view into the argument.
  for (std::string_view prefix : std::array<std::string_view, 2>{"fuse.", "fuseblk."}) {
    if (kernel_type.starts_with(prefix) && kernel_type.size() > prefix.size()) {
      return kernel_type.substr(prefix.size());
    }
  }
  return kernel_type;
}

}  // namespace

std::vector<std::string> mountArguments(std::uint32_t uid, std::uint32_t gid,
                                        std::string_view source, std::string_view mountPoint) {
  return {"-t",
          std::string(DriveIdentifiers::fileSystemTypeName),
          "-o",
          "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid),
          "--no-canonicalize",
          std::string(source),
          std::string(mountPoint)};
}

Command userMountCommand(std::uint32_t uid, std::uint32_t gid, std::string_view source,
                         std::string_view mountPoint) {
  return userMountCommand(uid, gid, source, mountPoint, kSetprivTool, mountTool);
}

Command userMountCommand(std::uint32_t uid, std::uint32_t gid, std::string_view source,
                         std::string_view mountPoint, std::string_view setprivPath,
                         std::string_view mountPath) {
  // setpriv accepts --regid only with a choice about supplementary groups; clearing them keeps the
  // caller's groups from passing to the mount tool. Its own options must precede mountPath, as
  // what follows belongs to the program it runs.
  std::vector<std::string> arguments = {"--reuid",        std::to_string(uid),
                                        "--regid",        std::to_string(gid),
                                        "--clear-groups", std::string(mountPath)};
  for (std::string& argument : mountArguments(uid, gid, source, mountPoint)) {
    arguments.push_back(std::move(argument));
  }
  return Command{std::string(setprivPath), std::move(arguments)};
}

bool isOwnFileSystemType(std::string_view name) {
  return asciiLowercase(name) == asciiLowercase(DriveIdentifiers::fileSystemTypeName);
}

State state(std::string_view path) { return stateIn(readMountTable(), path); }

State stateIn(const std::vector<MountEntry>& table, std::string_view path) {
  std::optional<MountEntry> entry = findMount(table, path);
  if (!entry) return State::notMounted();
  // This view points into entry, so State::other is given a string of its own.
  std::string_view type = reportedTypeName(entry->fileSystemType);
  if (isOwnFileSystemType(type)) return State::mounted();
  return State::other(std::string(type));
}

}  // namespace varnel::DriveMount

std::size_t std::hash<varnel::DriveMount::State>::operator()(
    const varnel::DriveMount::State& state) const noexcept {
  varnel::Hasher hasher;
  hasher.combine(static_cast<int>(state.kind()));
  // The type name is empty in the other two cases, so equal states still hash equally.
  if (state.kind() == varnel::DriveMount::State::Case::other) {
    hasher.combine(state.fileSystemType());
  }
  return hasher.finalize();
}
