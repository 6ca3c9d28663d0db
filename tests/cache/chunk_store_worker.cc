// A second process of the two-process chunk cache tests. Waits for the end of its standard input,
// then, for `rounds` rounds, writes chunks of four versions into the cache in <chunks folder> (with
// the database file <database>), reads each back through the store, and evicts part of the
// cache. Every hit must hold exactly the chunk's bytes. Exits 0 when all did, 1 on a torn or wrong
// chunk, 2 on an error.
//
// Given a <write limit> in bytes, the store keeps it on every write, and each round writes four
// new chunks of 64 KiB of versions of this worker's own, reading back each one and the one before;
// after each write the rows must hold no more than the limit and two chunks (exit status 3).
//
//   chunk_store_worker <chunks folder> <database> <worker number> <rounds> [<write limit>]

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "Varnel/cache/chunk_store.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/store/drive_database.h"
#include "tests/cache/chunk_pattern.h"

namespace {

// Blocks until the test closes the shared pipe.
void waitForStart() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

// Chunk sizes differ per index so a chunk of the wrong index shows; the last one is short.
std::size_t sizeOf(std::int64_t index) { return 65'536 + static_cast<std::size_t>(index) * 4099; }

// Whether a hit of chunk `index` of `version` holds other bytes than written (a miss is not).
bool readsWrong(varnel::ChunkStore& store, const std::string& version, std::int64_t index,
                std::size_t size) {
  std::optional<varnel::Bytes> read = store.readChunk(version, index);
  return read && *read != varnel::testing::chunkPattern(version, index, size);
}

// The rounds of a worker whose store keeps `limit`.
int writeWithinLimit(varnel::ChunkStore& store, int worker, int rounds, std::int64_t limit) {
  constexpr std::size_t kSize = 65'536;
  store.limitWrites(limit);
  for (int round = 0; round < rounds; ++round) {
    const std::string version = "w" + std::to_string(worker) + "r" + std::to_string(round);
    for (std::int64_t index = 0; index < 4; ++index) {
      store.write(varnel::testing::chunkPattern(version, index, kSize), version, index);
      if (const std::int64_t used = store.usedBytes(); used > limit + 2 * std::int64_t{kSize}) {
        std::fprintf(stderr, "worker %d: %lld bytes in the cache\n", worker,
                     static_cast<long long>(used));
        return 3;
      }
      if (readsWrong(store, version, index, kSize) ||
          (index > 0 && readsWrong(store, version, index - 1, kSize))) {
        std::fprintf(stderr, "worker %d: wrong chunk of %s\n", worker, version.c_str());
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const std::filesystem::path chunks = argv[1];
  const std::filesystem::path databaseFile = argv[2];
  const int worker = std::stoi(argv[3]);
  const int rounds = std::stoi(argv[4]);
  try {
    auto database = varnel::DriveDatabase::open(databaseFile);
    varnel::ChunkStore store(
        chunks, database,
        varnel::Logger("test", "ChunkStoreWorker", std::make_shared<varnel::StderrLogSink>()));
    waitForStart();
    if (argc == 6) return writeWithinLimit(store, worker, rounds, std::stoll(argv[5]));
    for (int round = 0; round < rounds; ++round) {
      for (int v = 0; v < 4; ++v) {
        const std::string version = "v" + std::to_string(v);
        for (std::int64_t index = 0; index < 4; ++index) {
          if ((round + v + worker) % 2 == 0) {
            store.write(varnel::testing::chunkPattern(version, index, sizeOf(index)), version,
                        index);
          }
          if (readsWrong(store, version, index, sizeOf(index))) {
            std::fprintf(stderr, "worker %d: wrong chunk %s/%lld\n", worker, version.c_str(),
                         static_cast<long long>(index));
            return 1;
          }
        }
      }
      if (round % 3 == worker % 3) store.evict(300'000);
      if (round % 7 == 6) store.removeVersions({"v" + std::to_string(round % 4)});
    }
    store.flushTouches();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "worker %d: %s\n", worker, error.what());
    return 2;
  }
  return 0;
}
