// The FUSE test volume as a program of its own, for measuring and trying listings and lookups
// through a real mount: serves the folders of an existing drive database, without a server (a
// read of remote content fails with EIO; namespace changes that need the server fail too), until
// the volume is unmounted from outside or the program receives SIGINT or SIGTERM.
//
//   fuse_volume DATABASE STAGING_FOLDER MOUNT_POINT
//
// Prints "mounted" on standard output once the volume serves; exits with 0 once it is unmounted
// and every serving thread is done, with 1 when it cannot start.

#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/platform/os/logger.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/termination_signals.h"

int main(int argc, char** argv) {
  using namespace varnel;
  if (argc != 4) {
    std::cerr << "usage: fuse_volume DATABASE STAGING_FOLDER MOUNT_POINT" << std::endl;
    return 2;
  }
  const sigset_t signals = varnel::testing::blockTerminationSignals();
  try {
    auto clock = std::make_shared<SystemClock>();
    auto database = DriveDatabase::open(std::filesystem::path(argv[1]), clock);
    DriveFileSystemCore core(
        database, nullptr, nullptr, nullptr, argv[2], FileOwner::current(),
        DriveFileSystemCore::Configuration{}, [](DarwinNotification) {}, clock,
        Logger("fuse-volume", "core", std::make_shared<StderrLogSink>()));
    core.activate();
    {
      testing::FuseVolume volume(core, argv[3]);
      std::cout << "mounted" << std::endl;
      volume.waitUntilUnmountedOrSignalled(signals);
    }
    core.deactivate();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "fuse_volume: " << error.what() << std::endl;
    return 1;
  }
}
