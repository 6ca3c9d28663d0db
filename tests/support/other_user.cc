/*
 * Builds a setpriv command line that drops to the other user's ids and then becomes the wanted
 * program; the shell variant takes the same path.
 */
#include "tests/support/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tests/support/child_process.h"

namespace varnel::testing {

bool canRunAsOtherUser() { return ::geteuid() == 0; }

int runAsOtherUser(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> setpriv_arguments = {"--reuid=" + std::to_string(kOtherUserId),
                                                "--regid=" + std::to_string(kOtherGroupId),
                                                "--clear-groups", program};
  // These must follow the program's name, or setpriv would read them as its own options.
  setpriv_arguments.insert(setpriv_arguments.end(), arguments.begin(), arguments.end());
  return ChildProcess("/usr/bin/setpriv", setpriv_arguments).wait();
}

int runShellAsOtherUser(const std::string& script) {
  return runAsOtherUser("/bin/sh", {"-c", script});
}

std::filesystem::path makeSharedFolder(const TempDir& temp, const std::string& name) {
  const std::filesystem::path shared = temp / name;
  // mkdir's mode is narrowed by the umask, so a separate chmod sets 01777 exactly. The chain stops
  // at the first failure, leaving that call's errno for the exception.
  if (::chmod(temp.path().c_str(), 0711) != 0 || ::mkdir(shared.c_str(), 0700) != 0 ||
      ::chmod(shared.c_str(), 01777) != 0) {
    throw std::system_error(errno, std::generic_category(), "shared folder " + shared.string());
  }
  return shared;
}

}  // namespace varnel::testing
