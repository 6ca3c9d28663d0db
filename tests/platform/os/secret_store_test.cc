#include "Varnel/platform/os/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/file_mode.h"
#include "tests/support/gated_processes.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

const SecretItem kItem{"app.quillbox.auth", "tokens"};

std::vector<std::string> itemFilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

// The errno of the SecretStoreError that `operation` throws, or 0 when it throws none.
int errorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const SecretStoreError& error) {
    return error.errorNumber();
  }
  return 0;
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_ / "secrets"; }
  fs::path itemFile() const { return folder() / "app.quillbox.auth@tokens"; }

  testing::TempDir temp_;
  FileSecretStore store_{temp_ / "secrets"};
};

TEST_F(FileSecretStoreTest, SavesReplacesLoadsAndRemovesAnItem) {
  EXPECT_EQ(store_.load(kItem), std::nullopt) << "no folder yet";
  EXPECT_NO_THROW(store_.remove(kItem));

  store_.save(kItem, toBytes("first secret, longer than the second"));
  EXPECT_EQ(testing::fileMode(folder()), 0700);
  EXPECT_EQ(testing::fileMode(itemFile()), 0600);
  store_.save(kItem, toBytes("second"));
  EXPECT_EQ(store_.load(kItem), toBytes("second"));
  EXPECT_EQ(store_.load({"app.quillbox.auth", "other"}), std::nullopt);
  EXPECT_EQ(itemFilesIn(folder()), std::vector<std::string>{"app.quillbox.auth@tokens"});

  store_.remove(kItem);
  EXPECT_EQ(store_.load(kItem), std::nullopt);
  EXPECT_NO_THROW(store_.remove(kItem));
  EXPECT_TRUE(itemFilesIn(folder()).empty());
}

TEST_F(FileSecretStoreTest, KeepsItemsOfServicesAndAccountsApart) {
  store_.save({"a.b", "c"}, toBytes("one"));
  store_.save({"a", "b.c"}, toBytes("two"));
  EXPECT_EQ(store_.load({"a.b", "c"}), toBytes("one"));
  EXPECT_EQ(store_.load({"a", "b.c"}), toBytes("two"));
}

TEST_F(FileSecretStoreTest, RefusesNamesThatAreNotPortableFileNames) {
  for (const SecretItem& item : std::vector<SecretItem>{
           {"../escape", "x"}, {"svc", "a/b"}, {"", "x"}, {"svc", ".."}, {"s@t", "x"}}) {
    EXPECT_EQ(errorOf([&] { (void)store_.load(item); }), EINVAL) << item.service << item.account;
    EXPECT_EQ(errorOf([&] { store_.save(item, toBytes("x")); }), EINVAL);
    EXPECT_EQ(errorOf([&] { store_.remove(item); }), EINVAL);
  }
  EXPECT_FALSE(fs::exists(folder()));
}

// Something planted in place of the folder or the item is refused by every operation and left
// exactly as it was: not followed, not repaired.
TEST_F(FileSecretStoreTest, RefusesWhatItDidNotMakeAndLeavesItAlone) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> plant;
    int expected;
    bool needsRoot;
  };
  const fs::path outside = temp_ / "outside";
  std::vector<Case> cases{
      {"symbolic link at the item",
       [&] {
         fs::create_directory(folder());
         fs::permissions(folder(), fs::perms::owner_all);
         std::ofstream(outside) << "attacker's file";
         fs::create_symlink(outside, itemFile());
       },
       ELOOP, false},
      {"folder of mode 0755",
       [&] {
         fs::create_directory(folder());
         fs::permissions(folder(), fs::perms(0755));
         std::ofstream(itemFile()) << "x";
         fs::permissions(itemFile(), fs::perms(0600));
       },
       EACCES, false},
      {"item of mode 0644",
       [&] {
         fs::create_directory(folder());
         fs::permissions(folder(), fs::perms(0700));
         std::ofstream(itemFile()) << "x";
         fs::permissions(itemFile(), fs::perms(0644));
       },
       EACCES, false},
      {"symbolic link at the folder",
       [&] {
         fs::create_directory(outside);
         fs::permissions(outside, fs::perms(0700));
         fs::create_directory_symlink(outside, folder());
       },
       ELOOP, false},
      {"item of another user",
       [&] {
         fs::create_directory(folder());
         fs::permissions(folder(), fs::perms(0700));
         std::ofstream(itemFile()) << "x";
         fs::permissions(itemFile(), fs::perms(0600));
         ASSERT_EQ(::lchown(itemFile().c_str(), 65534, 65534), 0);
       },
       EACCES, true},
      {"folder of another user",
       [&] {
         fs::create_directory(folder());
         fs::permissions(folder(), fs::perms(0700));
         ASSERT_EQ(::lchown(folder().c_str(), 65534, 65534), 0);
       },
       EACCES, true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(outside);
    c.plant();
    const mode_t folder_mode = testing::fileMode(folder());
    EXPECT_EQ(errorOf([&] { (void)store_.load(kItem); }), c.expected);
    EXPECT_EQ(errorOf([&] { store_.save(kItem, toBytes("new secret")); }), c.expected);
    EXPECT_EQ(errorOf([&] { store_.remove(kItem); }), c.expected);
    EXPECT_EQ(testing::fileMode(folder()), folder_mode) << "never repaired";
    if (fs::exists(outside) && fs::is_regular_file(outside)) {
      std::ifstream stream(outside);
      std::string text((std::istreambuf_iterator<char>(stream)), {});
      EXPECT_EQ(text, "attacker's file") << "never written through the link";
    }
  }
}

// A store answers a load of an item it read before without reading it again; whatever changed
// the item since, a save of another process as long as the old one included, the load sees it.
TEST_F(FileSecretStoreTest, ALoadSeesEveryChangeSinceTheLastRead) {
  FileSecretStore other(folder());  // as another process has it
  const fs::path outside = temp_ / "outside";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<Bytes> loaded;
    int error;
  };
  const std::vector<Case> cases{
      {"nothing", [] {}, toBytes("first secret"), 0},
      {"saved by another process, as long as before",
       [&] { other.save(kItem, toBytes("other secret")); }, toBytes("other secret"), 0},
      {"removed by another process", [&] { other.remove(kItem); }, std::nullopt, 0},
      {"item opened to others", [&] { fs::permissions(itemFile(), fs::perms(0644)); }, std::nullopt,
       EACCES},
      {"folder opened to others", [&] { fs::permissions(folder(), fs::perms(0755)); }, std::nullopt,
       EACCES},
      {"item replaced by a symbolic link",
       [&] {
         fs::copy_file(itemFile(), outside);
         fs::remove(itemFile());
         fs::create_symlink(outside, itemFile());
       },
       std::nullopt, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(outside);
    store_.save(kItem, toBytes("first secret"));
    ASSERT_EQ(store_.load(kItem), toBytes("first secret"));
    c.change();
    std::optional<Bytes> loaded;
    EXPECT_EQ(errorOf([&] { loaded = store_.load(kItem); }), c.error);
    EXPECT_EQ(loaded, c.loaded);
  }
}

TEST_F(FileSecretStoreTest, AnotherUserCannotReadTheItems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  store_.save(kItem, toBytes("secret"));
  fs::permissions(temp_.path(), fs::perms(0755));  // the container may be wider than its secrets
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::ifstream direct(itemFile());
    int error = errorOf([&] { (void)FileSecretStore(folder()).load(kItem); });
    ::_exit(!direct.is_open() && error == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SecretStoreError, SaysTheErrnoAndItsText) {
  EXPECT_STREQ(SecretStoreError(EACCES).what(), "Secret store error 13: Permission denied");
  EXPECT_STREQ(SecretStoreError(9999).what(), "Secret store error 9999: unknown");
  EXPECT_EQ(SecretStoreError(EACCES), SecretStoreError(13));
}

// A writer killed at random moments in the middle of many saves leaves either of its two items
// whole, never a torn or empty one.
TEST(FileSecretStoreCrash, AKilledWriterLeavesTheOldItemOrTheNew) {
  testing::TempDir temp;
  FileSecretStore store(temp / "secrets");
  const Bytes first(200'000, 'a');
  const Bytes second(300'000, 'b');
  std::mt19937 random(20261216);
  std::optional<Bytes> previous;
  for (int round = 0; round < 20; ++round) {
    auto writer = std::make_unique<testing::ChildProcess>(
        SECRET_STORE_WRITER, std::vector<std::string>{(temp / "secrets").string()});
    // Once the item changes, the writer is in the middle of its loop of saves.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store.load(kItem) == previous && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5'000));
    writer.reset();  // SIGKILL, then reaped
    previous = store.load(kItem);
    ASSERT_TRUE(previous.has_value()) << "round " << round;
    ASSERT_TRUE(*previous == first || *previous == second)
        << "torn item of " << previous->size() << " bytes";
  }
}

// How many temporary files of kItem are in `folder`: saves running, or killed before their rename.
int temporaryFilesIn(const fs::path& folder) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().filename().string().starts_with(".app.quillbox.auth@tokens.")) ++count;
  }
  return count;
}

// Kills writers of kItem in `folder` with SIGKILL, each as soon as one of its saves has made its
// temporary file, until one is killed before that save's rename; false when none is in 200 tries.
bool killAWriterInTheMiddleOfASave(const fs::path& folder) {
  for (int kills = 0; kills < 200; ++kills) {
    {
      testing::ChildProcess writer(SECRET_STORE_WRITER, {folder.string()});
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (temporaryFilesIn(folder) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
    }  // killed and reaped here
    if (temporaryFilesIn(folder) > 0) return true;
  }
  return false;
}

// A save killed before its rename leaves a temporary file that holds a secret; the next save or
// removal of the item deletes it, also when the item itself is gone already.
TEST(FileSecretStoreCrash, TheNextSaveOrRemovalDeletesWhatKilledSavesLeft) {
  enum class Then { save, remove, removeWithoutTheItem };
  for (Then then : {Then::save, Then::remove, Then::removeWithoutTheItem}) {
    SCOPED_TRACE(static_cast<int>(then));
    testing::TempDir temp;
    const fs::path folder = temp / "secrets";
    FileSecretStore store(folder);
    ASSERT_TRUE(killAWriterInTheMiddleOfASave(folder));
    if (then == Then::save) {
      store.save(kItem, toBytes("new secret"));
      EXPECT_EQ(store.load(kItem), toBytes("new secret"));
      EXPECT_EQ(itemFilesIn(folder), std::vector<std::string>{"app.quillbox.auth@tokens"});
    } else {
      if (then == Then::removeWithoutTheItem) fs::remove(folder / "app.quillbox.auth@tokens");
      store.remove(kItem);
      EXPECT_EQ(store.load(kItem), std::nullopt);
      EXPECT_TRUE(itemFilesIn(folder).empty());
    }
  }
}

// Saves and removals in one process never delete the temporary file of a save running in another:
// the other process's saves all succeed.
TEST(FileSecretStoreCrash, ASweepNeverTakesTheTemporaryFileOfASaveInAnotherProcess) {
  testing::TempDir temp;
  const fs::path folder = temp / "secrets";
  FileSecretStore store(folder);
  store.save(kItem, toBytes("first"));
  std::atomic<bool> writerDone{false};
  std::atomic<int> failures{0};
  std::jthread sweeper([&] {
    for (int i = 0; !writerDone; ++i) {
      try {
        if (i % 2 == 0) {
          store.save(kItem, toBytes("mine"));
        } else {
          store.remove(kItem);
        }
      } catch (const SecretStoreError&) {
        ++failures;
      }
    }
  });
  testing::ChildProcess writer(SECRET_STORE_WRITER, {folder.string(), "40"});
  EXPECT_EQ(writer.wait(), 0);
  writerDone = true;
  sweeper.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(temporaryFilesIn(folder), 0);
}

}  // namespace
}  // namespace varnel
