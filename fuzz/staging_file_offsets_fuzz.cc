// Staging-file reads, writes and truncations at arbitrary offsets, lengths and sizes (the values
// a file-system request carries): every call either works or fails with a POSIX error, and
// arithmetic at the edges of the 64-bit offsets is refused before it can overflow. Each input is
// a list of 17-byte operations: a kind byte, then two little-endian 64-bit values.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "Varnel/filesystem/staging_file.h"

namespace {

std::uint64_t takeWord(const std::uint8_t* data) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

// The fuzzed sizes stay small unless they are beyond the largest file, so that the file stays
// small while the refusals are still reached.
std::uint64_t boundedSize(std::uint64_t size) {
  return size >= (std::uint64_t{1} << 63) ? size : size % (1 << 20);
}

void run(varnel::StagingFile& file, std::uint8_t kind, std::uint64_t first, std::uint64_t second) {
  auto offset = static_cast<std::int64_t>(first);
  switch (kind % 4) {
    case 0:
      if (file.read(offset, static_cast<std::int64_t>(second)).size() > (1u << 21)) std::abort();
      break;
    case 1: {
      varnel::Bytes data(second % 4096, 0x5a);
      file.write(data, offset < 0 ? offset : offset % (1 << 20));
      break;
    }
    case 2:
      file.truncate(boundedSize(first));
      break;
    default:
      file.size();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("staging-fuzz-" + std::to_string(::getpid()));
  std::shared_ptr<varnel::StagingFile> file = varnel::StagingFile::open(path, true);
  file->truncate(0);
  for (std::size_t at = 0; at + 17 <= size; at += 17) {
    try {
      run(*file, data[at], takeWord(data + at + 1), takeWord(data + at + 9));
    } catch (const std::system_error& error) {
      if (error.code().category() != std::generic_category()) std::abort();
    }
  }
  return 0;
}
