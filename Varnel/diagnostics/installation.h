// Varnel/diagnostics/installation.h
//
// The facts that decide whether the product is installed in a sound way: where the application
// bundle lies (in an Applications folder, inside a mounted disk image, in an App Translocation
// folder, or elsewhere), which disk images are attached and which of them carry the application,
// which copies of the application and of the file-system module the system has registered and
// whether each still exists, and the removal of a stale registration.
//
// The functions below that take a path or text are pure (or read only the file system); the ones
// that take an adapter ask the system through it: `DiskImageTool` (attached images),
// `ApplicationRegistry` (registered applications) and `ModuleRegistry` (the file-system module).
// None of them fails: unreadable output, missing folders and failed tools give empty lists, absent
// values or false. All are safe to call from any thread.

#ifndef VARNEL_DIAGNOSTICS_INSTALLATION_H_
#define VARNEL_DIAGNOSTICS_INSTALLATION_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

class ApplicationRegistry;
class DiskImageTool;
class ModuleRegistry;

namespace Installation {

// The system-wide Applications folder.
inline constexpr std::string_view applicationsFolder = "/Applications";

// Where an application bundle lies. Plain value; equal when the cases are and, for a disk image,
// the mount points are.
struct Location {
  enum class Case { diskImage, applications, translocated, elsewhere };

  Case value = Case::elsewhere;
  std::string mountPoint;  // the disk image's mount point; "" for every other case

  static Location diskImage(std::string mountPoint) {
    return {Case::diskImage, std::move(mountPoint)};
  }
  static Location applications() { return {Case::applications, {}}; }
  static Location translocated() { return {Case::translocated, {}}; }
  static Location elsewhere() { return {Case::elsewhere, {}}; }

  // The case as text: "diskImage", "applications", "translocated" or "elsewhere".
  std::string_view kind() const;

  friend bool operator==(const Location&, const Location&) = default;
};

// One attached disk image with at least one mounted volume. Plain value. JSON: "imagePath" and
// "mountPoints", both always present.
struct DiskImage {
  std::string imagePath;                 // the image file's path as the system reports it
  std::vector<std::string> mountPoints;  // its volumes' mount points, in the system's order

  static constexpr auto codingFields() {
    return std::tuple{requiredField("imagePath", &DiskImage::imagePath),
                      requiredField("mountPoints", &DiskImage::mountPoints)};
  }
  friend bool operator==(const DiskImage&, const DiskImage&) = default;
};

// One registered copy. Plain value, hashable. JSON: "path", and "exists" when it has a value.
struct Copy {
  std::string path;            // standardized
  std::optional<bool> exists;  // absent for a path on the product's volume, which is not asked

  static constexpr auto codingFields() {
    return std::tuple{requiredField("path", &Copy::path), optionalField("exists", &Copy::exists)};
  }
  friend bool operator==(const Copy&, const Copy&) = default;
};

// The first rule that applies, for `bundlePath` standardized (see `standardizedPath`):
// translocated when it contains "/AppTranslocation/"; diskImage with the first of `mountPoints`
// (in their order) that it continues with "/"; applications when its parent is "/Applications" or
// `home` + "/Applications" (standardized); else elsewhere.
Location location(std::string_view bundlePath, const std::vector<std::string>& mountPoints,
                  std::string_view home);

// The path of the application bundle that holds `path`: everything before the last ".app/",
// followed by ".app"; `path` unchanged when it has no ".app/".
std::string appBundlePath(std::string_view path);

// `path` as an absolute path without "." and ".." components, repeated or trailing slashes (a
// relative path is taken from the working folder; ".." at the root stays at the root).
std::string standardizedPath(std::string_view path);

// The attached images in the disk-image tool's property-list tree: {"images": [{"image-path":
// text, "system-entities": [{"mount-point": text}, ...]}, ...]}. An entry becomes a DiskImage when
// its "image-path" is text and at least one of its entities has a "mount-point" text; everything
// else (a root that is not such an object, entries or entities of other shapes) is left out.
std::vector<DiskImage> diskImages(const nlohmann::json& propertyList);

// The same for the tree's bytes as JSON text; bytes that are not JSON give an empty list.
std::vector<DiskImage> diskImages(std::string_view bytes);

// The images, in their order, that hold an application bundle (a folder whose name ends with
// ".app", opened as an AppBundle) with the identifier `bundleIdentifier` directly in one of their
// mount points. Nothing deeper is searched; unlistable mount points count as empty.
std::vector<DiskImage> imagesContaining(const std::vector<DiskImage>& images,
                                        std::string_view bundleIdentifier);

// The bundle paths in the plug-in tool's text output: for each non-empty line that has a tab, the
// part after the last tab with blanks and tabs trimmed, when it starts with "/".
std::vector<std::string> pluginkitPaths(std::string_view text);

// One Copy per distinct standardized path, in first-seen order: `exists` absent on the product's
// volume, else whether something exists at the path (symbolic links followed).
std::vector<Copy> copies(const std::vector<std::string>& paths);

// Whether `path` is the product's volume (DriveIdentifiers::volumePath) or lies below it, or
// lies on a second mount of the same volume name (the volume path followed by a space).
bool isOnProductVolume(std::string_view path);

// The attached images that have at least one mount point, as `tool` lists them.
std::vector<DiskImage> installerImages(const DiskImageTool& tool);

// The copies of the application `bundleIdentifier` that `registry` knows.
std::vector<Copy> registeredAppCopies(const ApplicationRegistry& registry,
                                      std::string_view bundleIdentifier);

// The copies of the file-system module `bundleIdentifier` that `registry` knows.
std::vector<Copy> registeredModuleCopies(const ModuleRegistry& registry,
                                         std::string_view bundleIdentifier);

// Removes the registration of the bundle at `path` (ApplicationRegistry::unregister); returns
// whether one was removed.
bool unregister(const ApplicationRegistry& registry, const std::string& path);

}  // namespace Installation
}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_INSTALLATION_H_
