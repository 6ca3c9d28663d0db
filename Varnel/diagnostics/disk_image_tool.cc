/*
 * Joins two listings into one tree: the loop devices with backing files that losetup prints as
 * JSON, and the mounts of this process. The member propertyList gathers both and hands them to the
 * static propertyListOf, which asks nothing of the system and so gives the same tree for the same
 * input. Devices of an unexpected shape are skipped one by one and do not spoil the rest.
 */
#include "Varnel/diagnostics/disk_image_tool.h"

#include <algorithm>
#include <utility>

#include "Varnel/diagnostics/diagnostics_places.h"
#include "Varnel/platform/base/bytes.h"

namespace varnel {
namespace {

// Whether the mount source `source` is `device` or one of its partitions.
bool isOnDevice(std::string_view source, std::string_view device) {
  // The prefix alone does not decide: for the device "/dev/loop1", the source "/dev/loop10" leaves
  // "0" and is refused below, while "/dev/loop1p2" leaves "p2" and passes.
  if (source.substr(0, device.size()) != device) return false;
  std::string_view rest = source.substr(device.size());
  if (rest.empty()) return true;
  // A lone "p" must be refused here, because all_of is true for an empty range.
  if (rest.size() < 2 || rest.front() != 'p') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

nlohmann::json entitiesOf(const std::string& device, const std::vector<MountEntry>& mounts) {
  nlohmann::json entities = nlohmann::json::array();
  for (const MountEntry& mount : mounts) {
    if (!isOnDevice(mount.source, device)) continue;
    entities.push_back({{"dev-entry", mount.source}, {"mount-point", mount.mountPoint}});
  }
  if (entities.empty()) entities.push_back({{"dev-entry", device}});
  return entities;
}

}  // namespace

DiskImageTool::DiskImageTool(const Command& command, std::string losetup)
    : command_(command), losetup_(std::move(losetup)) {}

DiskImageTool DiskImageTool::forThisSystem(const Command& command) {
  return DiskImageTool(command, std::string(DiagnosticsPlaces::losetupTool));
}

nlohmann::json DiskImageTool::propertyList() const {
  Command::Output listed =
      command_.run(losetup_, {"--list", "--json", "--output", "NAME,BACK-FILE"}, timeout);
  return propertyListOf(toString(listed.data), readMountTable());
}

nlohmann::json DiskImageTool::propertyListOf(std::string_view losetupOutput,
                                             const std::vector<MountEntry>& mounts) {
  nlohmann::json images = nlohmann::json::array();
  // Without exceptions, bad JSON gives a discarded value; that is no object, so the loop is
  // skipped and the list stays empty.
  nlohmann::json listed = nlohmann::json::parse(losetupOutput, nullptr, /*allow_exceptions=*/false);
  auto devices = listed.is_object() ? listed.find("loopdevices") : listed.end();
  if (devices != listed.end() && devices->is_array()) {
    for (const nlohmann::json& device : *devices) {
      if (!device.is_object()) continue;
      auto name = device.find("name");
      auto file = device.find("back-file");
      if (name == device.end() || !name->is_string() || file == device.end() ||
          !file->is_string()) {
        continue;
      }
      images.push_back({{"image-path", file->get<std::string>()},
                        {"system-entities", entitiesOf(name->get<std::string>(), mounts)}});
    }
  }
  return {{"images", std::move(images)}};
}

}  // namespace varnel
