// Speed of listing and looking up the children of large folders through the file-system core,
// against the best simple SQLite loops over the same rows, measured in one run with the
// repetitions of both sides interleaved.
//
// Each folder size has a database of its own: one folder of 10,000, 100,000 or 1,000,000
// encrypted files (every column filled as the sync engine fills it). The core reads a compact copy
// of it; the plain loops read another compact copy that carries indexes of their own, so that
// they run on an index that serves them whatever the core's schema holds.
//
// - CoreEnumerate/N: every page of the folder of N children through
//   DriveFileSystemCore::enumerate with attributes, cookie after cookie (a paged listing with
//   attributes, as a plus listing asks for it).
// - PlainKeysetPages/N: the same keyset pages (children with inode above the cookie, by inode, 512
//   at a time) through one prepared statement on an index of (parentId, inode), reading the columns
//   attributes are made of (kAttributeColumns) of every row.
// - CoreLookup/N: DriveFileSystemCore::lookup of every child of the folder by its name, in listing
//   order.
// - PlainLookup/N: the same rows through one prepared statement on an index of (parentId, nameKey),
//   bound with each child's name key (folded before the run), reading the same columns.
//
// Prints the time per child of each and the ratios plain time / core time (target >= 0.5, and the
// time per child flat across the folder sizes).
//
//   cmake --preset release && cmake --build --preset release --target directory_listing_bench
//   && build/release/bench/directory_listing_bench
//
// Each size's database is built when a benchmark first needs it (about a minute for 1,000,000
// files) in a temporary folder, removed at the end; --benchmark_filter=/10000$ runs one size.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/store/drive_database.h"
#include "bench/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

constexpr std::int64_t kFolderSizes[] = {10'000, 100'000, 1'000'000};
constexpr std::int64_t kPageSize = 512;
// What an entry's attributes are made of: the least any listing or lookup that reports them reads.
constexpr const char* kAttributeColumns =
    "inode, name, type, size, versionId, createdAt, updatedAt";

std::string folderId(std::int64_t size) { return "folder-" + std::to_string(size); }

std::string childName(std::int64_t index) {
  return "Report " + std::to_string(index) + " (final).pdf";
}

DriveNode childNode(std::int64_t folderSize, std::int64_t index) {
  const std::string id = std::to_string(folderSize) + "-" + std::to_string(index);
  const Date time = Date{} + std::chrono::hours(480'000) + std::chrono::milliseconds(index * 37);
  return DriveNode{.id = "file-" + id,
                   .parentId = folderId(folderSize),
                   .type = DriveNodeType::file,
                   .name = childName(index),
                   .size = index * 1000,
                   .mimeType = "application/pdf",
                   .versionId = "version-" + id,
                   .sha256 = std::string(64, 'a'),
                   .seq = index,
                   .createdAt = time,
                   .updatedAt = time,
                   .trashedAt = std::nullopt,
                   .deleted = false,
                   .encrypted = true,
                   .encryptedName = std::nullopt,
                   .enc = FileEncryption{1, std::string(86, 'w'), 1}};
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using RawDatabase = std::unique_ptr<sqlite3, CloseDatabase>;
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

RawDatabase openRaw(const std::filesystem::path& file, int flags) {
  sqlite3* raw = nullptr;
  int code = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  RawDatabase db(raw);
  if (code != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  return db;
}

void execute(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
}

RawStatement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  return RawStatement(prepared);
}

// Refuses a plain loop whose query would not run on its index alone: the baseline must be the best
// simple loop, never one that scans or sorts.
void requireIndexedPlan(sqlite3* db, const std::string& sql, const std::string& index) {
  RawStatement plan = prepare(db, "EXPLAIN QUERY PLAN " + sql);
  std::string details;
  while (sqlite3_step(plan.get()) == SQLITE_ROW) {
    details += reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3));
    details += "; ";
  }
  if (details.find("USING INDEX " + index) == std::string::npos ||
      details.find("TEMP B-TREE") != std::string::npos) {
    throw std::runtime_error("the plain loop's plan is not its index alone: " + details);
  }
}

// Every selected column of the current row, read as the loop's caller would (text by its bytes).
std::int64_t readColumns(sqlite3_stmt* statement) {
  std::int64_t checksum = 0;
  const int columns = sqlite3_column_count(statement);
  for (int column = 0; column < columns; ++column) {
    if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
      const unsigned char* text = sqlite3_column_text(statement, column);
      checksum += sqlite3_column_bytes(statement, column) + (text != nullptr ? text[0] : 0);
    } else {
      checksum += sqlite3_column_int64(statement, column);
    }
  }
  return checksum;
}

// One folder of `size` files: the database files and a core on the core's copy. Built when a
// benchmark first needs that size.
struct Setup {
  explicit Setup(std::int64_t size) : size(size) {
    std::fprintf(stderr, "building a folder of %lld files...\n", static_cast<long long>(size));
    {
      auto filled = DriveDatabase::open(folder / "filled.sqlite", clock);
      fill(*filled);
    }
    RawDatabase filled = openRaw(folder / "filled.sqlite", SQLITE_OPEN_READWRITE);
    execute(filled.get(), "VACUUM INTO '" + (folder / "core.sqlite").string() + "'");
    execute(filled.get(), "VACUUM INTO '" + (folder / "plain.sqlite").string() + "'");
    filled.reset();
    std::filesystem::remove(folder / "filled.sqlite");

    plain = openRaw(folder / "plain.sqlite", SQLITE_OPEN_READWRITE);
    execute(plain.get(), "CREATE INDEX plain_children_by_inode ON nodes (parentId, inode)");
    execute(plain.get(), "CREATE INDEX plain_children_by_key ON nodes (parentId, nameKey)");
    execute(plain.get(), "PRAGMA journal_mode = WAL");

    database = DriveDatabase::open(folder / "core.sqlite", clock);
    directory = static_cast<std::uint64_t>(*database->nodeById(folderId(size))->inode);
    core = std::make_unique<DriveFileSystemCore>(
        database, nullptr, nullptr, nullptr, folder / "staging", FileOwner{1000, 1000},
        DriveFileSystemCore::Configuration{}, [](DarwinNotification) {}, clock,
        Logger("bench", "core", std::make_shared<StderrLogSink>()));
    core->activate();
  }

  void fill(const DriveDatabase& target) const {
    DriveNode folderNode = childNode(size, -1);
    folderNode.id = folderId(size);
    folderNode.parentId.reset();
    folderNode.type = DriveNodeType::folder;
    folderNode.name = "Folder of " + std::to_string(size);
    folderNode.versionId.reset();
    folderNode.enc.reset();
    target.applyRemote(folderNode);
    constexpr std::int64_t kPerTransaction = 10'000;
    for (std::int64_t start = 0; start < size; start += kPerTransaction) {
      target.writer().write([&](Transaction& tx) {
        for (std::int64_t i = start; i < std::min(size, start + kPerTransaction); ++i) {
          target.applyRemote(tx, childNode(size, i));
        }
      });
    }
  }

  const std::int64_t size;
  testing::TempDir folder;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  RawDatabase plain;
  std::shared_ptr<DriveDatabase> database;
  std::uint64_t directory = 0;
  std::unique_ptr<DriveFileSystemCore> core;
};

Setup& setup(std::int64_t size) {
  static std::map<std::int64_t, std::unique_ptr<Setup>> setups;
  std::unique_ptr<Setup>& found = setups[size];
  if (!found) found = std::make_unique<Setup>(size);
  return *found;
}

void CoreEnumerate(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  const std::uint64_t directory = s.directory;
  std::int64_t entries = 0;
  for (auto _ : state) {
    std::uint64_t cookie = 0;
    while (true) {
      DirectoryPage page = s.core->enumerate(directory, cookie, true);
      if (page.entries.empty()) break;
      entries += static_cast<std::int64_t>(page.entries.size());
      cookie = page.entries.back().cookie;
    }
  }
  if (entries != state.iterations() * state.range(0)) state.SkipWithError("wrong entry count");
  state.SetItemsProcessed(entries);
}

void PlainKeysetPages(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  const std::string sql = std::string("SELECT ") + kAttributeColumns +
                          " FROM nodes INDEXED BY plain_children_by_inode "
                          "WHERE parentId = ? AND inode > ? ORDER BY inode LIMIT ?";
  requireIndexedPlan(s.plain.get(), sql, "plain_children_by_inode");
  RawStatement statement = prepare(s.plain.get(), sql);
  sqlite3_stmt* page = statement.get();
  const std::string parent = folderId(state.range(0));
  std::int64_t rows = 0;
  std::int64_t checksum = 0;
  for (auto _ : state) {
    std::int64_t cookie = 2;
    while (true) {
      sqlite3_bind_text(page, 1, parent.data(), static_cast<int>(parent.size()), SQLITE_STATIC);
      sqlite3_bind_int64(page, 2, cookie);
      sqlite3_bind_int64(page, 3, kPageSize);
      std::int64_t onPage = 0;
      while (sqlite3_step(page) == SQLITE_ROW) {
        checksum += readColumns(page);
        cookie = sqlite3_column_int64(page, 0);
        ++onPage;
      }
      sqlite3_reset(page);
      rows += onPage;
      if (onPage == 0) break;
    }
  }
  benchmark::DoNotOptimize(checksum);
  if (rows != state.iterations() * state.range(0)) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(rows);
}

void CoreLookup(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  const std::uint64_t directory = s.directory;
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < state.range(0); ++i) names.push_back(childName(i));
  std::uint64_t checksum = 0;
  for (auto _ : state) {
    for (const std::string& name : names) checksum += s.core->lookup(name, directory).size;
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void PlainLookup(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  const std::string sql = std::string("SELECT ") + kAttributeColumns +
                          " FROM nodes INDEXED BY plain_children_by_key "
                          "WHERE parentId = ? AND nameKey = ?";
  requireIndexedPlan(s.plain.get(), sql, "plain_children_by_key");
  RawStatement statement = prepare(s.plain.get(), sql);
  sqlite3_stmt* lookup = statement.get();
  const std::string parent = folderId(state.range(0));
  std::vector<std::string> keys;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    keys.push_back(NodeRecord::makeNameKey(childName(i)));
  }
  std::int64_t found = 0;
  std::int64_t checksum = 0;
  for (auto _ : state) {
    for (const std::string& key : keys) {
      sqlite3_bind_text(lookup, 1, parent.data(), static_cast<int>(parent.size()), SQLITE_STATIC);
      sqlite3_bind_text(lookup, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      if (sqlite3_step(lookup) == SQLITE_ROW) {
        checksum += readColumns(lookup);
        ++found;
      }
      sqlite3_reset(lookup);
    }
  }
  benchmark::DoNotOptimize(checksum);
  if (found != state.iterations() * state.range(0)) state.SkipWithError("a child was not found");
  state.SetItemsProcessed(found);
}

// Repeated, the repetitions interleaved at random (see main), so that the machine's load weighs on
// each benchmark and its baseline alike; the ratios use the medians.
void listings(benchmark::internal::Benchmark* benchmark) {
  for (std::int64_t size : kFolderSizes) benchmark->Arg(size);
  benchmark->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  benchmark->ReportAggregatesOnly(true)->UseRealTime();
}
void lookups(benchmark::internal::Benchmark* benchmark) {
  for (std::int64_t size : {kFolderSizes[0], kFolderSizes[1]}) benchmark->Arg(size);
  benchmark->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  benchmark->ReportAggregatesOnly(true)->UseRealTime();
}
BENCHMARK(CoreEnumerate)->Apply(listings);
BENCHMARK(PlainKeysetPages)->Apply(listings);
BENCHMARK(CoreLookup)->Apply(lookups);
BENCHMARK(PlainLookup)->Apply(lookups);

void printPerChild(const RecordingReporter& reporter, const std::string& name, std::int64_t size) {
  double milliseconds = reporter.time(name + "/" + std::to_string(size) + "_median");
  if (milliseconds > 0) {
    std::printf("%s/%lld: %.3f us per child\n", name.c_str(), static_cast<long long>(size),
                milliseconds * 1000.0 / static_cast<double>(size));
  }
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  using namespace varnel;
  initializeInterleaved(argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (std::int64_t size : kFolderSizes) {
    for (const char* name : {"CoreEnumerate", "PlainKeysetPages", "CoreLookup", "PlainLookup"}) {
      printPerChild(reporter, name, size);
    }
  }
  for (std::int64_t size : kFolderSizes) {
    const std::string arg = "/" + std::to_string(size);
    reporter.printRatio("CoreEnumerate" + arg, "PlainKeysetPages" + arg, 0.5);
    reporter.printRatio("CoreLookup" + arg, "PlainLookup" + arg, 0.5);
  }
  benchmark::Shutdown();
}
