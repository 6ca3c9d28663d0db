// Varnel/store/app_group.h
//
// The shared container of the product's processes: the folder of one app group, the fixed entries
// inside it, the folders that must exist before the database opens, and the group's user defaults.
// On Linux a group's container is "<data folder>/quillbox/<group identifier>" of the user
// (GroupContainers), and only the product's own groups have one. The container holds decrypted
// names and cached plaintext, so every folder made for it is made with mode 0700.

#ifndef VARNEL_STORE_APP_GROUP_H_
#define VARNEL_STORE_APP_GROUP_H_

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Varnel/platform/os/user_defaults.h"

namespace varnel {

// Immutable value; may be copied to and used from any thread. Coordinating access to the files it
// names is the business of their users. Equality and hashing over both fields, identifier first.
class AppGroup final {
 public:
  class Error;

  // The container of `identifier` for the current user. Throws AppGroup::Error
  // (containerUnavailable with the identifier) when the identifier is not one of the product's
  // groups (DriveIdentifiers::appGroupID, DriveIdentifiers::sharedAppGroupID) or the user's data
  // folder cannot be found. Touches no disk.
  explicit AppGroup(std::string identifier);

  // A group whose container folder the caller already knows. Any identifier is taken as it is.
  AppGroup(std::string identifier, std::filesystem::path container_url);

  // The app-group identifier that was asked for.
  const std::string& identifier() const { return identifier_; }
  // The container folder of the group.
  const std::filesystem::path& containerURL() const { return containerURL_; }

  // Entries of the container; none touches the disk.
  std::filesystem::path databaseURL() const;             // "drive.sqlite", the database file
  std::filesystem::path chunksDirectory() const;         // "chunks", the chunk cache's folder
  std::filesystem::path stagingDirectory() const;        // "staging", the staging files' folder
  std::filesystem::path authLockURL() const;             // "auth.lock", token refresh's lock file
  std::filesystem::path shareRequestsDirectory() const;  // "share-requests", share requests
  std::filesystem::path secretsDirectory() const;        // "secrets", the secret store's folder

  // Creates, in this order, the container (with any missing folder above it), chunksDirectory()
  // and stagingDirectory(), each with mode 0700. Folders that exist already are no error and are
  // left as they are, once checked: each must be a real folder (not a symbolic link) of the
  // effective user with no access for group or others, and so must the user's product folder
  // that holds the container when the container is one found for the current user
  // (ensurePrivateDirectories). The first failure stops the sequence and is thrown as
  // std::filesystem::filesystem_error naming that folder (EPERM, with the reason, for a folder
  // that is not private); the folders made before it stay.
  void ensureDirectories() const;

  // The group's shared user defaults, kept in "Preferences/<identifier>.json" inside the
  // container, whose folders are checked before every write as ensureDirectories checks them;
  // nothing when the identifier cannot name a file (not a portable file name).
  std::optional<UserDefaults> userDefaults() const;

  friend bool operator==(const AppGroup&, const AppGroup&) = default;

 private:
  // The topmost folder that must be private: the product folder for a container found for the
  // current user, else the container.
  std::filesystem::path privateRoot() const;

  std::string identifier_;
  std::filesystem::path containerURL_;
};

// Why a group has no container. Comparable; what() is a developer's description, not a text for
// users.
class AppGroup::Error final : public std::exception {
 public:
  enum class Code {
    containerUnavailable,  // the group has no container (payload: the group identifier)
  };

  static Error containerUnavailable(std::string identifier);

  Code code() const { return code_; }
  const std::string& identifier() const { return identifier_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.identifier_ == b.identifier_;
  }

 private:
  Error(Code code, std::string identifier);

  Code code_;
  std::string identifier_;
  std::string description_;
};

}  // namespace varnel

template <>
struct std::hash<varnel::AppGroup> {
  std::size_t operator()(const varnel::AppGroup& group) const noexcept;
};

#endif  // VARNEL_STORE_APP_GROUP_H_
