/*
 * Works out where a bundle lies, which attached images carry the application and which registered
 * copies still exist. Paths are compared as text once standardizedPath has removed dots and
 * doubled slashes, so a symbolic link and its target count as different paths. Image data goes
 * from the tool's tree through diskImages to imagesContaining, which opens the bundles on the
 * mounted volumes; registry paths go through copies, which drops duplicates and asks the file
 * system. Nothing is kept between calls, but a relative path depends on the working folder at that
 * moment.
 */
#include "Varnel/diagnostics/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "Varnel/diagnostics/application_registry.h"
#include "Varnel/diagnostics/disk_image_tool.h"
#include "Varnel/diagnostics/module_registry.h"
#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/icu/unicode.h"
#include "Varnel/platform/os/app_bundle.h"

namespace varnel::Installation {
namespace {

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test has to come first: without it the subtraction would wrap around and substr would
// throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The path without its last component: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash at index 0 is the root itself and is kept, since cutting it off would leave an empty
  // path.
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::string currentFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  // A working folder that cannot be read, for example because it was deleted, is replaced by the
  // root, so "x" then becomes "/x".
  return error ? std::string("/") : folder.string();
}

// The image entry of the tree as a DiskImage, when it has a path and a mount point.
std::optional<DiskImage> diskImage(const nlohmann::json& entry) {
  auto path = entry.find("image-path");
  if (path == entry.end() || !path->is_string()) return std::nullopt;
  DiskImage image{path->get<std::string>(), {}};
  auto entities = entry.find("system-entities");
  if (entities != entry.end() && entities->is_array()) {
    for (const nlohmann::json& entity : *entities) {
      if (!entity.is_object()) continue;
      auto mountPoint = entity.find("mount-point");
      if (mountPoint != entity.end() && mountPoint->is_string()) {
        image.mountPoints.push_back(mountPoint->get<std::string>());
      }
    }
  }
  if (image.mountPoints.empty()) return std::nullopt;
  return image;
}

// Whether an application bundle directly in `mountPoint` has the identifier `bundleIdentifier`.
bool holdsApplication(const std::string& mountPoint, std::string_view bundleIdentifier) {
  std::error_code error;
  std::filesystem::directory_iterator entries(mountPoint, error);
  if (error) return false;
  for (const std::filesystem::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    if (!endsWith(name, ".app")) continue;
    std::optional<AppBundle> bundle = AppBundle::open(mountPoint + "/" + name);
    if (bundle && bundle->identifier() == bundleIdentifier) return true;
  }
  return false;
}

// `text` without blanks and tabs at either end; the white space of Unicode too when it is
// well-formed UTF-8.
std::string trimmedBlanks(std::string_view text) {
  if (auto trimmed = unicode::trimmingWhitespace(text)) return *trimmed;
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  // Some character is known to be neither blank nor tab here, so the second search finds one too.
  // For " /a " the first is at 1 and the last at 2, which gives 2 characters.
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

}  // namespace

std::string_view Location::kind() const {
  switch (value) {
    case Case::diskImage:
      return "diskImage";
    case Case::applications:
      return "applications";
    case Case::translocated:
      return "translocated";
    case Case::elsewhere:
      break;
  }
  return "elsewhere";
}

// Keeps a stack of components: "/a/./b/../c//" goes through [a], [a, b], [a] and [a, c] and gives
// "/a/c". The components are views into `absolute`, which must therefore stay unchanged until they
// are joined.
std::string standardizedPath(std::string_view path) {
  std::string absolute =
      startsWith(path, "/") ? std::string(path) : currentFolder() + "/" + std::string(path);
  std::vector<std::string_view> components;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // The step back is made on the text alone: after a symbolic link, ".." gives the folder that
      // holds the link, not the parent of its target.
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  if (components.empty()) return "/";
  std::string standardized;
  for (std::string_view component : components) {
    standardized += '/';
    standardized += component;
  }
  return standardized;
}

Location location(std::string_view bundlePath, const std::vector<std::string>& mountPoints,
                  std::string_view home) {
  std::string path = standardizedPath(bundlePath);
  std::string parent = standardizedPath(parentPath(bundlePath));
  // Tested before the mount points, so a translocated bundle that also lies below one of them
  // still counts as translocated.
  if (path.find("/AppTranslocation/") != std::string::npos) return Location::translocated();
  for (const std::string& mountPoint : mountPoints) {
    // The added slash keeps the mount point "/mnt/a" from claiming "/mnt/ab/X.app". A mount point
    // "/" becomes "//", which no standardized path starts with, so the root file system never
    // counts as a disk image.
    if (startsWith(path, mountPoint + "/")) return Location::diskImage(mountPoint);
  }
  if (parent == applicationsFolder) return Location::applications();
  if (parent == standardizedPath(std::string(home) + "/Applications")) {
    return Location::applications();
  }
  return Location::elsewhere();
}

std::string appBundlePath(std::string_view path) {
  // The last match picks the innermost bundle: "/A.app/Contents/B.app/x" gives
  // "/A.app/Contents/B.app". A final ".app" without a slash after it is no match, so
  // "/A.app/B.app" gives "/A.app".
  std::size_t found = path.rfind(".app/");
  if (found == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, found)) + ".app";
}

std::vector<DiskImage> diskImages(const nlohmann::json& propertyList) {
  if (!propertyList.is_object()) return {};
  auto entries = propertyList.find("images");
  if (entries == propertyList.end() || !entries->is_array()) return {};
  // Checked in a pass of its own before any image is built: one entry that is not an object
  // empties the whole result, while an object that lacks a path or a mount point is only left out
  // by the second pass.
  for (const nlohmann::json& entry : *entries) {
    if (!entry.is_object()) return {};  // "images" must be a list of dictionaries
  }
  std::vector<DiskImage> images;
  for (const nlohmann::json& entry : *entries) {
    if (std::optional<DiskImage> image = diskImage(entry)) images.push_back(std::move(*image));
  }
  return images;
}

std::vector<DiskImage> diskImages(std::string_view bytes) {
  nlohmann::json tree = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return {};
  return diskImages(tree);
}

std::vector<DiskImage> imagesContaining(const std::vector<DiskImage>& images,
                                        std::string_view bundleIdentifier) {
  std::vector<DiskImage> holding;
  for (const DiskImage& image : images) {
    for (const std::string& mountPoint : image.mountPoints) {
      if (holdsApplication(mountPoint, bundleIdentifier)) {
        holding.push_back(image);
        // One match is enough; going on would list an image twice when two of its volumes hold the
        // application.
        break;
      }
    }
  }
  return holding;
}

std::vector<std::string> pluginkitPaths(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // Only the last field matters, so the number of columns before it may vary: "a\tb\t/x/M" gives
    // "/x/M".
    std::size_t tab = line.rfind('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    std::string field = trimmedBlanks(line.substr(tab + 1));
    if (startsWith(field, "/")) paths.push_back(std::move(field));
  }
  return paths;
}

std::vector<Copy> copies(const std::vector<std::string>& paths) {
  std::vector<Copy> result;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    std::string standardized = standardizedPath(path);
    // Duplicates are found after standardizing, so "/a/b" and "/a/b/" give one Copy, at the place
    // of the first.
    if (!seen.insert(standardized).second) continue;
    std::optional<bool> exists;
    // On the product's volume the value stays absent, which means unknown and must not be read as
    // false. Elsewhere any failure of stat gives false, a dangling symbolic link included.
    if (!isOnProductVolume(standardized)) {
      struct stat info {};
      exists = stat(standardized.c_str(), &info) == 0;
    }
    result.push_back(Copy{std::move(standardized), exists});
  }
  return result;
}

bool isOnProductVolume(std::string_view path) {
  if (!startsWith(path, DriveIdentifiers::volumePath)) return false;
  std::string_view rest = path.substr(DriveIdentifiers::volumePath.size());
  // The character after the prefix decides: nothing, "/x" and " 1/x" belong to the product, while
  // a volume whose name merely begins the same way, leaving "2/x", does not.
  return rest.empty() || rest.front() == '/' || rest.front() == ' ';
}

std::vector<DiskImage> installerImages(const DiskImageTool& tool) {
  // The tool is started anew on each call, so the answer is current but may take as long as the
  // tool does.
  return diskImages(tool.propertyList());
}

std::vector<Copy> registeredAppCopies(const ApplicationRegistry& registry,
                                      std::string_view bundleIdentifier) {
  return copies(registry.applicationPaths(bundleIdentifier));
}

std::vector<Copy> registeredModuleCopies(const ModuleRegistry& registry,
                                         std::string_view bundleIdentifier) {
  return copies(registry.modulePaths(bundleIdentifier));
}

bool unregister(const ApplicationRegistry& registry, const std::string& path) {
  // The path is handed on as given, without being standardized first.
  return registry.unregister(path);
}

}  // namespace varnel::Installation
