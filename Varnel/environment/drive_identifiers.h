// Varnel/environment/drive_identifiers.h
//
// The identifiers every executable of the product must agree on: bundle identifiers, app groups,
// the team identifier, the helper's service name, the volume's path and name and the file-system
// type name. This library and the helper use a few of them; the rest name the product's other
// programs (the file manager's extension, the helper's service description, the volume's name)
// and stay here so that every program takes them from one place.

#ifndef VARNEL_ENVIRONMENT_DRIVE_IDENTIFIERS_H_
#define VARNEL_ENVIRONMENT_DRIVE_IDENTIFIERS_H_

#include <string_view>

namespace varnel::DriveIdentifiers {

// Bundle identifier of the main application.
inline constexpr std::string_view appBundleID = "app.quillbox.mac";
// Bundle identifier of the file-system front end.
inline constexpr std::string_view fsModuleBundleID = "app.quillbox.mac.fs";
// Bundle identifier of the file-manager extension.
inline constexpr std::string_view finderExtensionBundleID = "app.quillbox.mac.finder";
// Identifier of the mount helper; also the subsystem of its log.
inline constexpr std::string_view helperBundleID = "app.quillbox.mac.tolvane";
// Service name of the mount helper (its socket is named after it).
inline constexpr std::string_view helperMachServiceName = "app.quillbox.mac.tolvane";
// File name of the helper's service description.
inline constexpr std::string_view helperLaunchdPlistName = "app.quillbox.mac.tolvane.plist";
// Group of the shared container.
inline constexpr std::string_view appGroupID = "4QXRW7LKM2.app.quillbox";
// Second shared group.
inline constexpr std::string_view sharedAppGroupID = "4QXRW7LKM2.app.quillbox.shared";
// Mount point of the product's volume.
inline constexpr std::string_view volumePath = "/Volumes/Quillbox";
// Team identifier of the product's signature.
inline constexpr std::string_view teamID = "4QXRW7LKM2";
// The product word in lower case.
inline constexpr std::string_view productSlug = "quillbox";
// Type name of the product's file system.
inline constexpr std::string_view fileSystemTypeName = "Brakken";
// Name of the product's volume.
inline constexpr std::string_view volumeName = "Quillbox";

}  // namespace varnel::DriveIdentifiers

#endif  // VARNEL_ENVIRONMENT_DRIVE_IDENTIFIERS_H_
