/*
 * Drives two devices by running one program as child processes under /bin/sh, each device with its
 * own container, runtime folder and log. Construction must keep its order: the host signs up and
 * sets up its keys, the server then issues a token, and the other device adopts the account before
 * it recovers the keys. Commands pass input and output through numbered files, and their failures
 * become DeviceError with the end of the device's log. The serving host lives in host_, filled by
 * startHost and emptied by killHost and stopHost, which also detach the mount so that it can be
 * served again.
 */
#include "tests/workload/drive_devices.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/sqlite_shell.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is a macro that the build has to define.
constexpr const char* kHostProgram = DRIVE_HOST_PATH;

// A newline at the end adds no empty last line: "a\nb\n" gives two lines, and empty text gives
// none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The server runs on the real clock while a host uses it: its dates and addresses are the host's.
void setServerTime(FakeDriveServer& server) {
  server.withState([](FakeDriveState& state) { state.now = SystemClock().now(); });
}

// Close-on-exec keeps the descriptor from leaking into other children; the mode 0600 matters only
// when the flags create the file.
FileDescriptor openFile(const fs::path& path, int flags) {
  FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd.valid()) throw DeviceError{"cannot open " + path.string()};
  return fd;
}

// The last `lines` lines of the log file at `path`, its debug lines left out.
std::string tailOf(const fs::path& path, std::size_t lines) {
  std::deque<std::string> kept;
  for (std::string& line : linesOf(fileText(path))) {
    if (line.find("] debug: ") != std::string::npos) continue;
    kept.push_back(std::move(line));
    // Debug lines were skipped before this count, so a limit of 10 means ten lines that are shown,
    // not ten lines of the file.
    if (kept.size() > lines) kept.pop_front();
  }
  std::string text;
  for (const std::string& line : kept) text += line + "\n";
  return text;
}

}  // namespace

DriveDevices::DriveDevices(FakeDriveServer& server, const fs::path& folder, Options options)
    : server_(server),
      folder_(folder),
      mountPoint_(folder / "Quillbox"),
      options_(options),
      api_(server.baseURL().absoluteString() + "/") {
  setServerTime(server_);
  // The "run-" folders are named after the devices because commandLine builds XDG_RUNTIME_DIR from
  // the device name. They must exist before the first command runs.
  for (const char* name : {"Quillbox", "run-host", "run-other"}) {
    fs::create_directories(folder_ / name);
    fs::permissions(folder_ / name, fs::perms::owner_all);
  }
  // Both devices get this same path: `set-up` on the host first, `recover` on the other device
  // last.
  const std::string recoveryKey = (folder_ / "recovery-key").string();
  command("host", {"sign-up", "Workload User", "workload@example.test"}, "a workload password\n");
  command("host", {"set-up", recoveryKey});
  const std::string token =
      server_.withState([](FakeDriveState& state) { return state.addDevice(); });
  // With an empty file, at() throws instead of reading past the end of the vector.
  const std::string userId = linesOf(fileText(folder_ / "host" / "user-id")).at(0);
  command("other", {"adopt", token, userId});
  command("other", {"recover", recoveryKey});
}

DriveDevices::~DriveDevices() {
  if (host_) killHost();
}

// "sh" fills $0, so "$@" starts at /usr/bin/env and the arguments reach the program without being
// parsed by the shell. The exec matters for the host: shell and env are replaced by the program,
// so signals sent to the child reach it. The log is opened for append and so spans all runs.
std::vector<std::string> DriveDevices::commandLine(
    const std::string& device, const std::vector<std::string>& arguments) const {
  // Through the shell, so that the program's standard error goes to the device's log file.
  std::vector<std::string> line = {"-c",
                                   "exec \"$@\" 2>>" + (folder_ / (device + ".err")).string(),
                                   "sh",
                                   "/usr/bin/env",
                                   "XDG_RUNTIME_DIR=" + (folder_ / ("run-" + device)).string(),
                                   kHostProgram,
                                   "--server",
                                   api_,
                                   "--container",
                                   (folder_ / device).string(),
                                   "--upload-delay",
                                   std::to_string(options_.uploadDelay)};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return line;
}

std::string DriveDevices::command(const std::string& device,
                                  const std::vector<std::string>& arguments,
                                  const std::string& input) {
  // The counter gives each command its own pair of files, such as command-1.in and command-1.out.
  const std::string stem = "command-" + std::to_string(++commands_);
  // The temporary stream closes at the end of the statement, so the input is fully written before
  // the child opens it.
  std::ofstream(folder_ / (stem + ".in")) << input;
  const fs::path output = folder_ / (stem + ".out");
  int status = 0;
  {
    FileDescriptor in = openFile(folder_ / (stem + ".in"), O_RDONLY);
    FileDescriptor out = openFile(output, O_WRONLY | O_CREAT | O_TRUNC);
    ChildProcess child("/bin/sh", commandLine(device, arguments), in.get(), out.get());
    status = child.wait();
  }
  std::string text = fileText(output);
  // Removed before the status is looked at, so a failed command leaves no files either.
  fs::remove(output);
  fs::remove(folder_ / (stem + ".in"));
  if (status != 0) {
    std::string what;
    for (const std::string& argument : arguments) what += " " + argument;
    throw DeviceError{device + what + " ended with status " + std::to_string(status) +
                      "; its log ends:\n" + tailOf(folder_ / (device + ".err"), 10)};
  }
  return text;
}

void DriveDevices::startHost() {
  setServerTime(server_);
  const fs::path output = folder_ / "host.out";
  {
    // Emptying the file matters on a restart: the "mounted" line of an earlier run would otherwise
    // count as this host's.
    FileDescriptor out = openFile(output, O_WRONLY | O_CREAT | O_TRUNC);
    host_.emplace("/bin/sh", commandLine("host", {"serve", mountPoint_.string()}), -1, out.get());
  }
  // Its ready line, or its end.
  std::optional<int> ended;
  // The poll also stops when the child has ended, so that a host that fails at once is reported
  // without waiting out the patience.
  const bool ready = eventually([&] {
    if (fileText(output).find("mounted\n") != std::string::npos) return true;
    ended = host_->waitFor(0ms);
    return ended.has_value();
  });
  // A true `ready` is not enough, since it also covers a host that ended; `ended` tells the two
  // apart.
  if (!ready || ended) {
    host_.reset();
    throw DeviceError{"the host did not serve" +
                      (ended ? " (it ended with status " + std::to_string(*ended) + ")"
                             : std::string(" within the patience")) +
                      "; its log ends:\n" + hostLogTail(20)};
  }
}

// Also works with no host running: the unmount is then tried alone, and its result is ignored.
void DriveDevices::killHost() {
  if (host_) host_->kill();
  host_.reset();
  // The kernel ended the dead host's connection; the mount stays until it is taken away.
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

void DriveDevices::stopHost(std::chrono::seconds patience) {
  if (!host_) return;
  host_->signal(SIGTERM);
  std::optional<int> status = host_->waitFor(patience);
  if (!status) {
    // Killed before the throw, so that no host and no mount stay behind for the caller.
    killHost();
    throw DeviceError{"the host did not end within " + std::to_string(patience.count()) +
                      " s of SIGTERM; its log ends:\n" + hostLogTail(20)};
  }
  host_.reset();
  // A host that ended cleanly unmounted; one that failed may have left its mount.
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
  // Checked only after the unmount, so the mount point is free even when the host failed. The log
  // is read from its file and needs no running host.
  if (*status != 0) {
    throw DeviceError{"the host ended with status " + std::to_string(*status) +
                      " after SIGTERM; its log ends:\n" + hostLogTail(20)};
  }
}

std::string DriveDevices::hostQuery(const std::string& sql) const {
  return sqliteShell(folder_ / "host" / "drive.sqlite", sql);
}

std::string DriveDevices::hostLogTail(std::size_t lines) const {
  return tailOf(folder_ / "host.err", lines);
}
std::map<std::string, std::string> DriveDevices::otherDeviceSums() {
  std::map<std::string, std::string> sums;
  for (const std::string& line : linesOf(command("other", {"sums"}))) {
    // Splits at the first double space: "ab12  Docs/g01.bin" has its gap at 4, so the path starts
    // at 6. Later double spaces stay in the path.
    const std::size_t gap = line.find("  ");
    if (gap == std::string::npos) throw DeviceError{"sums printed '" + line + "'"};
    sums[line.substr(gap + 2)] = line.substr(0, gap);
  }
  return sums;
}

std::vector<std::string> DriveDevices::otherDeviceListing(const std::string& folder) {
  // The root is asked for by leaving the argument out, not by passing an empty one.
  return linesOf(command("other", folder.empty() ? std::vector<std::string>{"ls"}
                                                 : std::vector<std::string>{"ls", folder}));
}

std::string DriveDevices::otherDeviceContent(const std::string& path) {
  // Returned whole, not split into lines, so that a comparison also covers newlines at the end.
  return command("other", {"cat", path});
}

}  // namespace varnel::testing
