// tests/support/other_user.h
//
// Runs a program as a second ordinary user of the machine, for tests in which another local user
// attacks what the library keeps, or in which the library runs as an ordinary user. Tests run as
// root; the program runs in a child process through setpriv with the other user's uid and gid and
// no supplementary groups.

#ifndef TESTS_SUPPORT_OTHER_USER_H_
#define TESTS_SUPPORT_OTHER_USER_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnel::testing {

// The other user: "nobody" on Debian.
inline constexpr uid_t kOtherUserId = 65534;
inline constexpr gid_t kOtherGroupId = 65534;

// True when this process may start programs as the other user (it runs as root).
bool canRunAsOtherUser();

// Runs `program` with `arguments` as the other user, with this process's environment, and waits
// for it. Returns its exit status (128 + the signal for one ended by a signal). Throws
// std::system_error when it cannot start.
int runAsOtherUser(const std::string& program, const std::vector<std::string>& arguments);

// Runs the shell command `script` (sh -c) as the other user; as runAsOtherUser.
int runShellAsOtherUser(const std::string& script);

// A folder that every user may write to, as /tmp (mode 01777): `temp` / `name`, with `temp` opened
// for passing through (mode 0711) so that the other user reaches it. Throws std::system_error
// when it cannot be made.
std::filesystem::path makeSharedFolder(const TempDir& temp, const std::string& name);

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_OTHER_USER_H_
