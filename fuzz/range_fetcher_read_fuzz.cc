// Range reads of a remote file at arbitrary offsets and lengths (the values a file-system request
// carries), for files of the cached size and of sizes 0 or below: every read returns exactly the
// clamped bytes from the cache, or nothing, and no arithmetic at the edges of the 64-bit values
// overflows. The file's two chunks and five bytes are cached once, so no read reaches the
// network. Each input is a list of 17-byte reads: a byte choosing the file, then the offset and
// the length as little-endian 64-bit values.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/cache/range_fetcher.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/store/drive_database.h"

namespace {

namespace fs = std::filesystem;
using varnel::Bytes;
using varnel::ChunkStore;

constexpr std::int64_t kSize = 2 * ChunkStore::chunkSize + 5;

std::uint8_t byteAt(std::int64_t offset) {
  return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 22));
}

std::uint64_t takeWord(const std::uint8_t* data) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

// A fetcher whose cache holds the whole file; its server address refuses every connection.
struct CachedFile {
  CachedFile() {
    fs::create_directories(root / "chunks");
    auto logger = varnel::Logger("fuzz", "RangeFetcher", std::make_shared<varnel::StderrLogSink>());
    auto chunks = std::make_shared<ChunkStore>(
        root / "chunks", varnel::DriveDatabase::open(root / "drive.sqlite"), logger);
    for (std::int64_t index = 0; index < ChunkStore::chunkCount(kSize); ++index) {
      Bytes chunk(static_cast<std::size_t>(ChunkStore::chunkLength(index, kSize)));
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = byteAt(index * ChunkStore::chunkSize + static_cast<std::int64_t>(i));
      }
      chunks->write(chunk, "v1", index);
    }
    auto transport = std::make_shared<varnel::CurlTransport>();
    auto api = std::make_shared<varnel::APIClient>(
        *varnel::Url::parse("http://127.0.0.1:1/api"),
        std::make_shared<varnel::InMemoryTokenStore>(varnel::AuthTokens{"a", "r"}), transport);
    fetcher = std::make_unique<varnel::RangeFetcher>(
        api, chunks, nullptr, transport, 2, std::chrono::seconds(1), std::chrono::nanoseconds(0),
        std::make_shared<varnel::SystemClock>(), logger, 1);
  }
  ~CachedFile() {
    fetcher.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root = fs::temp_directory_path() / ("range-fetcher-fuzz-" + std::to_string(::getpid()));
  std::unique_ptr<varnel::RangeFetcher> fetcher;
};

void readOnce(varnel::RangeFetcher& fetcher, std::uint8_t choice, std::int64_t offset,
              std::int64_t length) {
  // The cached file, or one of size 0 or below (the chosen byte, negated).
  const std::int64_t size = choice % 2 == 0 ? kSize : -static_cast<std::int64_t>(choice / 2);
  const varnel::RemoteFile file{"n1", "v1", size, std::nullopt};
  const Bytes bytes = fetcher.read(file, offset, length, std::chrono::seconds(1));
  if (offset < 0 || offset >= size || length < 1) {
    if (!bytes.empty()) std::abort();
    return;
  }
  const std::int64_t count = std::min(size - offset, length);
  if (static_cast<std::int64_t>(bytes.size()) != count) std::abort();
  for (std::size_t i = 0; i < bytes.size(); i += 4099) {
    if (bytes[i] != byteAt(offset + static_cast<std::int64_t>(i))) std::abort();
  }
  if (bytes.back() != byteAt(offset + count - 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CachedFile cached;
  for (std::size_t at = 0; at + 17 <= size; at += 17) {
    readOnce(*cached.fetcher, data[at], static_cast<std::int64_t>(takeWord(data + at + 1)),
             static_cast<std::int64_t>(takeWord(data + at + 9)));
  }
  return 0;
}
