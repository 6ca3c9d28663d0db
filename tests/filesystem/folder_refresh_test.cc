/*
 * Drives folder-refresh requests from posting to processing on real folders. Posting writes a JSON
 * file into a queue folder and then calls a notifier; processing reads the request files, makes
 * and removes a marker file in the folders they name inside the volume, and removes the requests.
 * A watcher records the creates and deletes in the watched folders, so a test sees both what was
 * touched and what was left alone. Watches must be in place before processing, and set-up events
 * are taken off first. The observer tests run the processing on a thread and post from a separate
 * process.
 */
#include "Varnel/filesystem/folder_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/capturing_log_sink.h"
#include "tests/support/child_process.h"
#include "tests/support/file_mode.h"
#include "tests/support/folder_events.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = testing::FolderEvents::Event;

const std::string kMarker(FolderRefresh::markerName);

// A file that can't be opened reads as an empty string, so a match with non-empty content also
// proves that the file exists.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// The set makes the result independent of directory order. Entries of every kind count, not just
// requests, and a missing folder throws.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The marker made and removed in `folder`, and nothing else.
std::vector<Event> markerTouched(const fs::path& folder) {
  return {{folder, "create " + kMarker}, {folder, "delete " + kMarker}};
}

// A volume folder (a plain folder standing in for the mount), a folder beside it that no request
// may reach, and a private queue folder.
class FolderRefreshTest : public ::testing::Test {
 protected:
  FolderRefreshTest() {
    fs::create_directories(volume_);
    fs::create_directories(outside_ / "sub");
    fs::create_directories(queue_);
    // Set explicitly because the mode left by create_directories depends on the umask, and
    // processing ignores a queue folder that others can write.
    fs::permissions(queue_, fs::perms::owner_all);
  }

  void request(const std::string& name, const std::string& content) {
    writeFile(queue_ / name, content);
  }

  // Makes `folders` inside the volume and watches each of them and the folder outside.
  void makeWatched(const std::vector<std::string>& folders) {
    events_.watch(volume_);
    events_.watch(outside_);
    events_.watch(outside_ / "sub");
    // A folder is made before it is watched, so making A shows up as an event of the watched
    // volume, which process() drops. For "B/C" only C is watched, not B.
    for (const std::string& folder : folders) {
      fs::create_directories(volume_ / folder);
      events_.watch(volume_ / folder);
    }
  }

  // Processes the queue; the events taken afterwards are those of the processing alone.
  std::vector<std::string> process(bool requireMounted = false) {
    events_.take();
    return FolderRefresh::processQueue(queue_, volume_.string(), requireMounted);
  }

  // Must stay ahead of the paths below, which are initialised from it in declaration order.
  testing::TempDir temp_;
  const fs::path volume_ = temp_ / "volume";
  const fs::path outside_ = temp_ / "outside";
  const fs::path queue_ = temp_ / "container" / "refresh";
  testing::FolderEvents events_;
};

TEST_F(FolderRefreshTest, PostingNoPathsWritesAndPostsNothing) {
  const fs::path queue = temp_ / "other" / "refresh";
  int posts = 0;
  FolderRefresh::post({}, queue, [&](std::string_view) { ++posts; });
  EXPECT_EQ(posts, 0);
  EXPECT_FALSE(fs::exists(queue));
}

TEST_F(FolderRefreshTest, PostWritesOneWholeRequestFileBeforeItNotifies) {
  const fs::path queue = temp_ / "fresh" / "container" / "refresh";
  std::vector<std::string> posted;
  FolderRefresh::post({"Photos/2024", "A", "Photos/2024", ""}, queue, [&](std::string_view name) {
    // Runs inside post, so it sees the queue at the moment of notification. A failed ASSERT leaves
    // just this lambda, and the check of posted below then fails as well.
    ASSERT_EQ(entriesOf(queue).size(), 1u);
    posted.emplace_back(name);
  });
  EXPECT_THAT(posted, ElementsAre("app.quillbox.folder-refresh"));
  std::set<std::string> files = entriesOf(queue);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = *files.begin();
  EXPECT_TRUE(
      std::regex_match(name, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.json")))
      << name;
  EXPECT_EQ(contentOf(queue / name), R"({"paths":["Photos/2024","A","Photos/2024",""]})");
  EXPECT_EQ(testing::fileMode(queue / name), 0600u);
  EXPECT_EQ(testing::fileMode(queue), 0700u);
}

TEST_F(FolderRefreshTest, PostFailuresArePassedOnAndNothingIsPosted) {
  writeFile(temp_ / "plain", "");
  int posts = 0;
  auto count = [&](std::string_view) { ++posts; };
  EXPECT_THROW(FolderRefresh::post({"A"}, temp_ / "plain" / "refresh", count),
               fs::filesystem_error);
  // The byte 0xff can't occur in UTF-8, so the path has no JSON form. The failure has to leave no
  // file behind, as the check of the empty queue shows.
  EXPECT_THROW(FolderRefresh::post({"A\xff"}, queue_, count), std::invalid_argument);
  EXPECT_THAT(entriesOf(queue_), IsEmpty());
  EXPECT_EQ(posts, 0);
}

TEST_F(FolderRefreshTest, PostRefusesAQueueFolderThatAnotherUserPrepared) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");
  // The other user prepares an open folder, and a link to a folder of its own, where the queue
  // folders of two containers would be made.
  ASSERT_EQ(testing::runShellAsOtherUser("mkdir -m 777 '" + (shared / "open").string() +
                                         "' && mkdir '" + (shared / "theirs").string() +
                                         "' && ln -s theirs '" + (shared / "link").string() + "'"),
            0);
  for (const char* queue : {"open", "link"}) {
    int posts = 0;
    // Caught by hand because the error code matters too: the refusal must be
    // operation_not_permitted, not some other file-system failure.
    try {
      FolderRefresh::post({"A"}, shared / queue, [&](std::string_view) { ++posts; });
      ADD_FAILURE() << queue << " was used";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::operation_not_permitted) << queue;
    }
    EXPECT_EQ(posts, 0);
  }
  EXPECT_THAT(entriesOf(shared / "open"), IsEmpty());
  EXPECT_THAT(entriesOf(shared / "theirs"), IsEmpty());
}

TEST_F(FolderRefreshTest, DrainTouchesEachRequestedFolderOnceInOrderAndConsumesTheRequests) {
  makeWatched({"A", "B/C"});
  request("1.json", R"({"paths":["B/C","A"]})");
  request("2.json", R"({"paths":["A"]})");
  request("broken.json", "{not json");
  request("wrong.json", R"({"paths":"A"})");
  request("notes.txt", R"({"paths":["B"]})");

  // A is asked for by both files and comes after B/C in the first, yet it is touched once and
  // first, so the order is that of the sorted paths, not of arrival. Both malformed requests are
  // removed without effect, while notes.txt stays because it lacks the .json suffix.
  EXPECT_THAT(process(), ElementsAre("A", "B/C"));

  std::vector<Event> expected = markerTouched(volume_ / "A");
  for (Event& event : markerTouched(volume_ / "B/C")) expected.push_back(event);
  EXPECT_EQ(events_.take(), expected);
  EXPECT_THAT(entriesOf(queue_), ElementsAre("notes.txt"));
  EXPECT_THAT(process(), IsEmpty());
}

TEST_F(FolderRefreshTest, EmptyPiecesDoNotMatterAndTheEmptyPathIsTheRoot) {
  makeWatched({"A/B"});
  request("1.json", R"({"paths":["/A//B/",""]})");
  // The result keeps the spelling of the request, while the folder touched is A/B. The leading
  // slash counts from the volume, not from the root of the file system.
  EXPECT_THAT(process(), ElementsAre("", "/A//B/"));
  std::vector<Event> expected = markerTouched(volume_);
  for (Event& event : markerTouched(volume_ / "A/B")) expected.push_back(event);
  EXPECT_EQ(events_.take(), expected);
}

TEST_F(FolderRefreshTest, PathsThatWouldLeaveTheNamedFolderTouchNothing) {
  makeWatched({"A/B"});
  fs::create_directory_symlink("../outside", volume_ / "Link");
  fs::create_directory_symlink(outside_, volume_ / "A" / "Absolute");
  // Dot pieces are refused even where the target would be inside, as in "A/./B". The last entry is
  // four characters long with a NUL in second place; read as a C string it would end at "A", a
  // folder that exists.
  const std::vector<std::string> paths = {
      "../outside",      "..",         "A/./B",
      "A/../../outside", "./A",        "Link",
      "Link/sub",        "A/Absolute", "A/Absolute/sub",
      "Missing",         "A/Missing",  std::string("A\0/B", 4),
  };
  nlohmann::json request{{"paths", paths}};
  // The local JSON value hides the member function of the same name, hence this->. dump() writes
  // the NUL as an escape, so the request stays valid JSON.
  this->request("1.json", request.dump());

  EXPECT_THAT(process(), IsEmpty());
  EXPECT_THAT(events_.take(), IsEmpty());
  EXPECT_THAT(entriesOf(queue_), IsEmpty());
}

TEST_F(FolderRefreshTest, AFolderOfAnotherFileSystemInsideTheVolumeIsNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  makeWatched({"A"});
  fs::create_directory(volume_ / "A" / "Mounted");
  ASSERT_EQ(::mount("tmpfs", (volume_ / "A" / "Mounted").c_str(), "tmpfs", 0, "size=1m"), 0)
      << std::strerror(errno);
  // A shared_ptr made this way runs its deleter even for a null pointer, so the unmount happens on
  // every return from the test, before the fixture's members are destroyed.
  std::shared_ptr<void> unmount(nullptr,
                                [&](void*) { ::umount2((volume_ / "A" / "Mounted").c_str(), 0); });
  // Watched after the mount, so the watch is on the root of the mounted file system and not on the
  // folder it covers.
  events_.watch(volume_ / "A" / "Mounted");
  request("1.json", R"({"paths":["A/Mounted"]})");
  EXPECT_THAT(process(), IsEmpty());
  EXPECT_THAT(events_.take(), IsEmpty());
}

TEST_F(FolderRefreshTest, CanonicallyEquivalentPathsCountOnceAsFirstRequested) {
  const std::string decomposed = "Cafe\xcc\x81";  // e + combining acute accent
  const std::string composed = "Caf\xc3\xa9";
  // The names differ in bytes, six against five, so a file system that compares bytes holds two
  // folders; just the one requested first is touched.
  makeWatched({decomposed, composed});
  request("1.json", R"({"paths":["Cafe\u0301","Caf\u00e9"]})");
  EXPECT_THAT(process(), ElementsAre(decomposed));
  EXPECT_EQ(events_.take(), markerTouched(volume_ / decomposed));
}

TEST_F(FolderRefreshTest, WithoutTheVolumeMountedRequestsAreConsumedAndNothingIsTouched) {
  makeWatched({"A"});
  request("1.json", R"({"paths":["A"]})");
  request("2.json", R"({"paths":[""]})");
  // A plain folder is no mount point, so the mount check fails. The requests are dropped rather
  // than kept for a later mount.
  EXPECT_THAT(process(/*requireMounted=*/true), IsEmpty());
  EXPECT_THAT(events_.take(), IsEmpty());
  EXPECT_THAT(entriesOf(queue_), IsEmpty());
}

TEST_F(FolderRefreshTest, RequestEntriesThatAreNoRegularFilesAreRemovedUnread) {
  makeWatched({"A"});
  writeFile(outside_ / "planted", R"({"paths":["A"]})");
  writeFile(outside_ / "sub" / "kept", "outside");
  fs::create_symlink(outside_ / "planted", queue_ / "link.json");
  ASSERT_EQ(::mkfifo((queue_ / "pipe.json").c_str(), 0600), 0);  // a read would block forever
  // A folder named like a request goes with all it holds, links inside it never followed.
  fs::create_directories(queue_ / "folder.json" / "inner.json" / "deeper");
  writeFile(queue_ / "folder.json" / "request.json", R"({"paths":["A"]})");
  writeFile(queue_ / "folder.json" / "inner.json" / "deeper" / "file", "x");
  fs::create_directory_symlink(outside_ / "sub", queue_ / "folder.json" / "inner.json" / "link");

  EXPECT_THAT(process(), IsEmpty());
  EXPECT_THAT(events_.take(), IsEmpty());
  EXPECT_THAT(entriesOf(queue_), IsEmpty());
  EXPECT_TRUE(fs::exists(outside_ / "planted"));
  EXPECT_EQ(contentOf(outside_ / "sub" / "kept"), "outside");
}

TEST_F(FolderRefreshTest, RequestsInAQueueFolderThatOthersCanWriteAreIgnored) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  makeWatched({"A"});
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");
  ASSERT_EQ(testing::runShellAsOtherUser("printf '{\"paths\":[\"A\"]}' > '" +
                                         (shared / "planted.json").string() + "'"),
            0);
  events_.take();
  EXPECT_THAT(FolderRefresh::processQueue(shared, volume_.string(), false), IsEmpty());
  EXPECT_THAT(events_.take(), IsEmpty());
}

// An observer of a container whose notifications go to a folder of the test's own.
class FolderRefreshObserverTest : public FolderRefreshTest {
 protected:
  FolderRefreshObserverTest() {
    fs::create_directories(temp_ / "run");
    fs::permissions(temp_ / "run", fs::perms::owner_all);
    environment_.set("XDG_RUNTIME_DIR", (temp_ / "run").string());
  }

  void startObserver() {
    observer_ = std::jthread([this](std::stop_token stop) {
      FolderRefresh::observe(group_, volume_.string(), clock_, logger_, stop);
    });
  }

  int postFromAnotherProcess(const std::vector<std::string>& paths) {
    std::vector<std::string> arguments{queue_.string()};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    testing::ChildProcess poster(FOLDER_REFRESH_POST_PATH, arguments);
    return poster.wait();
  }

  // Waits until every request file has gone from the queue folder.
  bool queueEmptied(testing::FolderEvents& queueEvents) {
    // The predicate lists the folder again instead of counting events. The return value comes from
    // a fresh listing, so it doesn't depend on how the wait ended.
    queueEvents.waitUntil([&](const std::vector<Event>&) { return entriesOf(queue_).empty(); });
    return entriesOf(queue_).empty();
  }

  testing::ScopedEnvironment environment_;
  const AppGroup group_{"test.group", temp_ / "container"};
  SystemClock clock_;
  std::shared_ptr<testing::CapturingLogSink> sink_ = std::make_shared<testing::CapturingLogSink>();
  Logger logger_{"test", "refresh", sink_};
  // Declared last so that it is destroyed first: its destructor requests a stop and joins while
  // the clock, logger and group that the thread uses still exist.
  std::jthread observer_;
};

TEST_F(FolderRefreshObserverTest, ObserverConsumesWaitingRequestsAndThoseOfAnotherProcess) {
  EXPECT_EQ(FolderRefresh::queueDirectory(group_), queue_);
  testing::FolderEvents queueEvents;
  queueEvents.watch(queue_);
  // Written without a notification and before the observer starts, so the observer has to find it
  // by itself.
  request("waiting.json", R"({"paths":["A"]})");
  startObserver();
  EXPECT_TRUE(queueEmptied(queueEvents));

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(postFromAnotherProcess({"Photos/2024"}), 0);
    EXPECT_TRUE(queueEmptied(queueEvents)) << round;
  }
  // Stopped and joined first, so that the observer can't log a message after the check.
  observer_.request_stop();
  observer_.join();
  EXPECT_THAT(sink_->messages(), IsEmpty());
}

TEST_F(FolderRefreshObserverTest, AnotherUserCanNeitherWriteNorReadRequests) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as a second user";
  // The container in a folder every user may enter, so that only the queue folder's own mode
  // keeps the other user out.
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");
  const fs::path queue = shared / "refresh";
  FolderRefresh::post({"Private/Folder"}, queue, [](std::string_view) {});
  ASSERT_EQ(entriesOf(queue).size(), 1u);
  const std::string file = (queue / *entriesOf(queue).begin()).string();

  EXPECT_NE(testing::runAsOtherUser(FOLDER_REFRESH_POST_PATH, {queue.string(), "A"}), 0);
  EXPECT_NE(testing::runShellAsOtherUser("ls '" + queue.string() + "'"), 0);
  EXPECT_NE(testing::runShellAsOtherUser("cat '" + file + "'"), 0);
  EXPECT_NE(testing::runShellAsOtherUser("rm -f '" + file + "'"), 0);
  // The exit codes alone don't show it: the one request must still be there, neither removed nor
  // joined by another.
  EXPECT_EQ(entriesOf(queue).size(), 1u);
}

}  // namespace
}  // namespace varnel
