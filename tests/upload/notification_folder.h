// tests/upload/notification_folder.h
//
// A notification folder of a test's own (XDG_RUNTIME_DIR), so that the uploads-pending posts of
// the test and of the processes it starts reach its uploader and nobody else's.

#ifndef TESTS_UPLOAD_NOTIFICATION_FOLDER_H_
#define TESTS_UPLOAD_NOTIFICATION_FOLDER_H_

#include <filesystem>

#include "tests/support/scoped_environment.h"

namespace varnel::testing {

// Makes `folder` (owner only) and points XDG_RUNTIME_DIR at it for as long as `environment` lives.
inline void useNotificationFolder(ScopedEnvironment& environment,
                                  const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  environment.set("XDG_RUNTIME_DIR", folder.string());
}

}  // namespace varnel::testing

#endif  // TESTS_UPLOAD_NOTIFICATION_FOLDER_H_
