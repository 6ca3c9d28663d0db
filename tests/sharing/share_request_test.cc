/*
 * Checks how a share request travels between two processes: it is encoded as JSON, written as one
 * file in the container's request folder, announced by a notification, then read back and removed
 * by a drain. The first tests cover conversions that need no disk: row to target, request to JSON
 * and back, time to file name. The fixture tests then submit and drain inside a temporary
 * container, with a callback that records the announcement and a fixed "now" for the drain. The
 * last two run a helper program as the other side, with real notifications and the system clock,
 * so there the observer has to exist before a signal is waited for.
 */
#include "Varnel/sharing/share_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include "Varnel/models/api_coding.h"
#include "Varnel/sharing/share_target.h"
#include "tests/support/child_process.h"
#include "tests/support/file_mode.h"
#include "tests/support/other_user.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Action = ShareRequest::Action;

// A whole second, so an added fraction shows up unchanged in the expected text: kNow + 120ms must
// be written as ".120Z".
const Date kNow = Date(std::chrono::seconds(1'704'067'200));  // 2024-01-01T00:00:00Z

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison in the caller.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folder must already exist, since a stream creates none. The temporary stream is
// closed at the end of the statement, so the content can be read as soon as this returns.
void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

// The names in `folder`, sorted.
std::set<std::string> namesIn(const fs::path& folder) {
  // A directory is listed in no particular order; the set makes comparisons independent of it.
  // Subfolders are not entered, so tests check their content with a call of its own.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ShareTarget, IsMadeOnlyForItemsARequestCanShare) {
  auto record = [](std::optional<std::int64_t> inode, std::optional<std::string> id,
                   DriveNodeType type) {
    NodeRecord row;
    row.inode = inode;
    row.id = std::move(id);
    row.type = type;
    return row;
  };
  // The server id decides first: a row with an id becomes a node target with or without an inode,
  // except the root, which is refused despite its id. Without an id the row must be a file with an
  // inode; a local folder gives nothing.
  struct Case {
    const char* what;
    NodeRecord row;
    std::optional<ShareTarget> target;
  } cases[] = {
      {"the root", record(2, "root", DriveNodeType::folder), std::nullopt},
      {"server file", record(7, "65a1b2c3d4e5f60718293a4b", DriveNodeType::file),
       ShareTarget::node("65a1b2c3d4e5f60718293a4b")},
      {"server folder", record(8, "65a1b2c3d4e5f60718293a4c", DriveNodeType::folder),
       ShareTarget::node("65a1b2c3d4e5f60718293a4c")},
      {"server row without inode",
       record(std::nullopt, "65a1b2c3d4e5f60718293a4d", DriveNodeType::file),
       ShareTarget::node("65a1b2c3d4e5f60718293a4d")},
      {"local folder", record(281474976710656, std::nullopt, DriveNodeType::folder), std::nullopt},
      {"local file", record(281474976710657, std::nullopt, DriveNodeType::file),
       ShareTarget::localFile(281474976710657)},
      {"local file without inode", record(std::nullopt, std::nullopt, DriveNodeType::file),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ShareTarget::fromRecord(c.row), c.target) << c.what;
}

TEST(ShareRequestCoding, WritesTheFixedFormAndReadsItBack) {
  struct Case {
    ShareRequest request;
    const char* json;
  } cases[] = {
      {{ShareTarget::node("65a1b2c3d4e5f60718293a4b"), Action::copyLink, kNow + 120ms},
       R"({"target":{"node":{"id":"65a1b2c3d4e5f60718293a4b"}},"action":"copyLink",)"
       R"("createdAt":"2024-01-01T00:00:00.120Z"})"},
      {{ShareTarget::localFile(281474976710656), Action::open, kNow},
       R"({"target":{"localFile":{"inode":281474976710656}},"action":"open",)"
       R"("createdAt":"2024-01-01T00:00:00.000Z"})"},
  };
  // The encoded text is compared as a whole, which pins member order, spacing and the three
  // decimals of the date. The inodes do not fit in 32 bits: 281474976710656 cut to 32 bits would
  // be 0, so a narrowing on either path would fail here.
  for (const Case& c : cases) {
    EXPECT_EQ(APICoding::encode(c.request), c.json);
    EXPECT_EQ(APICoding::decode<ShareRequest>(c.json), c.request);
  }
  // Dates without fractional seconds, members in another order and unknown members are read.
  EXPECT_EQ(APICoding::decode<ShareRequest>(
                R"({"createdAt":"2024-01-01T00:00:00Z","extra":1,"action":"open",)"
                R"("target":{"localFile":{"inode":5},"other":{}}})"),
            (ShareRequest{ShareTarget::localFile(5), Action::open, kNow}));
}

TEST(ShareRequestCoding, RefusesMalformedRequests) {
  using Kind = DecodingError::Kind;
  // The target must hold exactly one known key. Two known keys, none, or a lone unknown one such
  // as "file" fail alike, whereas the test above accepts an unknown key beside a known one.
  struct Case {
    const char* json;
    Kind kind;
    const char* description;  // checked when not empty
    // Dotted path from the top of the document. A missing key is named itself, as in
    // "target.node.id", while a wrong number of keys is reported at "target". It is compared even
    // when empty, which is what a top-level array gives.
    const char* path;
  } cases[] = {
      {R"({"target":{"node":{"id":"a"},"localFile":{"inode":1}},"action":"open",)"
       R"("createdAt":"2024-01-01T00:00:00Z"})",
       Kind::typeMismatch, "Invalid number of keys found, expected one.", "target"},
      {R"({"target":{},"action":"open","createdAt":"2024-01-01T00:00:00Z"})", Kind::typeMismatch,
       "Invalid number of keys found, expected one.", "target"},
      {R"({"target":{"file":{"id":"a"}},"action":"open","createdAt":"2024-01-01T00:00:00Z"})",
       Kind::typeMismatch, "Invalid number of keys found, expected one.", "target"},
      {R"({"target":{"node":{}},"action":"open","createdAt":"2024-01-01T00:00:00Z"})",
       Kind::keyNotFound, "", "target.node.id"},
      {R"({"target":{"localFile":{"inode":"7"}},"action":"open","createdAt":"2024-01-01T00:00:00Z"})",
       Kind::typeMismatch, "", "target.localFile.inode"},
      {R"({"target":{"node":{"id":"a"}},"action":"share","createdAt":"2024-01-01T00:00:00Z"})",
       Kind::dataCorrupted, "", "action"},
      {R"({"target":{"node":{"id":"a"}},"action":"open","createdAt":"yesterday"})",
       Kind::dataCorrupted, "Invalid ISO-8601 date: yesterday", "createdAt"},
      {R"({"target":{"node":{"id":"a"}},"action":"open"})", Kind::keyNotFound, "", "createdAt"},
      {R"(["target"])", Kind::typeMismatch, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<DecodingError> error =
        testing::thrownBy<DecodingError>([&] { APICoding::decode<ShareRequest>(c.json); });
    // The lines below dereference the error, so the test has to stop here when nothing was thrown.
    ASSERT_TRUE(error) << c.json;
    EXPECT_EQ(error->kind(), c.kind) << c.json;
    EXPECT_EQ(error->pathText(), c.path) << c.json;
    if (*c.description) {
      EXPECT_EQ(error->description(), c.description) << c.json;
    }
  }
}

TEST(ShareRequestCoding, FileNamesCarryTheCreationTimeWithSixDecimalsAndTheUuid) {
  // The name starts with the seconds since 1970, so 2500ms becomes "2.500000". It keeps
  // microseconds, as in ".123456", where the JSON date has three decimals.
  struct Case {
    Date createdAt;
    const char* name;
  } cases[] = {
      {Date(2500ms), "2.500000-UUID.json"},
      {Date(0s), "0.000000-UUID.json"},
      {kNow + 123456us, "1704067200.123456-UUID.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShareRequest::fileName(c.createdAt, "UUID"), c.name);
}

// The test framework builds a new fixture for each test, so no request files carry over from one
// to the next.
class ShareRequestTest : public ::testing::Test {
 protected:
  // Names the path without creating it. A submission creates the folder, so tests that plant files
  // beside requests submit one first.
  fs::path folder() const { return container.shareRequestsDirectory(); }

  // Submits a request with a fixed target and returns the notifications posted meanwhile.
  std::vector<DarwinNotification> submit(const ShareRequest& request) const {
    // The callback records notifications instead of posting them, so these tests signal no other
    // process.
    std::vector<DarwinNotification> posted;
    request.submit(container,
                   [&](DarwinNotification notification) { posted.push_back(notification); });
    return posted;
  }

  // The id serves as a mark by which a test recognises a drained request; the default will do
  // where only the time matters.
  ShareRequest requestAt(Date createdAt, std::string id = "65a1b2c3d4e5f60718293a4b") const {
    return ShareRequest{ShareTarget::node(std::move(id)), Action::copyLink, createdAt};
  }

  // Must stay declared before container, whose path is built from it: members are initialised in
  // order of declaration.
  testing::TempDir temp;
  AppGroup container{"test.group", temp / "group"};
};

TEST_F(ShareRequestTest, SubmitWritesOneNamedFileInAPrivateFolderAndThenAnnouncesIt) {
  ShareRequest request = requestAt(Date(2500ms));
  EXPECT_EQ(submit(request), std::vector{DarwinNotification::shareRequested});
  // The same request again, with the same creation time, so the UUID alone keeps the second file
  // from replacing the first.
  submit(request);

  EXPECT_EQ(testing::fileMode(folder()), 0700u);
  std::set<std::string> names = namesIn(folder());
  ASSERT_EQ(names.size(), 2u);  // a new UUID for each submission, and no temporary file left
  // The prefix comes from the 2500ms creation time. The fixed 4 and the [89AB] are the version and
  // variant digits of a random UUID.
  const std::regex form(
      "2\\.500000-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
      "[0-9A-F]{12}\\.json");
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_EQ(readFile(folder() / name), APICoding::encode(request));
  }
}

TEST_F(ShareRequestTest, SubmitPostsNothingWhenTheFileCannotBeWritten) {
  // The container has to exist so that a plain file can take the place of the request folder,
  // which makes the submission fail.
  fs::create_directories(container.containerURL());
  writeFile(folder(), "a file where the folder belongs");
  int posts = 0;
  EXPECT_THROW(requestAt(kNow).submit(container, [&](DarwinNotification) { ++posts; }),
               fs::filesystem_error);
  // The announcement comes after the write; posted earlier, it would wake a receiver for a request
  // that is not there.
  EXPECT_EQ(posts, 0);
}

TEST_F(ShareRequestTest, DrainServesFreshRequestsInNameOrderAndRemovesEveryFileItRead) {
  // Submitted out of time order, so the result cannot merely echo the order of submission. The
  // limit lies at 120 s: an age of 119.9 s is served, exactly 120 s is dropped. This file's name
  // starts with 1704067080.100000, ahead of 1704067140 and 1704067205 for the other two that are
  // served.
  submit(requestAt(kNow - 119'900ms, "000000000000000000000002"));
  submit(requestAt(kNow - 120s, "000000000000000000000001"));  // stale: dropped
  submit(requestAt(kNow + 5s, "000000000000000000000004"));    // from the future: fresh
  submit(requestAt(kNow - 60s, "000000000000000000000003"));
  writeFile(folder() / "notes.txt", "kept");
  // Cut-off JSON here, then an unknown action, then a file one byte over the size limit. None of
  // them may end the drain, and they are removed too, or later drains would meet them again.
  writeFile(folder() / "0.5-broken.json", "{\"target\":");
  writeFile(folder() / "0.6-wrong.json", R"({"target":{"node":{"id":"a"}},"action":"delete"})");
  writeFile(folder() / "0.7-large.json", std::string(ShareRequest::maxFileBytes + 1, ' '));

  std::vector<ShareRequest> drained = ShareRequest::drain(container, kNow);
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[0], requestAt(kNow - 119'900ms, "000000000000000000000002"));
  EXPECT_EQ(drained[1], requestAt(kNow - 60s, "000000000000000000000003"));
  EXPECT_EQ(drained[2], requestAt(kNow + 5s, "000000000000000000000004"));
  EXPECT_EQ(namesIn(folder()), std::set<std::string>{"notes.txt"});
  // A request is served once: the first drain took its file away.
  EXPECT_TRUE(ShareRequest::drain(container, kNow).empty());
}

TEST_F(ShareRequestTest, DrainOfAMissingFolderGivesNothing) {
  EXPECT_TRUE(ShareRequest::drain(container, kNow).empty());
  // Looking for requests must not create the container as a side effect.
  EXPECT_FALSE(fs::exists(container.containerURL()));
}

// What a crashed or misbehaving process of the user's own could leave named like requests: only
// regular files are read and removed; a link is not followed, a FIFO not opened for a wait, a
// folder not entered.
TEST_F(ShareRequestTest, DrainReadsAndRemovesOnlyRegularFiles) {
  submit(requestAt(kNow, "000000000000000000000009"));
  // Holds a valid, fresh request, so following the link would show up as a second drained request.
  fs::path outside = temp / "outside.json";
  writeFile(outside, APICoding::encode(requestAt(kNow, "0000000000000000000000aa")));
  fs::create_symlink(outside, folder() / "1.000000-link.json");
  fs::create_symlink(temp / "missing", folder() / "1.100000-dangling.json");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((folder() / "2.000000-fifo.json").c_str(), 0600), 0);
  fs::create_directory(folder() / "3.000000-folder.json");
  // Also a valid request: entering the folder would add it to the result.
  writeFile(folder() / "3.000000-folder.json" / "4.000000-inner.json",
            APICoding::encode(requestAt(kNow, "0000000000000000000000bb")));

  std::vector<ShareRequest> drained = ShareRequest::drain(container, kNow);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].target, ShareTarget::node("000000000000000000000009"));
  EXPECT_EQ(namesIn(folder()),
            (std::set<std::string>{"1.000000-link.json", "1.100000-dangling.json",
                                   "2.000000-fifo.json", "3.000000-folder.json"}));
  EXPECT_EQ(namesIn(folder() / "3.000000-folder.json"),
            std::set<std::string>{"4.000000-inner.json"});
  EXPECT_TRUE(fs::is_regular_file(outside));
}

TEST_F(ShareRequestTest, AFolderPlantedByAnotherUserIsNeitherReadNorUsed) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to run as another user";
  fs::path shared = testing::makeSharedFolder(temp, "shared");
  AppGroup planted("test.group", shared / "group");
  fs::path outside = temp / "outside.json";
  writeFile(outside, APICoding::encode(requestAt(kNow, "0000000000000000000000aa")));
  ::chmod(outside.c_str(), 0644);
  // The other user makes the container and its request folder, open to all, and fills it.
  std::string folderText = planted.shareRequestsDirectory().string();
  // With set -e a failed step makes the shell's exit status nonzero, so an incomplete setup is
  // noticed here. The planted request is well formed and fresh, so its content gives the drain no
  // reason to refuse it.
  ASSERT_EQ(testing::runShellAsOtherUser(
                "set -e; umask 0; mkdir -p '" + folderText + "'; cd '" + folderText +
                "'; printf '%s' '" + APICoding::encode(requestAt(kNow)) +
                "' > 1.000000-planted.json; ln -s '" + outside.string() +
                "' 2.000000-link.json; mkfifo 3.000000-fifo.json; mkdir 4.000000-folder.json; "
                "touch 4.000000-folder.json/inner.json"),
            0);
  std::set<std::string> before = namesIn(planted.shareRequestsDirectory());

  EXPECT_TRUE(ShareRequest::drain(planted, kNow).empty());
  EXPECT_EQ(namesIn(planted.shareRequestsDirectory()), before);
  EXPECT_EQ(namesIn(planted.shareRequestsDirectory() / "4.000000-folder.json"),
            std::set<std::string>{"inner.json"});
  EXPECT_TRUE(fs::is_regular_file(outside));

  // Nor does a submission trust it: the request would be the other user's to read or take away.
  int posts = 0;
  // A drain that refuses the folder returns nothing, but a submission has to throw, or the caller
  // would take the request as delivered.
  std::optional<fs::filesystem_error> error = testing::thrownBy<fs::filesystem_error>(
      [&] { requestAt(kNow).submit(planted, [&](DarwinNotification) { ++posts; }); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::errc::operation_not_permitted);
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(namesIn(planted.shareRequestsDirectory()), before);
}

// The file manager's extension and the application are two processes; the folder and the
// notification are all they share.
class ShareRequestProcessesTest : public ShareRequestTest {
 protected:
  // The base fixture is complete at this point, so temp can be used. The variable is set before a
  // test body observes or starts a process.
  ShareRequestProcessesTest() { environment.set("XDG_RUNTIME_DIR", temp.path().string()); }

  testing::ScopedEnvironment environment;
};

TEST_F(ShareRequestProcessesTest, AnotherProcessSubmitsAndThisOneDrainsOnTheNotification) {
  // Observing comes before the child starts; otherwise its signals could be posted while nobody
  // listens and the wait below would run out.
  NotificationStream signals = DarwinNotifier::observe(DarwinNotification::shareRequested);
  testing::ChildProcess extension(
      SHARE_REQUEST_TOOL, {"submit", container.containerURL().string(), "000000000000000000000001",
                           "000000000000000000000002", "000000000000000000000003"});
  // Once the child has exited, its three files are written, so a single signal is enough to drain
  // them together.
  ASSERT_EQ(extension.wait(), 0);
  SystemClock clock;
  ASSERT_EQ(signals.wait(clock, clock.monotonicNow() + testing::kPatience),
            NotificationStream::Event::signal);

  std::vector<ShareRequest> drained = ShareRequest::drain(container, clock.now());
  ASSERT_EQ(drained.size(), 3u);
  for (std::size_t index = 0; index < drained.size(); ++index) {
    // Names sort by creation time, so requests come back in argument order: index 0 expects the id
    // ending in 1.
    EXPECT_EQ(drained[index].target,
              ShareTarget::node("00000000000000000000000" + std::to_string(index + 1)));
    EXPECT_EQ(drained[index].action, Action::copyLink);
  }
  EXPECT_TRUE(namesIn(folder()).empty());
}

TEST_F(ShareRequestProcessesTest, ThisProcessSubmitsAndAnotherDrainsOnTheNotification) {
  fs::path output = temp / "drained.json";
  // It does not matter whether the child is already observing when the requests are submitted: it
  // drains once right after it starts to observe, then again after each signal.
  testing::ChildProcess application(
      SHARE_REQUEST_TOOL, {"drain", container.containerURL().string(), "2", output.string()});
  // Wire dates keep milliseconds.
  Date now = std::chrono::floor<std::chrono::milliseconds>(SystemClock().now());
  ShareRequest first{ShareTarget::localFile(281474976710656), Action::open, now};
  // One millisecond later, so the names sort in a known order; with equal times the random UUIDs
  // would decide.
  ShareRequest second{ShareTarget::node("0000000000000000000000cc"), Action::copyLink, now + 1ms};
  for (const ShareRequest& request : {first, second}) {
    request.submit(container,
                   [](DarwinNotification notification) { DarwinNotifier::post(notification); });
  }
  // The child writes its output just before it exits, so the file is read only after this. Status
  // 0 means that it collected both requests.
  ASSERT_EQ(application.wait(), 0);
  EXPECT_EQ(APICoding::decode<std::vector<ShareRequest>>(readFile(output)),
            (std::vector<ShareRequest>{first, second}));
}

}  // namespace
}  // namespace varnel
