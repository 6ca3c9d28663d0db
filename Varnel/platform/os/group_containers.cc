/*
 * Joins a checked name to a root folder, once for the product and once for the group.
 */
#include "Varnel/platform/os/group_containers.h"

#include "Varnel/platform/base/portable_file_name.h"
#include "Varnel/platform/os/user_directories.h"

namespace varnel {

GroupContainers::GroupContainers(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<GroupContainers> GroupContainers::forCurrentUser(std::string_view product_folder) {
  if (!isPortableFileName(product_folder)) return std::nullopt;
  std::optional<std::filesystem::path> data = userDataDirectory();
  if (!data) return std::nullopt;
  return GroupContainers(*data / product_folder);
}

std::optional<std::filesystem::path> GroupContainers::containerURL(
    std::string_view group_identifier) const {
  // Must come before the join: `/` with an absolute right-hand side would drop root_ altogether.
  if (!isPortableFileName(group_identifier)) return std::nullopt;
  return root_ / group_identifier;
}

}  // namespace varnel
