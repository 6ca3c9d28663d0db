// Reads, writes and attribute changes through the file-system core at the offsets, lengths,
// sizes and times a file-system request carries, on a local item and on a file with a staged
// copy: every call either works or fails with a POSIX error, and sums past the largest offset,
// sizes past the largest file and times past the dates are refused before anything overflows.
// Each input is a list of 17-byte operations: a kind byte, then two little-endian 64-bit values.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/file_times.h"
#include "Varnel/store/drive_database.h"

namespace {

namespace fs = std::filesystem;
using varnel::DriveFileSystemCore;

std::uint64_t takeWord(const std::uint8_t* data) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

// One core for the whole run, on a database with one file whose first write stages it (a file
// without a version copies nothing from the server) and on the local indexing marker.
struct Volume {
  fs::path folder = fs::temp_directory_path() / ("core-fuzz-" + std::to_string(::getpid()));
  std::shared_ptr<varnel::DriveDatabase> database;
  std::unique_ptr<DriveFileSystemCore> core;
  std::uint64_t file = 0;

  Volume() {
    fs::create_directories(folder);
    auto clock = std::make_shared<varnel::SystemClock>();
    database = varnel::DriveDatabase::open(folder / "drive.sqlite", clock);
    file = static_cast<std::uint64_t>(*database->createLocal(2, "fuzz.bin", std::nullopt).inode);
    core = std::make_unique<DriveFileSystemCore>(
        database, nullptr, nullptr, nullptr, folder / "staging", varnel::FileOwner{0, 0},
        DriveFileSystemCore::Configuration{}, [](varnel::DarwinNotification) {}, clock,
        varnel::Logger("fuzz", "core", std::make_shared<varnel::StderrLogSink>()));
    core->activate();
  }

  ~Volume() {
    core.reset();
    database.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// A new size (kind bit 8; within the first MiB unless it is 2^63 or more) and a new time (bit 16;
// `second` seconds and the low half of `first` as nanoseconds, as the boundary hands them over).
void setAttributes(Volume& volume, std::uint64_t inode, std::uint8_t kind, std::uint64_t first,
                   std::uint64_t second) {
  varnel::AttributeChanges changes;
  if (kind & 8) changes.size = first >> 63 ? first : first % (1 << 20);
  if (kind & 16) {
    changes.modifyTime = varnel::dateFromTimespec(
        timespec{.tv_sec = static_cast<time_t>(second),
                 .tv_nsec = static_cast<long>(static_cast<std::int32_t>(first))});
  }
  varnel::ItemAttributes after = volume.core->setAttributes(inode, changes);
  if (changes.size && after.size != *changes.size) std::abort();
}

void run(Volume& volume, std::uint8_t kind, std::uint64_t first, std::uint64_t second) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  std::uint64_t inode = kind & 4 ? DriveFileSystemCore::firstLocalInode : volume.file;
  auto offset = static_cast<std::int64_t>(first);
  auto length = static_cast<std::int64_t>(second);
  if (kind & 2) {
    setAttributes(volume, inode, kind, first, second);
    return;
  }
  if (kind & 1) {
    // Writes stay within the first MiB unless their offset is negative or so near the largest
    // that the write's end overflows, so the file stays small.
    std::int64_t at = offset < 0 || offset > kLargest - 8192 ? offset : offset % (1 << 20);
    varnel::Bytes data(second % 4096, 0x5a);
    if (volume.core->write(inode, at, data) != static_cast<std::int64_t>(data.size())) std::abort();
    return;
  }
  if (length > 0 && length < kLargest / 2) length %= 2 << 20;
  if (volume.core->read(inode, offset, length).size() > (2u << 20)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Volume volume;
  for (std::size_t at = 0; at + 17 <= size; at += 17) {
    try {
      run(volume, data[at], takeWord(data + at + 1), takeWord(data + at + 9));
    } catch (const std::system_error& error) {
      if (error.code().category() != std::generic_category()) std::abort();
    }
  }
  return 0;
}
