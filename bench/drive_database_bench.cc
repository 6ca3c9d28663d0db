// Speed of the drive database's node operations on a real file.
//
// - ApplyRemotePages: 100,000 server nodes (1,000 folders under the root, 99 files in each)
//   applied through DriveDatabase::applyRemote inside the caller's transaction, one write
//   transaction per page of 1,000, into a new file (as the sync engine applies a first sync).
// - PlainInserts: the same rows (their stored values computed beforehand) inserted into the same
//   table of a new file through one prepared SQLite statement, 1,000 rows per transaction.
//   Prints the ratio plain time / apply time (target >= 0.5: the apply at least half as fast).
// - ListFolder: `children` of a folder with 10,000 children.
// - ChildLookup: `child` by name in that folder.
// - PathLookup: `nodeAtPath` of a path 20 levels deep.
//
//   cmake --preset release && cmake --build --preset release &&
//   build/release/bench/drive_database_bench

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Varnel/platform/sqlite/database_value.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"
#include "bench/recording_reporter.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 99;
constexpr std::size_t kPageSize = 1000;
constexpr int kListedChildren = 10'000;
constexpr int kPathDepth = 20;

// A fresh folder under the temporary folder, removed with its contents at the end.
class ScratchFolder final {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillbox-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // A new database file name in the folder.
  fs::path next() { return path_ / ("drive-" + std::to_string(++count_) + ".sqlite"); }

 private:
  fs::path path_;
  int count_ = 0;
};

std::string objectId(std::uint64_t n) {
  char text[25];
  std::snprintf(text, sizeof text, "65f0%020llx", static_cast<unsigned long long>(n));
  return text;
}

DriveNode node(std::uint64_t n, std::optional<std::string> parent, std::string name,
               DriveNodeType type) {
  Date time = Date{} + std::chrono::hours(480'000) + std::chrono::milliseconds(n * 37);
  bool isFile = type == DriveNodeType::file;
  return DriveNode{
      .id = objectId(n),
      .parentId = std::move(parent),
      .type = type,
      .name = std::move(name),
      .size = isFile ? static_cast<std::int64_t>(n * 1000) : 0,
      .mimeType = isFile ? std::optional<std::string>("application/pdf") : std::nullopt,
      .versionId = isFile ? std::optional<std::string>(objectId(n + (1ull << 40))) : std::nullopt,
      .sha256 = isFile ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt,
      .seq = static_cast<std::int64_t>(n),
      .createdAt = time,
      .updatedAt = time,
      .trashedAt = std::nullopt,
      .deleted = false,
      .encrypted = isFile,
      .encryptedName = std::nullopt,
      .enc = isFile ? std::optional<FileEncryption>(FileEncryption{1, std::string(86, 'w'), 1})
                    : std::nullopt};
}

// A first sync's change feed: the folders, then the files of each folder.
const std::vector<DriveNode>& feed() {
  static const std::vector<DriveNode> nodes = [] {
    std::vector<DriveNode> nodes;
    for (int f = 0; f < kFolders; ++f) {
      nodes.push_back(
          node(f + 1, std::nullopt, "Folder " + std::to_string(f), DriveNodeType::folder));
    }
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::uint64_t n = kFolders + 1 + static_cast<std::uint64_t>(f) * kFilesPerFolder + i;
        nodes.push_back(
            node(n, objectId(f + 1), "Report " + std::to_string(i) + ".pdf", DriveNodeType::file));
      }
    }
    return nodes;
  }();
  return nodes;
}

void ApplyRemotePages(benchmark::State& state) {
  ScratchFolder folder;
  const std::vector<DriveNode>& nodes = feed();
  for (auto _ : state) {
    state.PauseTiming();
    auto database = DriveDatabase::open(folder.next());
    state.ResumeTiming();
    for (std::size_t start = 0; start < nodes.size(); start += kPageSize) {
      database->writer().write([&](Transaction& tx) {
        for (std::size_t i = start; i < start + kPageSize && i < nodes.size(); ++i) {
          database->applyRemote(tx, nodes[i]);
        }
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nodes.size()));
}

// RAII over the raw C API, for the baseline only.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

void check(int code, sqlite3* db) {
  if (code != SQLITE_OK && code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

void bindValue(sqlite3_stmt* statement, int index, const DatabaseValue& value) {
  if (const std::int64_t* integer = value.integer()) {
    sqlite3_bind_int64(statement, index, *integer);
  } else if (const std::string* text = value.text()) {
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                      SQLITE_STATIC);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

void PlainInserts(benchmark::State& state) {
  ScratchFolder folder;
  // The rows' stored values, computed before any timing (name keys, date texts, JSON).
  std::vector<Arguments> rows;
  for (const DriveNode& node : feed()) {
    rows.push_back(nodeRecordTable().storedValues(NodeRecord::fromServer(node)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::path file = folder.next();
    DriveDatabase::open(file);  // the same schema and indexes, then closed again
    sqlite3* raw = nullptr;
    check(sqlite3_open(file.c_str(), &raw), raw);
    std::unique_ptr<sqlite3, CloseDatabase> db(raw);
    check(sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), raw);
    sqlite3_stmt* prepared = nullptr;
    check(sqlite3_prepare_v2(db.get(),
                             "INSERT INTO nodes (inode, id, localId, parentId, name, nameKey, "
                             "type, size, mimeType, versionId, sha256, seq, createdAt, updatedAt, "
                             "encrypted, unreadable, enc) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &prepared, nullptr),
          raw);
    std::unique_ptr<sqlite3_stmt, FinalizeStatement> insert(prepared);
    state.ResumeTiming();
    for (std::size_t start = 0; start < rows.size(); start += kPageSize) {
      check(sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), raw);
      for (std::size_t i = start; i < start + kPageSize && i < rows.size(); ++i) {
        for (std::size_t column = 0; column < rows[i].size(); ++column) {
          bindValue(insert.get(), static_cast<int>(column + 1), rows[i][column]);
        }
        check(sqlite3_step(insert.get()), raw);
        sqlite3_reset(insert.get());
      }
      check(sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr), raw);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}

// A database with one folder of 10,000 children and a chain of folders 20 levels deep.
struct LookupFixture {
  ScratchFolder folder;
  std::shared_ptr<DriveDatabase> database = DriveDatabase::open(folder.next());
  std::int64_t bigFolder = 0;
  std::string deepPath;

  LookupFixture() {
    database->writer().write([&](Transaction& tx) {
      bigFolder =
          *database->applyRemote(tx, node(1, std::nullopt, "Big", DriveNodeType::folder))->inode;
      for (int i = 0; i < kListedChildren; ++i) {
        database->applyRemote(tx, node(10 + i, objectId(1), "Item " + std::to_string(i),
                                       i % 10 == 0 ? DriveNodeType::folder : DriveNodeType::file));
      }
      std::optional<std::string> parent;
      for (int level = 0; level < kPathDepth; ++level) {
        std::string name = "Level " + std::to_string(level);
        database->applyRemote(tx, node(100'000 + level, parent, name, DriveNodeType::folder));
        parent = objectId(100'000 + level);
        deepPath += "/" + name;
      }
    });
  }
};

LookupFixture& lookups() {
  static LookupFixture fixture;
  return fixture;
}

void ListFolder(benchmark::State& state) {
  LookupFixture& fixture = lookups();
  for (auto _ : state) {
    std::vector<NodeRecord> children = fixture.database->children(fixture.bigFolder);
    if (children.size() != kListedChildren) throw std::runtime_error("wrong listing");
    benchmark::DoNotOptimize(children);
  }
}

void ChildLookup(benchmark::State& state) {
  LookupFixture& fixture = lookups();
  for (auto _ : state) {
    std::optional<NodeRecord> found = fixture.database->child(fixture.bigFolder, "item 7777");
    if (!found) throw std::runtime_error("child not found");
    benchmark::DoNotOptimize(found);
  }
}

void PathLookup(benchmark::State& state) {
  LookupFixture& fixture = lookups();
  for (auto _ : state) {
    std::optional<NodeRecord> found = fixture.database->nodeAtPath(fixture.deepPath);
    if (!found) throw std::runtime_error("path not found");
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(ApplyRemotePages)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(PlainInserts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ListFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(ChildLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(PathLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double plain = reporter.time("PlainInserts");
  double apply = reporter.time("ApplyRemotePages");
  if (plain > 0 && apply > 0) {
    std::printf("ratio ApplyRemotePages: %.3f of the plain inserts' speed (target >= 0.5)\n",
                plain / apply);
  }
  benchmark::Shutdown();
  return 0;
}
