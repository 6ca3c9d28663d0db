/*
 * Exercises UserDefaults, which keeps a JSON object in a file, on real files in temporary folders.
 * dictionary() answers with an empty object when the file is missing, malformed or unreadable,
 * while entries() throws for a file that may not be read. modify() applies a change to the stored
 * entries and writes them back; when the change throws, or the file cannot be read or written, the
 * tests expect what was there before to remain.
 */
#include "Varnel/platform/os/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(UserDefaults, AMissingOrMalformedFileReadsAsAnEmptyDomain) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "domain.json");
  EXPECT_EQ(defaults.dictionary(), Json::object());

  // Besides broken or cut-off text, the list holds valid JSON that is not an object, such as an
  // array or null, and a whole object followed by more text. None of them may yield entries.
  const char* malformed[] = {"",
                             "{",
                             "{\"cacheLimitBytes\": 5, \"evictAf",
                             "[1, 2]",
                             "\"text\"",
                             "null",
                             "{\"a\": 1} trailing",
                             "\xff\xfe{}"};
  for (const char* text : malformed) {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before dictionary() reads it.
    std::ofstream(defaults.file(), std::ios::trunc) << text;
    EXPECT_EQ(defaults.dictionary(), Json::object()) << text;
  }
}

TEST(UserDefaults, ModifyKeepsOtherEntriesAndMakesPrivateFiles) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "Preferences" / "domain.json");
  defaults.modify([](Json& entries) {
    entries["kept"] = "value";
    entries["changed"] = 1;
  });
  defaults.modify([](Json& entries) { entries["changed"] = 2; });

  EXPECT_EQ(defaults.dictionary(), Json::parse(R"({"kept": "value", "changed": 2})"));
  EXPECT_EQ(testing::fileMode(temp / "Preferences"), 0700);
  EXPECT_EQ(testing::fileMode(defaults.file()), 0600);
}

TEST(UserDefaults, AChangeThatThrowsWritesNothing) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "domain.json");
  defaults.modify([](Json& entries) { entries["a"] = 1; });
  // The change sets 2 before it throws, so the 1 read back below shows that a half-made change
  // stays in memory and never reaches the file.
  EXPECT_THROW(defaults.modify([](Json& entries) {
    entries["a"] = 2;
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_EQ(defaults.dictionary()["a"], 1);
}

TEST(UserDefaults, AnUnwritableDomainThrowsAndKeepsItsFile) {
  testing::TempDir temp;
  // A plain file stands where the folder would have to be, so the write fails even for root, whom
  // folder permissions would not stop.
  std::ofstream(temp / "not-a-folder") << "x";
  UserDefaults blocked(temp / "not-a-folder" / "domain.json");
  EXPECT_THROW(blocked.modify([](Json& entries) { entries["a"] = 1; }), fs::filesystem_error);

  // A domain without a path reads as empty, but a change to it has to throw, or the caller would
  // believe it was stored.
  UserDefaults nowhere{fs::path()};
  EXPECT_EQ(nowhere.dictionary(), Json::object());
  EXPECT_THROW(nowhere.modify([](Json& entries) { entries["a"] = 1; }), fs::filesystem_error);
}

TEST(UserDefaults, ConcurrentModificationsAreAllKept) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "domain.json");
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  {
    // The vector's end joins the threads, so the entries are read only after all writers have
    // finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, key = "counter" + std::to_string(t)] {
        for (int i = 0; i < kRounds; ++i) {
          // Each thread raises a counter of its own, yet all share one file. If two modifications
          // overlapped, the later write would carry the other thread's old count, and that counter
          // would end below 50.
          defaults.modify([&](Json& entries) { entries[key] = entries.value(key, 0) + 1; });
        }
      });
    }
  }
  Json entries = defaults.dictionary();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(entries["counter" + std::to_string(t)], kRounds);
}

// A domain file that exists but may not be read, and what reading it must report.
struct Unreadable {
  const char* what;
  // Plants the unreadable thing at the domain's path.
  std::function<void(const fs::path& file)> make;
  // The errno that the filesystem_error from entries() must carry.
  int error;
};

// A plain open of a FIFO without a writer blocks and /dev/zero never ends, so a reader that took
// the file's type for granted could hang here. Links are refused as such, whatever they point to.
const Unreadable kUnreadable[] = {
    {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, EINVAL},
    {"a link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, ELOOP},
    {"a link to a domain",
     [](const fs::path& f) {
       // The target is a well-formed domain, so only the link itself can be the reason for the
       // error.
       std::ofstream(f.string() + ".real") << R"({"a": 1})";
       fs::create_symlink(f.string() + ".real", f);
     },
     ELOOP},
    {"a folder", [](const fs::path& f) { fs::create_directory(f); }, EINVAL},
    {"a file over the size limit",
     [](const fs::path& f) {
       // The value alone fills the limit; the 7 characters before it and the 2 after it make the
       // file 9 bytes too large.
       std::ofstream(f) << R"({"a": ")" << std::string(UserDefaults::maxFileSize, 'x') << R"("})";
     },
     EFBIG},
};

// What is at `path`, to show that it was left alone: its type, size and modification time.
std::tuple<mode_t, off_t, long, long> fingerprint(const fs::path& path) {
  struct stat info {};
  // lstat describes a link itself rather than its target, so a link replaced by a regular file
  // would show as a change of type.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_mode, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

TEST(UserDefaults, AFileThatMayNotBeReadIsReportedAndNeverReplaced) {
  for (const Unreadable& c : kUnreadable) {
    testing::TempDir temp;
    UserDefaults defaults(temp / "domain.json");
    c.make(defaults.file());
    const auto before = fingerprint(defaults.file());

    EXPECT_EQ(defaults.dictionary(), Json::object()) << c.what;
    try {
      defaults.entries();
      ADD_FAILURE() << "read " << c.what;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.what;
      EXPECT_EQ(error.path1(), defaults.file()) << c.what;
    }
    // A change has to start from the stored entries. Treating an unreadable file as empty here
    // would replace it with a domain that holds nothing but "b".
    EXPECT_THROW(defaults.modify([](Json& entries) { entries["b"] = 2; }), fs::filesystem_error)
        << c.what;
    EXPECT_EQ(fingerprint(defaults.file()), before) << c.what;
  }
}

TEST(UserDefaults, ADomainUpToTheSizeLimitIsReadAndNoLargerOneWritten) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "domain.json");
  // The head is 7 bytes and the tail 2, so a value of maxFileSize - 9 characters makes a file of
  // exactly the limit, the largest that is still read.
  const std::string head = R"({"a": ")", tail = "\"}";
  std::ofstream(defaults.file()) << head
                                 << std::string(
                                        UserDefaults::maxFileSize - head.size() - tail.size(), 'x')
                                 << tail;
  ASSERT_EQ(fs::file_size(defaults.file()), UserDefaults::maxFileSize);
  EXPECT_EQ(defaults.entries()["a"].get<std::string>().size(),
            UserDefaults::maxFileSize - head.size() - tail.size());

  fs::remove(defaults.file());
  defaults.modify([](Json& entries) { entries["small"] = true; });
  try {
    // The new value alone has maxFileSize characters, so the serialized domain must exceed the
    // limit. Were it written, later reads would refuse the file and the small entry would be lost
    // with it.
    defaults.modify(
        [](Json& entries) { entries["big"] = std::string(UserDefaults::maxFileSize, 'x'); });
    ADD_FAILURE() << "a domain larger than the limit was written";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), EFBIG);
  }
  EXPECT_EQ(defaults.entries(), Json::parse(R"({"small": true})"));
}

TEST(UserDefaults, WritesOnlyIntoFoldersPrivateToTheUser) {
  testing::TempDir temp;
  const fs::path product = temp / "product";
  // The second argument names a folder above the domain's own one that must be private too; the
  // first change creates it with mode 0700.
  UserDefaults defaults(product / "Preferences" / "domain.json", product);
  defaults.modify([](Json& entries) { entries["a"] = 1; });
  EXPECT_EQ(testing::fileMode(product), 0700);

  ASSERT_EQ(::chmod(product.c_str(), 0777), 0);
  try {
    defaults.modify([](Json& entries) { entries["a"] = 2; });
    ADD_FAILURE() << "wrote below a folder open to everybody";
  } catch (const fs::filesystem_error& error) {
    // The error names the folder that is open to others, not the domain file below it.
    EXPECT_EQ(error.path1(), product);
    EXPECT_EQ(error.code().value(), EPERM);
  }
  // Only writing is refused: the entries can still be read, and they hold the value from before
  // the failed change.
  EXPECT_EQ(defaults.entries()["a"], 1);
}

TEST(UserDefaults, SuiteNamesMustBePlainFileNames) {
  testing::TempDir temp;
  // Asserted first, because the next check dereferences the optional. Dots inside a name are
  // allowed; the names refused below are empty, the parent folder, or contain a slash.
  ASSERT_TRUE(UserDefaults::suite(temp.path(), "4QXRW7LKM2.app.quillbox"));
  EXPECT_EQ(UserDefaults::suite(temp.path(), "4QXRW7LKM2.app.quillbox")->file(),
            temp / "4QXRW7LKM2.app.quillbox.json");
  for (const char* name : {"", "..", "../escape", "a/b"}) {
    EXPECT_FALSE(UserDefaults::suite(temp.path(), name).has_value()) << name;
  }
}

TEST(UserDefaults, NumbersAndBooleansReadAsThePlatformsNumberObjectsDo) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* stored;
    // Empty means that the value does not convert at all, which callers can tell from a stored 0
    // or false.
    std::optional<std::int64_t> integer;
    std::optional<bool> boolean;
  };
  // Integers drop the fraction towards zero, so -3.9 gives -3, and values out of range stop at the
  // nearest limit, so 18446744073709551615 gives kMax. Only true, false and numbers equal to 0 or
  // 1 are booleans: 1.0 is true, while 2 and 0.5 are neither. Strings never convert, not even "5".
  const Case cases[] = {
      {"5", 5, std::nullopt},
      {"-7", -7, std::nullopt},
      {"0", 0, false},
      {"1", 1, true},
      {"1.0", 1, true},
      {"2", 2, std::nullopt},
      {"3.9", 3, std::nullopt},
      {"-3.9", -3, std::nullopt},
      {"0.5", 0, std::nullopt},
      {"18446744073709551615", kMax, std::nullopt},
      {"1e30", kMax, std::nullopt},
      {"-1e30", kMin, std::nullopt},
      {"true", 1, true},
      {"false", 0, false},
      {"\"5\"", std::nullopt, std::nullopt},
      {"\"NO\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Parsing the text gives each value the type it would have when read from a file: 5, -7 and
    // 1.0 become unsigned, signed and floating-point numbers, which the conversions must all
    // handle.
    Json value = Json::parse(c.stored);
    EXPECT_EQ(UserDefaults::integerValue(value), c.integer) << c.stored;
    EXPECT_EQ(UserDefaults::boolValue(value), c.boolean) << c.stored;
  }
}

}  // namespace
}  // namespace varnel
