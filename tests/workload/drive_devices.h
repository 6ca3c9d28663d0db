// tests/workload/drive_devices.h
//
// Two devices of one account on the fake drive server, as a user has them: the drive's host
// program (demo/drive_host) signed up, with end-to-end encryption set up, serving the drive under
// a real FUSE mount; and another device that took the account's keys with the recovery key and
// reads what the server holds (listing, download and decryption) through the same program. The
// host can be killed with SIGKILL and started again. Needs root and /dev/fuse.

#ifndef TESTS_WORKLOAD_DRIVE_DEVICES_H_
#define TESTS_WORKLOAD_DRIVE_DEVICES_H_

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel::testing {

// Thrown when a device cannot be set up, started or stopped, or its command fails.
struct DeviceError {
  std::string text;
};

class DriveDevices final {
 public:
  struct Options {
    double uploadDelay = 0.5;  // seconds from a file's close until its upload is due
  };

  // Signs up on `server`, sets up the keys and brings the other device in; nothing serves yet.
  // `folder` (existing, private) holds both containers and the mount point. Throws DeviceError.
  DriveDevices(FakeDriveServer& server, const std::filesystem::path& folder, Options options);
  // Kills a host still serving and unmounts its mount.
  ~DriveDevices();
  DriveDevices(const DriveDevices&) = delete;
  DriveDevices& operator=(const DriveDevices&) = delete;

  const std::filesystem::path& mountPoint() const { return mountPoint_; }

  // Starts the host serving at the mount point; returns once it says it serves. Throws
  // DeviceError when it ends or does not serve within the patience.
  void startHost();
  // SIGKILL of the host, then a lazy unmount of its dead mount.
  void killHost();
  // SIGTERM of the host; returns once it ended. Throws DeviceError when it does not end within
  // `patience` or ends with a failure.
  void stopHost(std::chrono::seconds patience = std::chrono::seconds(60));

  // The output of the sqlite3 shell's `sql` on the host's database (see sqliteShell).
  std::string hostQuery(const std::string& sql) const;
  // The last `lines` lines of the host's standard error over all its runs, but debug lines.
  std::string hostLogTail(std::size_t lines) const;

  // What the other device reads from the server after a pull: the path of every file (below
  // folders, "Docs/g01.bin") with the SHA-256 of its decrypted content in hex, "unreadable" for
  // one it cannot read; and the names of the root's entries (files and folders).
  std::map<std::string, std::string> otherDeviceSums();
  std::vector<std::string> otherDeviceListing(const std::string& folder = "");
  // The decrypted content of the file at `path` as the other device reads it.
  std::string otherDeviceContent(const std::string& path);

 private:
  // Runs a command of `device` ("host" or "other") to its end; its standard output, or
  // DeviceError with what it wrote when it fails.
  std::string command(const std::string& device, const std::vector<std::string>& arguments,
                      const std::string& input = "");
  // The program's command line for `device`: its runtime folder, server and container first.
  std::vector<std::string> commandLine(const std::string& device,
                                       const std::vector<std::string>& arguments) const;

  FakeDriveServer& server_;
  std::filesystem::path folder_;
  std::filesystem::path mountPoint_;
  Options options_;
  std::string api_;
  std::optional<ChildProcess> host_;
  int commands_ = 0;
};

}  // namespace varnel::testing

#endif  // TESTS_WORKLOAD_DRIVE_DEVICES_H_
