#include "tests/tolvane/tolvane_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "Varnel/environment/drive_mount.h"

namespace tolvane::testing {
namespace {

varnel::Logger silentLogger() { return varnel::Logger("test", "test", nullptr); }

}  // namespace

namespace {

// Reads one line from `buffered` and `fd` within `timeout`, as RawConnection::readLine does.
std::optional<std::string> readLineFrom(int fd, std::string& buffered,
                                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (remaining.count() <= 0 || poll(&ready, 1, static_cast<int>(remaining.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[4096];
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<std::size_t>(count));
  }
}

// Copies everything from `from` to `to` until either ends. Async-signal-safe.
void copyAll(int from, int to) {
  char buffer[4096];
  ssize_t count;
  while ((count = read(from, buffer, sizeof buffer)) > 0) {
    if (write(to, buffer, static_cast<std::size_t>(count)) != count) return;
  }
}

long long procField(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

std::filesystem::path rootOnlyBase() {
  if (geteuid() != 0) return std::filesystem::temp_directory_path();
  std::filesystem::path base = "/run/quillbox-tests";
  std::filesystem::create_directories(base);
  std::filesystem::permissions(base, std::filesystem::perms(0755));
  return base;
}

std::string parseMountArguments() {
  return R"(src=; mp=; opts=
while [ $# -gt 0 ]; do
  case "$1" in
    -o) opts=$2; shift 2 ;;
    *) src=$mp; mp=$1; shift ;;
  esac
done
)";
}

std::string mountTestFileSystemCommand() {
  return std::string("\"") + kTestFileSystemPath + "\" \"$src\" \"$mp\" -o \"$opts\"";
}

bool mountTestFileSystem(const std::string& source, const std::string& mountPoint, uid_t uid,
                         gid_t gid) {
  ToolRunner runner(silentLogger());
  runner.run(
      kTestFileSystemPath,
      {source, mountPoint, "-o", "uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid)},
      std::chrono::seconds(20));
  return varnel::DriveMount::state(mountPoint) == varnel::DriveMount::State::mounted();
}

void detachMount(const std::string& path) {
  while (umount2(path.c_str(), MNT_DETACH) == 0) {
  }
}

RunResult runAs(uid_t uid, gid_t gid, const std::string& program,
                const std::vector<std::string>& arguments) {
  ToolRunner runner(silentLogger());
  if (uid == 0) return runner.run(program, arguments, std::chrono::seconds(60));
  std::vector<std::string> setpriv_arguments = {"--reuid",           std::to_string(uid), "--regid",
                                                std::to_string(gid), "--clear-groups",    program};
  setpriv_arguments.insert(setpriv_arguments.end(), arguments.begin(), arguments.end());
  return runner.run("/usr/bin/setpriv", setpriv_arguments, std::chrono::seconds(60));
}

std::string copyForOtherUsers(const std::string& program, const std::filesystem::path& folder) {
  std::filesystem::path copy = folder / std::filesystem::path(program).filename();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  return copy.string();
}

RawConnection::RawConnection(const std::string& socketPath)
    : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd_.reset();
  }
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

std::optional<std::string> RawConnection::readLine(std::chrono::milliseconds timeout) {
  return readLineFrom(fd_.get(), buffered_, timeout);
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    char chunk[4096];
    ssize_t count = read(fd_.get(), chunk, sizeof chunk);
    if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

UserClient::UserClient(uid_t uid, gid_t gid, const std::string& socketPath, std::string bytes,
                       bool readsReplies) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  varnel::FileDescriptor read_end(pipe_ends[0]);
  varnel::FileDescriptor write_end(pipe_ends[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test process has other threads. Nothing of
    // the test process stays open here (a socket kept by a child would hide its closing), only
    // the way back, as standard output.
    if (dup2(write_end.get(), STDOUT_FILENO) < 0 || close_range(3, ~0U, 0) != 0) _exit(119);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(120);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(121);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = write(fd, bytes.data() + done, bytes.size() - done);
      if (sent <= 0) _exit(122);
      done += static_cast<std::size_t>(sent);
    }
    if (!readsReplies) {
      while (true) pause();
    }
    copyAll(fd, STDOUT_FILENO);
    _exit(0);
  }
  replies_ = std::move(read_end);
}

UserClient::~UserClient() { kill(); }

void UserClient::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::string> UserClient::readLine(std::chrono::milliseconds timeout) {
  return readLineFrom(replies_.get(), buffered_, timeout);
}

long long bytesWritten(pid_t pid) { return procField(pid, "io", "wchar: "); }

long residentKiB(pid_t pid) { return static_cast<long>(procField(pid, "status", "VmRSS:")); }

}  // namespace tolvane::testing
