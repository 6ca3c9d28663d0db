// Varnel/platform/os/group_containers.h
//
// Group containers: the folder that every program of one group shares files in. Every process of
// the user may share files anyway, so a group's container is simply a per-user folder named after
// the group, under one root folder of the product in the user's data folder: "<data
// folder>/<product folder>/<group identifier>". Finding a container never touches the disk; making
// its folders is the caller's business.

#ifndef VARNEL_PLATFORM_OS_GROUP_CONTAINERS_H_
#define VARNEL_PLATFORM_OS_GROUP_CONTAINERS_H_

#include <filesystem>
#include <optional>
#include <string_view>

namespace varnel {

// Immutable value; safe to use from any thread.
class GroupContainers final {
 public:
  // Containers as the folders directly inside `root`.
  explicit GroupContainers(std::filesystem::path root);

  // The current user's containers: `product_folder` inside userDataDirectory(). Nothing when the
  // user's data folder cannot be found or `product_folder` is not a portable file name.
  static std::optional<GroupContainers> forCurrentUser(std::string_view product_folder);

  // The folder under which every container lies.
  const std::filesystem::path& root() const { return root_; }

  // The container of `group_identifier`: root() / group_identifier. Nothing when the identifier is
  // not a portable file name (isPortableFileName), so that no identifier reaches outside root().
  std::optional<std::filesystem::path> containerURL(std::string_view group_identifier) const;

 private:
  std::filesystem::path root_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_GROUP_CONTAINERS_H_
