// tests/tolvane/tolvane_test_support.h
//
// Helpers for the mount helper's tests: fake tools written as shell scripts, the test file
// system, clients on the helper's socket, and waiting for a condition.

#ifndef TESTS_TOLVANE_TOLVANE_TEST_SUPPORT_H_
#define TESTS_TOLVANE_TOLVANE_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tolvane/tool_runner.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/eventually.h"

namespace tolvane::testing {

// Paths of the programs the build made for these tests.
inline constexpr const char* kTolvanePath = TOLVANE_PATH;
inline constexpr const char* kClientPath = TOLVANE_CLIENT_PATH;
inline constexpr const char* kTestFileSystemPath = BRAKKEN_TEST_FS_PATH;

// The uid and gid of an ordinary user for the tests (nobody:nogroup).
inline constexpr uid_t kUserId = 65534;
inline constexpr gid_t kGroupId = 65534;

// A folder for the tests' mount points and sources: the helper accepts only folders that belong
// to root and that no one else may write to, all the way up, which rules out "/tmp". For root,
// "/run/quillbox-tests" (made when missing); for others, the temporary folder.
std::filesystem::path rootOnlyBase();

using varnel::testing::writeScript;

// Shell lines that set $src and $mp to the last two arguments other than "-o" and its value, and
// $opts to that value: the source and mount point that a mount tool is given.
std::string parseMountArguments();

// A shell command that mounts the test file system from "$src" on "$mp" with the options "$opts".
std::string mountTestFileSystemCommand();

// Mounts the test file system on `mountPoint` for uid:gid; returns whether it is mounted.
bool mountTestFileSystem(const std::string& source, const std::string& mountPoint, uid_t uid,
                         gid_t gid);

// Detaches whatever is mounted on `path` (ignores errors).
void detachMount(const std::string& path);

// Runs `program` with `arguments` as uid:gid through setpriv (directly when uid is 0), waiting at
// most 60 seconds.
RunResult runAs(uid_t uid, gid_t gid, const std::string& program,
                const std::vector<std::string>& arguments);

// Copies `program` into `folder` with mode 0755, so that another user can run it; returns its path.
std::string copyForOtherUsers(const std::string& program, const std::filesystem::path& folder);

using varnel::testing::eventually;

// A connection to the helper's socket from this process (its peer credentials are this process's).
class RawConnection final {
 public:
  explicit RawConnection(const std::string& socketPath);
  bool connected() const { return fd_.valid(); }
  // Sends `bytes` as they are; returns whether all were sent.
  bool send(const std::string& bytes);
  // The next line without its line end; nothing on end of file, error or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether the helper closed the connection within `timeout`, reading and dropping what comes.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close() { fd_.reset(); }

 private:
  varnel::FileDescriptor fd_;
  std::string buffered_;
};

// A client in a process of its own, with the uid and gid of another user: it connects to the
// helper's socket, sends `bytes`, and then either passes every byte the helper sends back to this
// process (`readsReplies`) or sleeps without reading. Killed and reaped on destruction.
class UserClient final {
 public:
  UserClient(uid_t uid, gid_t gid, const std::string& socketPath, std::string bytes,
             bool readsReplies = true);
  ~UserClient();
  UserClient(const UserClient&) = delete;
  UserClient& operator=(const UserClient&) = delete;

  pid_t pid() const { return pid_; }
  // The next reply line, without its line end; nothing when none came within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the client at once (its connection closes).
  void kill();

 private:
  pid_t pid_ = -1;
  varnel::FileDescriptor replies_;
  std::string buffered_;
};

// Bytes the process `pid` has passed to write(2) so far (/proc/PID/io); -1 when unknown.
long long bytesWritten(pid_t pid);

// The resident memory of the process `pid` in KiB (VmRSS in /proc/PID/status); -1 when unknown.
long residentKiB(pid_t pid);

}  // namespace tolvane::testing

#endif  // TESTS_TOLVANE_TOLVANE_TEST_SUPPORT_H_
