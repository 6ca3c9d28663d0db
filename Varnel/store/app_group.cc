/*
 * Finds the container directory of an app group, derives the store's paths from it and creates the
 * main directories with private access. Constructing from an identifier alone looks the container
 * up and throws if there is none; a path given by the caller is taken as it is. The path accessors
 * only join names and create nothing, so ensureDirectories must have run before chunks or staging
 * are relied on.
 */
#include "Varnel/store/app_group.h"

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/os/group_containers.h"
#include "Varnel/platform/os/private_directory.h"

namespace varnel {
namespace {

bool isProductGroup(std::string_view identifier) {
  return identifier == DriveIdentifiers::appGroupID ||
         identifier == DriveIdentifiers::sharedAppGroupID;
}

// An unknown identifier, no containers for the user and no URL for the group all end in the same
// error.
std::filesystem::path containerOf(const std::string& identifier) {
  if (isProductGroup(identifier)) {
    if (auto containers = GroupContainers::forCurrentUser(DriveIdentifiers::productSlug)) {
      if (auto container = containers->containerURL(identifier)) return *container;
    }
  }
  throw AppGroup::Error::containerUnavailable(identifier);
}

}  // namespace

std::filesystem::path AppGroup::privateRoot() const {
  // A container of the user's product folder shares that folder with the user's other containers,
  // settings and notifications: it must be the user's own as well.
  if (auto containers = GroupContainers::forCurrentUser(DriveIdentifiers::productSlug)) {
    // With the root /u/p, a container /u/p/g gives /u/p, while /tmp/t gives itself. Paths compare
    // by their text, so another spelling of the same folder does not match.
    if (containerURL_.parent_path() == containers->root()) return containers->root();
  }
  return containerURL_;
}

// The lookup reads the member because the parameter is already moved from; identifier_ must
// therefore stay declared before containerURL_.
AppGroup::AppGroup(std::string identifier)
    : identifier_(std::move(identifier)), containerURL_(containerOf(identifier_)) {}

AppGroup::AppGroup(std::string identifier, std::filesystem::path container_url)
    : identifier_(std::move(identifier)), containerURL_(std::move(container_url)) {}

std::filesystem::path AppGroup::databaseURL() const { return containerURL_ / "drive.sqlite"; }
std::filesystem::path AppGroup::chunksDirectory() const { return containerURL_ / "chunks"; }
std::filesystem::path AppGroup::stagingDirectory() const { return containerURL_ / "staging"; }
std::filesystem::path AppGroup::authLockURL() const { return containerURL_ / "auth.lock"; }
std::filesystem::path AppGroup::secretsDirectory() const { return containerURL_ / "secrets"; }
std::filesystem::path AppGroup::shareRequestsDirectory() const {
  return containerURL_ / "share-requests";
}

void AppGroup::ensureDirectories() const {
  const std::filesystem::path root = privateRoot();
  // What lies above the private root is created first; a one-part relative root has no parent, and
  // the step is skipped.
  if (std::filesystem::path above = root.parent_path(); !above.empty()) {
    createPrivateDirectories(above);
  }
  ensurePrivateDirectories(containerURL_, root);
  ensurePrivateDirectories(chunksDirectory(), chunksDirectory());
  ensurePrivateDirectories(stagingDirectory(), stagingDirectory());
}

std::optional<UserDefaults> AppGroup::userDefaults() const {
  return UserDefaults::suite(containerURL_ / "Preferences", identifier_, privateRoot());
}

AppGroup::Error AppGroup::Error::containerUnavailable(std::string identifier) {
  return Error(Code::containerUnavailable, std::move(identifier));
}

AppGroup::Error::Error(Code code, std::string identifier)
    : code_(code),
      identifier_(std::move(identifier)),
      description_("no container for app group \"" + identifier_ + "\"") {}

}  // namespace varnel

std::size_t std::hash<varnel::AppGroup>::operator()(const varnel::AppGroup& group) const noexcept {
  return varnel::Hasher()
      .combine(group.identifier())
      .combineHash(std::filesystem::hash_value(group.containerURL()))
      .finalize();
}
