// Varnel/diagnostics/disk_image_tool.h
//
// The attached disk images and their mounted volumes, as a tree of values. An attached image is a
// loop device: `losetup --list --json` gives each device with its backing file, and the mount table
// (/proc/self/mountinfo) the mount points of the device and of its partitions.

#ifndef VARNEL_DIAGNOSTICS_DISK_IMAGE_TOOL_H_
#define VARNEL_DIAGNOSTICS_DISK_IMAGE_TOOL_H_

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/diagnostics/command.h"
#include "Varnel/platform/os/mount_table.h"

namespace varnel {

// Stateless apart from its collaborators; safe to use from several threads at once.
class DiskImageTool final {
 public:
  // How long the tool may run.
  static constexpr std::chrono::seconds timeout{30};

  // Lists through the tool at `losetup` (DiagnosticsPlaces::losetupTool in the product), run by
  // `command`, which must outlive this.
  DiskImageTool(const Command& command, std::string losetup);

  // Lists through util-linux's tool where it is installed (DiagnosticsPlaces::losetupTool).
  static DiskImageTool forThisSystem(const Command& command);

  // The tree of the attached images (see `propertyListOf`), from the tool's standard output
  // whatever its status, and this process's mount table. A tool that fails gives {"images": []}.
  // Never throws (but std::bad_alloc).
  nlohmann::json propertyList() const;

  // The tree {"images": [{"image-path": <backing file>, "system-entities": [{"dev-entry":
  // <device>, "mount-point": <path>}, ...]}, ...]} of the devices in `losetupOutput` (the JSON of
  // `losetup --list --json --output NAME,BACK-FILE`) that have a backing file, in the tool's
  // order. Each mount of the device or of one of its partitions ("<device>p<number>") in `mounts`
  // gives one entity, in the table's order; a device without any mount gives one entity without a
  // "mount-point". Output that is not such JSON gives no images.
  static nlohmann::json propertyListOf(std::string_view losetupOutput,
                                       const std::vector<MountEntry>& mounts);

 private:
  // Constant after construction.
  const Command& command_;
  const std::string losetup_;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_DISK_IMAGE_TOOL_H_
