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
#include <ostream>
#include <string>
#include <vector>

#include "Tolvane/tool_runner.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/eventually.h"

namespace tolvane {

// Shows a run's result in test failures.
void PrintTo(const RunResult& result, std::ostream* out);

}  // namespace tolvane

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

// A process of its own with the uid and gid of another user, no supplementary groups, and nothing
// of the test process open (a socket kept by a child would hide its closing) but its standard
// output, which leads back here. It runs `work`, which may make only async-signal-safe calls (the
// test process has other threads) and ends it with _exit. Killed and reaped on destruction.
class OtherUserProcess final {
 public:
  OtherUserProcess(uid_t uid, gid_t gid, const std::function<void()>& work);
  ~OtherUserProcess();
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line it wrote, without its line end; nothing when none came within `timeout` (0: only
  // what has arrived).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Ends it at once.
  void kill();

 private:
  pid_t pid_ = -1;
  varnel::FileDescriptor output_;
  std::string buffered_;  // bytes read and not yet taken as lines
};

// A client in a process of its own, with the uid and gid of another user: it connects to the
// helper's socket, sends `bytes`, and then either passes every byte the helper sends back to this
// process (`readsReplies`) or sleeps without reading.
class UserClient final {
 public:
  UserClient(uid_t uid, gid_t gid, const std::string& socketPath, std::string bytes,
             bool readsReplies = true);

  pid_t pid() const { return process_.pid(); }
  // The next reply line, without its line end; nothing when none came within `timeout`.
  std::optional<std::string> readLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return process_.readLine(timeout);
  }
  // Ends the client at once (its connection closes).
  void kill() { process_.kill(); }

 private:
  OtherUserProcess process_;
};

// A user in a process of its own who plants things in a folder the moment the helper hands it over:
// as soon as it may make entries in `folder`, it makes a folder "sub" (and reports that it has
// planted), then, as far as it still may, a file in it, a file "dropped", a symbolic link "link" to
// `linkTarget`, a hard link "hardlink" to `ownFile` (a file of its own elsewhere), and closes "sub"
// to everyone (mode 0). Then it keeps the folder open and goes on making entries through that
// descriptor ("late-N") until it is killed, as a user who holds on to the folder while it is
// mounted over and taken back. Gives up after 20 seconds.
class FolderDropper final {
 public:
  FolderDropper(uid_t uid, gid_t gid, const std::string& folder, const std::string& linkTarget,
                const std::string& ownFile);

  // Whether it got into the folder, waiting up to `timeout` for its report.
  bool planted(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many "late-N" entries it has made so far (it reports each).
  int lateEntries();

 private:
  OtherUserProcess process_;
  bool planted_ = false;
  int lateEntries_ = 0;
};

// Bytes the process `pid` has passed to write(2) so far (/proc/PID/io); -1 when unknown.
long long bytesWritten(pid_t pid);

// The resident memory of the process `pid` in KiB (VmRSS in /proc/PID/status); -1 when unknown.
long residentKiB(pid_t pid);

}  // namespace tolvane::testing

#endif  // TESTS_TOLVANE_TOLVANE_TEST_SUPPORT_H_
