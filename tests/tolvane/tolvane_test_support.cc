/*
 * Lets tests act as chosen users against a real socket and real mounts. Programs are run through
 * ToolRunner, with setpriv switching to a uid other than 0, while UserClient and FolderDropper
 * each fork a child through OtherUserProcess, which gives up root before it does its work and
 * reports over a pipe. RawConnection talks to the socket from the test process itself. Socket and
 * pipe share one line reader, whose unread rest stays in the caller's buffer between calls.
 */
#include "tests/tolvane/tolvane_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "Varnel/environment/drive_mount.h"

namespace tolvane {

// GoogleTest finds this function through the namespace of its argument, so it belongs in tolvane
// and not in tolvane::testing.
void PrintTo(const RunResult& result, std::ostream* out) {
  *out << "{status " << result.status << ", output " << ::testing::PrintToString(result.output)
       << (result.timedOut ? ", timed out}" : "}");
}

}  // namespace tolvane

namespace tolvane::testing {
namespace {

varnel::Logger silentLogger() { return varnel::Logger("test", "test", nullptr); }

}  // namespace

namespace {

// Reads one line from `buffered` and `fd` within `timeout`, as RawConnection::readLine does.
std::optional<std::string> readLineFrom(int fd, std::string& buffered,
                                        std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so data that trickles in without a newline cannot prolong
  // it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looks in the buffer before polling, because one read may have brought several lines.
    std::size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    // The cast cuts toward zero: a few microseconds past the deadline count as 0 and not as
    // negative, which is what lets a time-out of 0 reach poll.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // A time-out of 0 still takes what has arrived.
    if (remaining.count() < 0 || poll(&ready, 1, static_cast<int>(remaining.count())) <= 0) {
      // An unfinished line stays in the buffer, and a later call can complete it.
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

// Returns the number after the key; stoll skips blanks in front of it and stops at the unit behind
// it. The result is -1 if the file cannot be read or has no such line, so a caller waiting for a
// minimum keeps waiting.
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
  // Set explicitly because the umask may have narrowed the mode, or the folder may exist from
  // before. Others can pass through, but only the owner can create entries.
  std::filesystem::permissions(base, std::filesystem::perms(0755));
  return base;
}

// Each plain word pushes the previous one from mp to src, so the last two remain. For --reuid
// 65534 prog /s /m -o uid=1 that gives src=/s, mp=/m and opts=uid=1, and the words before them
// drop out. This is why one parser serves both mount and setpriv.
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

// Relies on the variables set by parseMountArguments, which must come earlier in the same script.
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
  // Judges by the mount state and not by the tool's own result.
  return varnel::DriveMount::state(mountPoint) == varnel::DriveMount::State::mounted();
}

void detachMount(const std::string& path) {
  // Mounts can be stacked on one path, so this detaches the top one until a call fails. MNT_DETACH
  // works even while files on the mount are open.
  while (umount2(path.c_str(), MNT_DETACH) == 0) {
  }
}

RunResult runAs(uid_t uid, gid_t gid, const std::string& program,
                const std::vector<std::string>& arguments) {
  ToolRunner runner(silentLogger());
  // Root needs no switch, and the gid is not used in this case.
  if (uid == 0) return runner.run(program, arguments, std::chrono::seconds(60));
  // Clearing the supplementary groups leaves the program with just the given group, and none of
  // root's.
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
  // The address was zeroed, so copying at most one byte less than its size keeps the path
  // terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd_.reset();
  }
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test process.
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

// Reads and discards whatever arrives until the end shows, so replies that are still pending are
// lost to readLine.
bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd_.get(), POLLIN, 0};
    // Short polls bring the loop back to its deadline check every 50 ms.
    if (poll(&ready, 1, 50) <= 0) continue;
    char chunk[4096];
    ssize_t count = read(fd_.get(), chunk, sizeof chunk);
    if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

OtherUserProcess::OtherUserProcess(uid_t uid, gid_t gid, const std::function<void()>& work) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  varnel::FileDescriptor read_end(pipe_ends[0]);
  varnel::FileDescriptor write_end(pipe_ends[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // Moves the pipe to standard output before closing everything from 3 up. A copy of a test
    // socket left open in the child would keep the other side from seeing that connection close.
    if (dup2(write_end.get(), STDOUT_FILENO) < 0 || close_range(3, ~0U, 0) != 0) _exit(119);
    // The user id goes last, because without root the process could no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(120);
    }
    work();
    // Ends without running destructors or exit handlers, which the child has as copies from the
    // test process.
    _exit(0);
  }
  // The parent's write end closes when the constructor returns, so the pipe reports its end once
  // the child is gone.
  output_ = std::move(read_end);
}

OtherUserProcess::~OtherUserProcess() { kill(); }

void OtherUserProcess::kill() {
  // Guards against a failed fork and a repeated call: kill with -1 or 0 would signal many
  // processes instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaping waits for the child's end, so its descriptors are closed when this returns.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::string> OtherUserProcess::readLine(std::chrono::milliseconds timeout) {
  return readLineFrom(output_.get(), buffered_, timeout);
}

// The references captured here are used by the child during the constructor, while the arguments
// still exist.
UserClient::UserClient(uid_t uid, gid_t gid, const std::string& socketPath, std::string bytes,
                       bool readsReplies)
    : process_(uid, gid, [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          _exit(121);
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
          // Uses write because bytesWritten reads the kernel's count of bytes passed to such
          // calls.
          ssize_t sent = write(fd, bytes.data() + done, bytes.size() - done);
          if (sent <= 0) _exit(122);
          done += static_cast<std::size_t>(sent);
        }
        // Holds the connection open with its replies unread until the process is killed.
        if (!readsReplies) {
          while (true) pause();
        }
        copyAll(fd, STDOUT_FILENO);
      }) {}

namespace {

// The dropper's work in its child process; only async-signal-safe calls. Reports the line
// "planted" once it got in, and "late" for every late entry, on `report`.
[[noreturn]] void dropInto(const char* folder, const char* linkTarget, const char* ownFile,
                           int report) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  auto expired = [&] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec - start.tv_sec > 20;
  };
  int fd = -1;
  while (true) {
    if (expired()) _exit(1);
    fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Succeeds once the user can create entries in the folder. The descriptor is kept, so later
    // calls reach this same directory even if its path comes to name another.
    if (fd >= 0 && mkdirat(fd, "sub", 0755) == 0) break;
    // Without this the repeated attempts would use up the descriptors.
    if (fd >= 0) close(fd);
  }
  if (write(report, "planted\n", 8) != 8) _exit(2);
  // Each as far as the helper lets it: it may take the folder back at any moment.
  int inner = openat(fd, "sub/inner", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int dropped = openat(fd, "dropped", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (dropped >= 0 && write(dropped, "mine\n", 5) != 5) _exit(3);
  symlinkat(linkTarget, fd, "link");
  linkat(AT_FDCWD, ownFile, fd, "hardlink", 0);
  // Comes after sub/inner was opened, since mode 0 bars the user from reaching into sub
  // afterwards.
  fchmodat(fd, "sub", 0, 0);
  if (inner >= 0) close(inner);
  if (dropped >= 0) close(dropped);
  char name[32] = "late-";
  for (unsigned n = 0; !expired(); ++n) {
    // "late-<n>" without snprintf, which is not async-signal-safe.
    char digits[16];
    int count = 0;
    unsigned value = n;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    // The digits were collected from the lowest up, so they are copied backwards: 120 is stored as
    // 0, 2, 1 and becomes late-120.
    for (int i = 0; i < count; ++i) name[5 + i] = digits[count - 1 - i];
    name[5 + count] = '\0';
    // O_EXCL makes an existing name fail, so each report stands for a newly created entry.
    int late = openat(fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (late >= 0) {
      close(late);
      if (write(report, "late\n", 5) != 5) _exit(4);
    }
    usleep(1000);
  }
  _exit(0);
}

}  // namespace

FolderDropper::FolderDropper(uid_t uid, gid_t gid, const std::string& folder,
                             const std::string& linkTarget, const std::string& ownFile)
    : process_(uid, gid, [&] {
        dropInto(folder.c_str(), linkTarget.c_str(), ownFile.c_str(), STDOUT_FILENO);
      }) {}

bool FolderDropper::planted(std::chrono::milliseconds timeout) {
  // The line can be read from the pipe just once, so success is remembered for later calls.
  if (!planted_) planted_ = process_.readLine(timeout) == "planted";
  return planted_;
}

int FolderDropper::lateEntries() {
  // Takes the planted line off the pipe first; the loop below stops at a line other than late. The
  // count adds up over calls, as each reads only what has arrived since.
  if (!planted()) return 0;
  while (process_.readLine(std::chrono::milliseconds(0)) == "late") ++lateEntries_;
  return lateEntries_;
}

long long bytesWritten(pid_t pid) { return procField(pid, "io", "wchar: "); }

long residentKiB(pid_t pid) { return static_cast<long>(procField(pid, "status", "VmRSS:")); }

}  // namespace tolvane::testing
