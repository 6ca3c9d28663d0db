// A file renamed over another one, renamed away, replaced through a temporary name, replaced by
// another file renamed over it, or removed (and its name then given to another file), in each
// window of its upload (queued, its session being opened, its parts going, its completion on the
// wire, its completion answered but not yet recorded): once the queue is quiet, the file system and
// the server (as another device reads it) both hold exactly what the user last saved under each
// name, no row is left or failed, and no conflict copy was made. Also: a device that replaces its
// own file through a temporary name many times, each save while the last one's upload is under way,
// makes no conflict copy.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/upload/uploader.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/upload/upload_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriveState;
// Name -> a summary of the content (its size, its first bytes and a hash of it).
using Files = std::map<std::string, std::string>;

std::string summary(const std::string& content) {
  return std::to_string(content.size()) + " bytes \"" + content.substr(0, 12) +
         (content.size() > 12 ? "...\"" : "\"") + " #" +
         std::to_string(std::hash<std::string>{}(content) % 100000);
}

// Where the upload of a.bin stands when the user acts.
enum class Window { queued, sessionOpening, partsGoing, completionOnWire, answeredNotRecorded };

// What the user does to a.bin.
enum class Action {
  renameOverOther,          // mv a.bin b.bin
  renameOverOtherThenNew,   // mv a.bin b.bin, then a new 6-byte a.bin
  renameAway,               // mv a.bin c.bin
  otherRenamedOver,         // mv b.bin a.bin
  replaceThroughTemporary,  // a new a.bin.tmp, mv a.bin.tmp a.bin
  replaceThenRenameAway,    // a new a.bin.tmp, mv a.bin.tmp a.bin, mv a.bin c.bin
  remove,                   // rm a.bin
  removeThenOtherRenamed,   // rm a.bin, then mv b.bin a.bin
  removeThenNew,            // rm a.bin, then a new 6-byte a.bin
};

// Whether a.bin is new (its upload creates it) or on the server already (its upload makes its
// next version).
enum class Upload { newFile, nextVersion };

const char* text(Window window) {
  switch (window) {
    case Window::queued:
      return "queued";
    case Window::sessionOpening:
      return "session opening";
    case Window::partsGoing:
      return "parts going";
    case Window::completionOnWire:
      return "completion on the wire";
    case Window::answeredNotRecorded:
      return "completion answered, not recorded";
  }
  return "?";
}

const char* text(Action action) {
  switch (action) {
    case Action::renameOverOther:
      return "renamed over another file";
    case Action::renameOverOtherThenNew:
      return "renamed over another file, then written anew";
    case Action::renameAway:
      return "renamed away";
    case Action::otherRenamedOver:
      return "another file renamed over it";
    case Action::replaceThroughTemporary:
      return "replaced through a temporary name";
    case Action::replaceThenRenameAway:
      return "replaced through a temporary name, then renamed away";
    case Action::remove:
      return "removed";
    case Action::removeThenOtherRenamed:
      return "removed, then another file renamed to its name";
    case Action::removeThenNew:
      return "removed, then written anew";
  }
  return "?";
}

const std::string kOld = "old a";               // a.bin on the server before, when it was there
const std::string kSaved(50'000, 'A');          // a.bin as saved, whose upload the user crosses
const std::string kOther = "content of b.bin";  // b.bin, on the server from the start
const std::string kReplacement = "the replacement of a.bin";
const std::string kNew = "new a!";  // 6 bytes

// What each name holds once the user is done, for names that hold anything.
Files savedUnder(Action action) {
  switch (action) {
    case Action::renameOverOther:
      return {{"b.bin", kSaved}};
    case Action::renameOverOtherThenNew:
      return {{"a.bin", kNew}, {"b.bin", kSaved}};
    case Action::renameAway:
      return {{"b.bin", kOther}, {"c.bin", kSaved}};
    case Action::otherRenamedOver:
      return {{"a.bin", kOther}};
    case Action::replaceThroughTemporary:
      return {{"a.bin", kReplacement}, {"b.bin", kOther}};
    case Action::replaceThenRenameAway:
      return {{"b.bin", kOther}, {"c.bin", kReplacement}};
    case Action::remove:
      return {{"b.bin", kOther}};
    case Action::removeThenOtherRenamed:
      return {{"a.bin", kOther}};
    case Action::removeThenNew:
      return {{"a.bin", kNew}, {"b.bin", kOther}};
  }
  return {};
}

Files expectedFiles(Action action) {
  Files files = savedUnder(action);
  for (auto& [name, content] : files) content = summary(content);
  return files;
}

class UploadWindowTest : public testing::CoreFixture {
 protected:
  UploadWindowTest() {
    keyStore_.saveAccountKeys(testing::storedKeysWith(testing::fixedMasterKey(), true));
    keyRing_->reset();
    core().activate();
    startUploader();
  }

  // A new uploader on the same database and staging files, as a host started again has.
  void startUploader() {
    uploader_ = std::make_unique<Uploader>(
        api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
        Logger("upload", "window", logSink_));
  }

  ~UploadWindowTest() override {
    uploader_->TEST_setCompletionAnsweredHook({});
    core().deactivate();
  }

  // The folder every case works in, its own, so that cases do not meet.
  struct Folder {
    std::string id;
    std::uint64_t inode = 0;
  };

  Folder newFolder(const std::string& name) {
    DriveNode folder = addServerNode(DriveNodeType::folder, std::nullopt, name);
    return Folder{folder.id, static_cast<std::uint64_t>(*storeNode(folder).inode)};
  }

  // A file saved through the core: created when `inode` is none, else written over whole.
  std::uint64_t save(const Folder& folder, const std::string& name, const std::string& content,
                     std::optional<std::uint64_t> inode = std::nullopt) {
    if (!inode) inode = core().createItem(name, ItemAttributes::Kind::file, folder.inode).inode;
    core().open(*inode, OpenModes::write);
    core().setAttributes(*inode, AttributeChanges{.size = 0, .modifyTime = std::nullopt});
    EXPECT_EQ(core().write(*inode, 0, Bytes(content.begin(), content.end())),
              static_cast<std::int64_t>(content.size()));
    core().close(*inode, {});
    return *inode;
  }

  std::uint64_t inodeNamed(const Folder& folder, const std::string& name) {
    return core().lookup(name, folder.inode).inode;
  }

  void rename(const Folder& folder, const std::string& from, const std::string& to) {
    core().rename(inodeNamed(folder, from), folder.inode, from, to, folder.inode, std::nullopt);
  }
  // Renames `from` to `to` while `row`'s upload completes: the upload runs once the rename has
  // read the file's row and is about to write. The uploader of this fixture never calls the core,
  // so it may run under the rename's lock. Answers whether the upload completed.
  bool renameWhileItsUploadCompletes(const Folder& folder, const UploadRecord& row,
                                     const std::string& from, const std::string& to) {
    bool uploaded = false;
    core().TEST_setUnsentRenameHook([&] {
      if (!uploaded) uploaded = uploader_->upload(row, {});
    });
    rename(folder, from, to);
    core().TEST_setUnsentRenameHook({});
    return uploaded;
  }

  void act(const Folder& folder, Action action) {
    switch (action) {
      case Action::renameOverOther:
        rename(folder, "a.bin", "b.bin");
        return;
      case Action::renameOverOtherThenNew:
        rename(folder, "a.bin", "b.bin");
        save(folder, "a.bin", kNew);
        return;
      case Action::renameAway:
        rename(folder, "a.bin", "c.bin");
        return;
      case Action::otherRenamedOver:
        rename(folder, "b.bin", "a.bin");
        return;
      case Action::replaceThroughTemporary:
        save(folder, "a.bin.tmp", kReplacement);
        rename(folder, "a.bin.tmp", "a.bin");
        return;
      case Action::replaceThenRenameAway:
        save(folder, "a.bin.tmp", kReplacement);
        rename(folder, "a.bin.tmp", "a.bin");
        rename(folder, "a.bin", "c.bin");
        return;
      case Action::remove:
        core().remove(inodeNamed(folder, "a.bin"), "a.bin", folder.inode);
        return;
      case Action::removeThenOtherRenamed:
        core().remove(inodeNamed(folder, "a.bin"), "a.bin", folder.inode);
        rename(folder, "b.bin", "a.bin");
        return;
      case Action::removeThenNew:
        core().remove(inodeNamed(folder, "a.bin"), "a.bin", folder.inode);
        save(folder, "a.bin", kNew);
        return;
    }
  }

  // Runs passes of the uploader, time moving on between them, until no upload row and no pending
  // rename is left (or a bound of passes is reached).
  void uploadUntilQuiet() {
    for (int pass = 0; pass < 12; ++pass) {
      clock_->advance(1h);
      // The server's time keeps in step, so that the addresses it hands out stay valid.
      server_.withState([&](FakeDriveState& state) { state.now = clock_->now(); });
      uploader_->processDueUploads({});
      if (database_->allUploads().empty() && database_->sendablePendingRenames().empty()) return;
    }
  }

  // The files of `folder` as the core shows them: name and whole content.
  Files throughCore(const Folder& folder) {
    Files files;
    DirectoryPage page = core().enumerate(folder.inode, 0, true);
    for (const DirectoryEntry& entry : page.entries) {
      if (entry.name == "." || entry.name == ".." || !entry.attributes) continue;
      Bytes content =
          core().read(entry.inode, 0, static_cast<std::int64_t>(entry.attributes->size));
      files[entry.name] = summary(std::string(content.begin(), content.end()));
    }
    return files;
  }

  // Once the queue is quiet: `folder` holds `expected` through the core and on the server, as
  // another device reads it, and no upload row is left.
  void expectHeldEverywhere(const Folder& folder, const Files& expected) {
    EXPECT_EQ(throughCore(folder), expected);
    EXPECT_EQ(onServer(folder), expected);
    EXPECT_EQ(database_->allUploads(), std::vector<UploadRecord>{});
  }

  // The files of `folder` as another device reads them from the server: live file nodes, their
  // names and content decrypted.
  Files onServer(const Folder& folder) {
    std::vector<DriveNode> nodes = server_.withState([&](FakeDriveState& state) {
      std::vector<DriveNode> found;
      for (const auto& [id, node] : state.nodes) {
        if (node.type == DriveNodeType::file && !node.trashedAt && !node.deleted &&
            node.parentId == folder.id) {
          found.push_back(node);
        }
      }
      return found;
    });
    Files files;
    for (DriveNode& node : nodes) {
      node = keyRing_->withPlainName(std::move(node));
      HTTPRequest request(*Url::parse("http://127.0.0.1:" + std::to_string(server_.port()) +
                                      "/storage/" + node.id + "/" + *node.versionId +
                                      "?expires=9000000000"));
      HTTPResponse stored = transport_->send(request);
      EXPECT_EQ(stored.status, 200) << node.name.value_or(node.id);
      Bytes content = stored.body;
      if (node.enc) {
        content = ContentCipher(node.size, keyRing_->fileKey(*node.enc)).decrypt(content, 0);
      }
      files[node.name.value_or("?" + node.id)] =
          summary(std::string(content.begin(), content.end()));
    }
    return files;
  }

  // What the change feed brings after a restart: every node of the server, its name decrypted, is
  // stored as a pull stores it.
  void pull() {
    std::vector<DriveNode> nodes = server_.withState([](FakeDriveState& state) {
      std::vector<DriveNode> all;
      for (const auto& [id, node] : state.nodes) all.push_back(node);
      return all;
    });
    database_->writer().write([&](Transaction& tx) {
      for (DriveNode& node : nodes) {
        database_->applyRemote(tx, keyRing_->withPlainName(std::move(node)));
      }
    });
  }

  std::size_t sessionsIn(testing::FakeUpload::State state) {
    return server_.withState([&](FakeDriveState& drive) {
      std::size_t count = 0;
      for (const auto& [id, session] : drive.uploads.sessions) count += session.state == state;
      return count;
    });
  }

  std::size_t sessionsOpened() {
    return server_.withState([](FakeDriveState& drive) { return drive.uploads.sessions.size(); });
  }

  // Runs the upload of the row of `inode` on a thread of its own, holds it in `window`, does
  // `during` there, and lets it go on; returns once the upload has ended.
  void crossUpload(std::uint64_t inode, Window window, const std::function<void()>& during) {
    if (window == Window::queued) {
      during();
      return;
    }
    auto answer = std::make_shared<testing::Gate>();
    crossedAnswer_ = answer;
    auto reached = std::make_shared<std::atomic<bool>>(false);
    testing::GateOpener opener{answer};
    const std::size_t opened = sessionsOpened();
    const std::size_t completed = sessionsIn(testing::FakeUpload::State::completed);
    const std::size_t puts = server_.storage().puts().size();
    switch (window) {
      case Window::sessionOpening:
        server_.script("POST", "uploads", {.response = {}, .handled = true, .holdsAnswer = answer});
        break;
      case Window::partsGoing:
        server_.storage().setPartBehaviour({.hangs = true});
        break;
      case Window::completionOnWire:
        server_.scriptMatching("POST", "uploads/[^/]+/complete",
                               {.response = {}, .handled = true, .holdsAnswer = answer});
        break;
      case Window::answeredNotRecorded:
        uploader_->TEST_setCompletionAnsweredHook([answer, reached] {
          *reached = true;
          answer->wait();
        });
        break;
      case Window::queued:
        break;
    }
    std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
    ASSERT_TRUE(row.has_value());
    std::future<bool> upload =
        std::async(std::launch::async, [this, row = *row] { return uploader_->upload(row, {}); });
    auto reachedWindow = [&] {
      switch (window) {
        case Window::sessionOpening:
          return sessionsOpened() > opened;
        case Window::partsGoing:
          return server_.storage().puts().size() > puts;
        case Window::completionOnWire:
          return sessionsIn(testing::FakeUpload::State::completed) > completed;
        case Window::answeredNotRecorded:
          return reached->load();
        case Window::queued:
          return true;
      }
      return true;
    };
    // The upload may also end before it gets there: that is a failure of its own.
    ASSERT_TRUE(testing::eventually(
        [&] { return reachedWindow() || upload.wait_for(0s) == std::future_status::ready; }));
    if (!reachedWindow()) {
      ADD_FAILURE() << "the upload ended before the window; its log:\n"
                    << ::testing::PrintToString(logSink_->messages());
      upload.get();
      uploader_->TEST_setCompletionAnsweredHook({});
      return;
    }
    during();
    if (window == Window::partsGoing) {
      server_.storage().setPartBehaviour({});
      server_.storage().releaseHangs();
    }
    answer->open();
    upload.get();
    uploader_->TEST_setCompletionAnsweredHook({});
  }

  // Runs the upload of the row of `inode` until the server has completed its session, does
  // `during` while the answer is on the wire, then ends the attempt before the answer arrives, as
  // a host killed or stopped then does, and starts a new uploader.
  void stopWithCompletionOnWire(std::uint64_t inode, const std::function<void()>& during) {
    auto answer = std::make_shared<testing::Gate>();
    testing::GateOpener opener{answer};
    const std::size_t completed = sessionsIn(testing::FakeUpload::State::completed);
    server_.scriptMatching("POST", "uploads/[^/]+/complete",
                           {.response = {}, .handled = true, .holdsAnswer = answer});
    std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
    ASSERT_TRUE(row.has_value());
    std::stop_source host;
    std::future<bool> upload = std::async(
        std::launch::async, [&, row = *row] { return uploader_->upload(row, host.get_token()); });
    ASSERT_TRUE(testing::eventually([&] {
      return sessionsIn(testing::FakeUpload::State::completed) > completed ||
             upload.wait_for(0s) == std::future_status::ready;
    }));
    ASSERT_GT(sessionsIn(testing::FakeUpload::State::completed), completed)
        << "the upload ended before its completion; its log:\n"
        << ::testing::PrintToString(logSink_->messages());
    during();
    host.request_stop();
    upload.get();
    answer->open();
    server_.clearScripts();
    claim_.reset();
    startUploader();
    // The host's loop runs with the account's run claim.
    claim_ = uploader_->tryClaimRun();
    ASSERT_TRUE(claim_.has_value());
  }

  // The upload of the row of `inode` runs until the server has completed it and answered;
  // `during` runs then, and the process ends before it records the answer, as a killed one does.
  // A new uploader takes over, as after a restart.
  void killedOnceAnswered(std::uint64_t inode, const std::function<void()>& during) {
    std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
    ASSERT_TRUE(row.has_value());
    uploader_->TEST_setCompletionAnsweredHook([&] {
      during();
      throw CancellationError();
    });
    uploader_->upload(*row, {});
    uploader_->TEST_setCompletionAnsweredHook({});
    claim_.reset();
    uploader_.reset();
    startUploader();
    // The host's loop runs with the account's run claim.
    claim_ = uploader_->tryClaimRun();
    ASSERT_TRUE(claim_.has_value());
  }

  // Every node of the server stored as the change feed brings it, names decrypted.
  void pullChanges() {
    std::vector<DriveNode> nodes = server_.withState([](FakeDriveState& state) {
      std::vector<DriveNode> all;
      for (const auto& [id, node] : state.nodes) all.push_back(node);
      return all;
    });
    database_->writer().write([&](Transaction& tx) {
      for (const DriveNode& node : nodes) database_->applyRemote(tx, keyRing_->withPlainName(node));
    });
  }

  std::unique_ptr<Uploader> uploader_;
  std::optional<Uploader::RunClaim> claim_;  // goes before the uploader
  // The gate that holds the upload `crossUpload` runs in its window.
  std::shared_ptr<testing::Gate> crossedAnswer_;
};

TEST_F(UploadWindowTest, EveryNameHoldsWhatWasSavedLastWhateverTheWindowOfTheUpload) {
  const std::vector<Window> windows = {Window::queued, Window::sessionOpening, Window::partsGoing,
                                       Window::completionOnWire, Window::answeredNotRecorded};
  const std::vector<Action> actions = {Action::renameOverOther,
                                       Action::renameOverOtherThenNew,
                                       Action::renameAway,
                                       Action::otherRenamedOver,
                                       Action::replaceThroughTemporary,
                                       Action::remove,
                                       Action::removeThenOtherRenamed,
                                       Action::removeThenNew};
  int index = 0;
  for (Upload kind : {Upload::newFile, Upload::nextVersion}) {
    for (Window window : windows) {
      for (Action action : actions) {
        SCOPED_TRACE(std::string(kind == Upload::newFile ? "new a.bin" : "next version of a.bin") +
                     ", " + text(action) + ", " + text(window));
        const Folder folder = newFolder("case-" + std::to_string(index++));
        storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
        std::optional<std::uint64_t> existing;
        if (kind == Upload::nextVersion) {
          existing = static_cast<std::uint64_t>(
              *storeNode(addServerFile(folder.id, "a.bin", Bytes(kOld.begin(), kOld.end()))).inode);
        }
        const std::uint64_t inode = save(folder, "a.bin", kSaved, existing);
        crossUpload(inode, window, [&] {
          try {
            act(folder, action);
          } catch (const std::exception& error) {
            ADD_FAILURE() << "the user's step failed: " << error.what();
          }
        });
        uploadUntilQuiet();

        const Files expected = expectedFiles(action);
        expectHeldEverywhere(folder, expected);
      }
    }
  }
}

// The completion of a new a.bin is asked for and the server makes its node, but the answer never
// comes: the process stops (or is killed) while the server holds it. The user lets go of a.bin
// while the answer is on the wire, or after it was lost and before the upload is tried again.
// That node is nobody's file: once the change feed brought it (as it does after a restart), the
// mount and the server hold what the user saved, and nothing of a.bin's session.
TEST_F(UploadWindowTest, ANewFileLetGoOfWhileItsCompletionAnswerIsLostStaysGone) {
  enum class When { answerOnWire, afterAnswerLost };
  int index = 0;
  for (When when : {When::answerOnWire, When::afterAnswerLost}) {
    for (Action action : {Action::remove, Action::renameOverOther, Action::otherRenamedOver,
                          Action::replaceThenRenameAway}) {
      SCOPED_TRACE(std::string(text(action)) + (when == When::answerOnWire
                                                    ? ", while the answer is on the wire"
                                                    : ", after the answer was lost"));
      const Folder folder = newFolder("lost-" + std::to_string(index++));
      storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
      const std::uint64_t inode = save(folder, "a.bin", kSaved);
      std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
      ASSERT_TRUE(row.has_value());

      auto answer = std::make_shared<testing::Gate>();
      testing::GateOpener opener{answer};
      server_.scriptMatching("POST", "uploads/[^/]+/complete",
                             {.response = {}, .handled = true, .holdsAnswer = answer});
      const std::size_t completed = sessionsIn(testing::FakeUpload::State::completed);
      std::stop_source stopping;
      std::future<bool> upload = std::async(
          std::launch::async,
          [this, row = *row, stop = stopping.get_token()] { return uploader_->upload(row, stop); });
      ASSERT_TRUE(testing::eventually(
          [&] { return sessionsIn(testing::FakeUpload::State::completed) > completed; }));
      if (when == When::answerOnWire) act(folder, action);
      // The process ends before the answer arrives.
      stopping.request_stop();
      ASSERT_TRUE(
          testing::eventually([&] { return upload.wait_for(0s) == std::future_status::ready; }));
      upload.get();
      answer->open();
      if (when == When::afterAnswerLost) act(folder, action);

      pull();
      uploadUntilQuiet();
      pull();
      const Files expected = expectedFiles(action);
      expectHeldEverywhere(folder, expected);
    }
  }
}

// A new t.bin, whose session is open, is renamed a.bin (the server learns the name once the file
// is there); then b.bin is renamed over a.bin. The server moves b.bin to the name and its answer
// is held; meanwhile the server completes t.bin's session and the uploader binds that node to
// a.bin's row. The rename, which read a.bin's row before it had a node, then drops the row: the
// node made for the replaced content must not stay on the server.
TEST_F(UploadWindowTest, ACompletionRecordedWhileARenameOverTheFileWaitsLeavesNoNodeBehind) {
  const Folder folder = newFolder("rename-waits");
  const std::string otherId =
      addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())).id;
  storeNode(server_.withState([&](FakeDriveState& state) { return state.nodes.at(otherId); }));
  const std::uint64_t inode = save(folder, "t.bin", kSaved);
  std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row.has_value());

  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = {}, .hangs = true, .handled = true});
  auto moved = std::make_shared<testing::Gate>();
  testing::GateOpener opener{moved};
  server_.script("PATCH", "nodes/" + otherId,
                 {.response = {}, .handled = true, .holdsAnswer = moved});
  std::future<bool> upload =
      std::async(std::launch::async, [this, row = *row] { return uploader_->upload(row, {}); });
  ASSERT_TRUE(testing::eventually([&] {
    std::optional<UploadRecord> now = database_->upload(*row->id);
    return now && now->uploadId &&
           server_.count("POST", "uploads/" + *now->uploadId + "/complete") > 0;
  }));
  rename(folder, "t.bin", "a.bin");
  std::future<void> renameOver =
      std::async(std::launch::async, [&] { this->rename(folder, "b.bin", "a.bin"); });
  ASSERT_TRUE(testing::eventually([&] { return server_.count("PATCH", "nodes/" + otherId) > 0; }));
  server_.releaseHangs();
  upload.get();
  moved->open();
  renameOver.get();

  uploadUntilQuiet();
  pull();
  const Files expected = {{"a.bin", summary(kOther)}};
  expectHeldEverywhere(folder, expected);
}

// A new a.bin is renamed c.bin, or renamed over the synchronised b.bin: the rename reads a.bin's
// row before the upload's completion is recorded, and writes the new name (or moves the content
// onto b.bin) after the uploader bound the row to the node the session made under the name a.bin.
// The server must learn the new name, the content must reach the name it was given, and no later
// answer or pull may bring a.bin back.
TEST_F(UploadWindowTest, ARenameOfANewFileWhoseCompletionIsRecordedMeanwhileReachesTheServer) {
  struct Case {
    const char* what;
    const char* to;
    Action action;
  };
  const std::vector<Case> cases = {
      {"renamed away", "c.bin", Action::renameAway},
      {"renamed over a synchronised file", "b.bin", Action::renameOverOther},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const Folder folder = newFolder("bound-meanwhile-" + std::to_string(index++));
    storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
    const std::uint64_t inode = save(folder, "a.bin", kSaved);
    std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
    ASSERT_TRUE(row.has_value());

    ASSERT_TRUE(renameWhileItsUploadCompletes(folder, *row, "a.bin", test.to))
        << "the rename never reached the point where it writes";
    std::optional<NodeRecord> bound = database_->node(static_cast<std::int64_t>(inode));
    EXPECT_TRUE(bound && bound->id) << "the file's row does not hold the node its upload made";

    uploadUntilQuiet();
    pull();
    expectHeldEverywhere(folder, expectedFiles(test.action));
  }
}

// A new a.bin is renamed c.bin while its upload completes, so the server still has its node under
// the name a.bin until the uploader sends the rename; then the synchronised b.bin is renamed a.bin.
// The server refuses that move for the moment: the rename must not fail (a.bin is free here) nor
// make "a (1).bin", but reach the server once c.bin's rename freed the name.
TEST_F(UploadWindowTest, ARenameIntoANameAnotherFilesUnsentRenameFreesTakesThatName) {
  const Folder folder = newFolder("freed-by-rename");
  storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
  const std::uint64_t inode = save(folder, "a.bin", kSaved);
  std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(renameWhileItsUploadCompletes(folder, *row, "a.bin", "c.bin"));
  ASSERT_EQ(onServer(folder), (Files{{"a.bin", summary(kSaved)}, {"b.bin", summary(kOther)}}))
      << "the server learnt the name c.bin before the uploader sent it";

  EXPECT_NO_THROW(rename(folder, "b.bin", "a.bin"));
  uploadUntilQuiet();
  pull();
  expectHeldEverywhere(folder, {{"a.bin", summary(kOther)}, {"c.bin", summary(kSaved)}});
}

// The host is killed after the server completed the upload of a file and before the answer was
// recorded, while the user had removed the file, replaced it through a temporary name, renamed
// it over another file, or renamed the temporary file of a replace (the file whose upload was
// under way) over the file it replaces. After the restart the node that completion made, which
// holds content at no name any more, is no file of the tree, not even once the change feed
// lists it, and goes to the trash: every name holds what was saved last, on this device and on
// the server, and no temporary name comes back.
TEST_F(UploadWindowTest, TheNodeOfACompletionAKillCutOffNeverBringsBackAFileGoneMeanwhile) {
  struct Case {
    const char* what;
    const char* uploading;  // the file whose upload completes
    std::function<void(const Folder&)> during;
    Files expected;
  };
  const std::vector<Case> cases = {
      {"a new file removed", "a.bin", [&](const Folder& folder) { act(folder, Action::remove); },
       expectedFiles(Action::remove)},
      {"a new file replaced through a temporary name", "a.bin",
       [&](const Folder& folder) { act(folder, Action::replaceThroughTemporary); },
       expectedFiles(Action::replaceThroughTemporary)},
      {"a new file renamed over another one", "a.bin",
       [&](const Folder& folder) { act(folder, Action::renameOverOther); },
       expectedFiles(Action::renameOverOther)},
      {"the temporary file of a replace renamed over the file",
       ".a.bin.tmp",
       [&](const Folder& folder) { rename(folder, ".a.bin.tmp", "b.bin"); },
       {{"b.bin", summary(kSaved)}}},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const Folder folder = newFolder("killed-" + std::to_string(index++));
    storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
    const std::uint64_t inode = save(folder, test.uploading, kSaved);
    const std::size_t completedBefore = sessionsIn(testing::FakeUpload::State::completed);
    killedOnceAnswered(inode, [&] { test.during(folder); });
    EXPECT_EQ(sessionsIn(testing::FakeUpload::State::completed), completedBefore + 1);

    pullChanges();
    EXPECT_EQ(throughCore(folder), test.expected);
    uploadUntilQuiet();
    pullChanges();
    expectHeldEverywhere(folder, test.expected);
    EXPECT_EQ(database_->strayNodes(), std::vector<std::string>{});
  }
}

// Each save writes a temporary file and renames it over the file while the upload of the save
// before is under way: the device replaces only versions it made itself, so the server ends
// with the last save and no conflict copy.
TEST_F(UploadWindowTest, ReplacingItsOwnFileThroughATemporaryNameMakesNoConflictCopy) {
  const Folder folder = newFolder("saves");
  storeNode(addServerFile(folder.id, "f.bin", Bytes(kOld.begin(), kOld.end())));
  const std::vector<Window> windows = {Window::sessionOpening, Window::partsGoing,
                                       Window::completionOnWire, Window::answeredNotRecorded};
  std::string last;
  for (int save = 0; save < 20; ++save) {
    SCOPED_TRACE("save " + std::to_string(save));
    const std::string content = "save " + std::to_string(save) + std::string(1000, 'x');
    this->save(folder, "f.bin.tmp", content);
    rename(folder, "f.bin.tmp", "f.bin");
    const std::string next = "save " + std::to_string(save) + " next" + std::string(900, 'y');
    // The next save comes while this one's upload is in one of its windows.
    crossUpload(inodeNamed(folder, "f.bin"), windows[static_cast<std::size_t>(save) % 4], [&] {
      this->save(folder, "f.bin.tmp", next);
      rename(folder, "f.bin.tmp", "f.bin");
    });
    last = next;
  }
  uploadUntilQuiet();
  EXPECT_EQ(onServer(folder), (Files{{"f.bin", summary(last)}}));
  EXPECT_EQ(throughCore(folder), (Files{{"f.bin", summary(last)}}));
  EXPECT_EQ(database_->allUploads(), std::vector<UploadRecord>{});
}

// A saved file of the drive is replaced by a local temporary file ("~$" names stay on this device)
// renamed over it, and its upload's answer is recorded while the rename has read the file's row
// and not yet queued the replacement. The replacement is the next version of the version this
// device made: the server and the file system end with it alone, with no conflict copy.
TEST_F(UploadWindowTest, ALocalFileRenamedOverAFileWhoseUploadCompletesMeanwhileMakesNoCopy) {
  const Folder folder = newFolder("local-over");
  storeNode(addServerFile(folder.id, "f.bin", Bytes(kOld.begin(), kOld.end())));
  const std::uint64_t inode = save(folder, "f.bin", kSaved, inodeNamed(folder, "f.bin"));
  save(folder, "~$f.bin", kReplacement);
  std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row.has_value());

  auto answer = std::make_shared<testing::Gate>();
  std::atomic<bool> answered = false;
  uploader_->TEST_setCompletionAnsweredHook([&] {
    answered = true;
    answer->wait();
  });
  std::future<bool> upload =
      std::async(std::launch::async, [this, row = *row] { return uploader_->upload(row, {}); });
  testing::GateOpener opener{answer};  // before the upload is waited on, should a step fail
  ASSERT_TRUE(testing::eventually([&] { return answered.load(); }));
  bool recorded = false;
  // The uploader of this fixture never calls the core, so it may run under the rename's lock.
  core().TEST_setUnsentRenameHook([&] {
    if (recorded) return;
    answer->open();
    recorded = upload.get();
  });
  rename(folder, "~$f.bin", "f.bin");
  core().TEST_setUnsentRenameHook({});
  uploader_->TEST_setCompletionAnsweredHook({});
  ASSERT_TRUE(recorded) << "the upload's answer was not recorded during the rename";

  uploadUntilQuiet();
  pull();
  expectHeldEverywhere(folder, {{"f.bin", summary(kReplacement)}});
}

// A new file saved under a temporary name is renamed over a file of the drive, and its upload's
// answer is recorded while the rename has read its row, which is then a file of the drive itself:
// the file it replaces ends with the content saved last, and the temporary name is nowhere.
TEST_F(UploadWindowTest, ATemporaryFileWhoseUploadCompletesDuringItsRenameOverAFileReplacesIt) {
  const Folder folder = newFolder("temporary-bound");
  storeNode(addServerFile(folder.id, "f.bin", Bytes(kOld.begin(), kOld.end())));
  const std::uint64_t inode = save(folder, "f.bin.tmp", kReplacement);
  std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row.has_value());

  ASSERT_TRUE(renameWhileItsUploadCompletes(folder, *row, "f.bin.tmp", "f.bin"))
      << "the upload did not complete during the rename";

  uploadUntilQuiet();
  pull();
  expectHeldEverywhere(folder, {{"f.bin", summary(kReplacement)}});
}

// A file of the drive is saved again, and while that save's completion is on the wire, a new file
// saved under a temporary name is renamed over it as the temporary file's own upload starts: once
// it has read its row (the rename moves that row onto the file and deletes the temporary file's
// node row before the upload reads it), once it has settled what it depends on, and once it has
// marked its row: the replacement becomes the version after the one that completion made, not a
// conflict copy beside the file, nor a failed upload whose folder was taken for gone.
TEST_F(UploadWindowTest, ATemporaryFileRenamedOverAFileAsItsUploadStartsWaitsForTheFilesAnswer) {
  using Stage = Uploader::TEST_AttemptStage;
  const std::map<Stage, std::string> stages = {{Stage::rowRead, "renamed-once-row-read"},
                                               {Stage::settled, "renamed-once-settled"},
                                               {Stage::marked, "renamed-once-marked"}};
  for (const auto& entry : stages) {
    // A lambda may not capture a structured binding (clang refuses it), so the stage is a plain
    // variable.
    const Stage stage = entry.first;
    const std::string& name = entry.second;
    SCOPED_TRACE(name);
    const Folder folder = newFolder(name);
    storeNode(addServerFile(folder.id, "f.bin", Bytes(kOld.begin(), kOld.end())));
    const std::uint64_t file = save(folder, "f.bin", kSaved, inodeNamed(folder, "f.bin"));
    const std::uint64_t temporary = save(folder, "f.bin.tmp", kReplacement);
    std::optional<UploadRecord> replacement =
        database_->uploadForNode(static_cast<std::int64_t>(temporary));
    ASSERT_TRUE(replacement.has_value());

    crossUpload(file, Window::completionOnWire, [&] {
      bool renamed = false;
      // The upload runs on this thread, outside every call of the core.
      uploader_->TEST_setAttemptStageHook([&](Stage reached) {
        if (renamed || reached != stage) return;
        renamed = true;
        rename(folder, "f.bin.tmp", "f.bin");
      });
      uploader_->upload(*replacement, {});
      uploader_->TEST_setAttemptStageHook({});
      ASSERT_TRUE(renamed) << "the temporary file's upload never reached the stage";
    });

    uploadUntilQuiet();
    pull();
    expectHeldEverywhere(folder, {{"f.bin", summary(kReplacement)}});
  }
}

// Every part of a new a.bin is sent and its completion about to be asked for when the user removes
// a.bin and saves a new one under its name. The new file's upload finds the removed one's session
// let go and not completed, and aborts it; the removed file's upload must not complete it
// meanwhile: its node would hold a.bin unknown to anybody once the host is killed before its
// answer is recorded, and the new file's session would make "a (1).bin".
TEST_F(UploadWindowTest, ASessionLetGoOfJustBeforeItsCompletionIsNeverCompletedBesideItsAbort) {
  using Stage = Uploader::TEST_AttemptStage;
  const Folder folder = newFolder("let-go-before-completion");
  storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
  const std::uint64_t inode = save(folder, "a.bin", kSaved);
  std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row.has_value());
  // The host's loop runs with the account's run claim: its uploads settle the sessions rows let go.
  claim_ = uploader_->tryClaimRun();
  ASSERT_TRUE(claim_.has_value());

  std::future<bool> newFile;
  bool crossed = false;
  uploader_->TEST_setAttemptStageHook([&](Stage reached) {
    if (crossed || reached != Stage::partsSent) return;
    crossed = true;
    const std::string removedSession = database_->uploadForNode(static_cast<std::int64_t>(inode))
                                           .value_or(UploadRecord{})
                                           .uploadId.value_or("?");
    act(folder, Action::removeThenNew);
    // The new file's upload aborts the session it found let go, and is held at the server there.
    server_.script("DELETE", "uploads/" + removedSession,
                   {.response = {}, .hangs = true, .handled = true});
    std::optional<UploadRecord> saved =
        database_->uploadForNode(static_cast<std::int64_t>(inodeNamed(folder, "a.bin")));
    ASSERT_TRUE(saved.has_value());
    newFile = std::async(std::launch::async,
                         [this, saved = *saved] { return uploader_->upload(saved, {}); });
    if (!testing::eventually(
            [&] { return server_.count("DELETE", "uploads/" + removedSession) > 0; })) {
      ADD_FAILURE() << "the new file's upload never aborted the removed file's session";
      server_.releaseHangs();
    }
  });
  // Should the removed file's completion be asked for, the host is killed before its answer is
  // recorded.
  std::atomic<bool> killed = false;
  uploader_->TEST_setCompletionAnsweredHook([&] {
    if (!killed.exchange(true)) throw CancellationError();
  });
  uploader_->upload(*row, {});
  uploader_->TEST_setAttemptStageHook({});
  ASSERT_TRUE(crossed) << "the upload never sent all its parts";
  server_.releaseHangs();
  ASSERT_TRUE(newFile.valid());
  newFile.get();
  uploader_->TEST_setCompletionAnsweredHook({});
  server_.clearScripts();
  if (killed) {
    claim_.reset();
    uploader_.reset();
    startUploader();
    claim_ = uploader_->tryClaimRun();
    ASSERT_TRUE(claim_.has_value());
  }
  uploadUntilQuiet();
  pull();

  expectHeldEverywhere(folder, expectedFiles(Action::removeThenNew));
}

// The server completed the upload of a.bin, but the host stopped before the answer came, after
// the user had replaced a.bin, renamed it over b.bin, renamed b.bin over it, or removed it (and
// renamed b.bin to its name): the
// node the completion made is no file any more. Started again, the host finds it and trashes it
// (or takes it as the version it made itself) before it sends what the user saved since, so
// that it never comes back, takes the name of the file saved after it ("a (1).bin") or makes a
// conflict copy.
TEST_F(UploadWindowTest, ACompletionNobodyRecordedLeavesNoFileBehindAfterARestart) {
  const std::vector<Action> actions = {Action::renameOverOther,         Action::otherRenamedOver,
                                       Action::replaceThroughTemporary, Action::remove,
                                       Action::removeThenOtherRenamed,  Action::removeThenNew};
  int index = 0;
  for (Upload kind : {Upload::newFile, Upload::nextVersion}) {
    for (Action action : actions) {
      SCOPED_TRACE(std::string(kind == Upload::newFile ? "new a.bin" : "next version of a.bin") +
                   ", " + text(action));
      const Folder folder = newFolder("stopped-" + std::to_string(index++));
      storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
      std::optional<std::uint64_t> existing;
      if (kind == Upload::nextVersion) {
        existing = static_cast<std::uint64_t>(
            *storeNode(addServerFile(folder.id, "a.bin", Bytes(kOld.begin(), kOld.end()))).inode);
      }
      const std::uint64_t inode = save(folder, "a.bin", kSaved, existing);
      stopWithCompletionOnWire(inode, [&] {
        try {
          act(folder, action);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "the user's step failed: " << error.what();
        }
      });
      uploadUntilQuiet();
      // A pass after the uploads are done: what they recorded is never taken for a lost answer.
      uploader_->processDueUploads({});

      const Files expected = expectedFiles(action);
      expectHeldEverywhere(folder, expected);
    }
  }
}

// The completion of a new a.bin is on the wire (the server made its node) when the user replaces
// a.bin through a temporary name, and the replacement's upload starts on another lane before the
// answer arrives. It waits for that answer: opened at once, its session found a.bin taken by the
// node the answer then sent to the trash, and the replacement stayed as "a (1).bin".
TEST_F(UploadWindowTest, AReplacementStartedWhileTheReplacedFileCompletesTakesItsName) {
  const Folder folder = newFolder("replaced-while-completing");
  storeNode(addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end())));
  const std::uint64_t inode = save(folder, "a.bin", kSaved);
  auto answer = std::make_shared<testing::Gate>();
  testing::GateOpener opener{answer};
  const std::size_t completed = sessionsIn(testing::FakeUpload::State::completed);
  server_.scriptMatching("POST", "uploads/[^/]+/complete",
                         {.response = {}, .handled = true, .holdsAnswer = answer});
  std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row.has_value());
  std::future<bool> first =
      std::async(std::launch::async, [this, row = *row] { return uploader_->upload(row, {}); });
  ASSERT_TRUE(testing::eventually([&] {
    return sessionsIn(testing::FakeUpload::State::completed) > completed ||
           first.wait_for(0s) == std::future_status::ready;
  }));
  ASSERT_GT(sessionsIn(testing::FakeUpload::State::completed), completed)
      << "the upload ended before its completion; its log:\n"
      << ::testing::PrintToString(logSink_->messages());

  act(folder, Action::replaceThroughTemporary);
  std::optional<UploadRecord> replacement =
      database_->uploadForNode(static_cast<std::int64_t>(inodeNamed(folder, "a.bin")));
  ASSERT_TRUE(replacement.has_value());
  std::future<bool> second = std::async(
      std::launch::async, [this, row = *replacement] { return uploader_->upload(row, {}); });
  // The answer is let go once the replacement waits for it, or has made its node without it.
  auto waits = [&] {
    for (const std::string& message : logSink_->messages()) {
      if (message.find("waits for the answer of a completion") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] {
    return waits() || sessionsIn(testing::FakeUpload::State::completed) > completed + 1 ||
           second.wait_for(0s) == std::future_status::ready;
  }));
  answer->open();
  first.get();
  second.get();
  server_.clearScripts();
  uploadUntilQuiet();

  const Files expected = expectedFiles(Action::replaceThroughTemporary);
  expectHeldEverywhere(folder, expected);
}

// A read, a write or a size change that read the file's rows while its upload's completion was
// on the wire, the completion recorded and its staging file removed before the change could
// open or take that file: the change answers as if it came after the upload, and goes on the
// content the upload sent.
TEST_F(UploadWindowTest, AChangeThatReadTheRowsBeforeTheUploadCompletedGoesOnWhatItSent) {
  struct Case {
    std::string what;
    std::function<void(DriveFileSystemCore&, std::uint64_t)> change;
    std::string expected;  // a.bin once the queue is quiet
  };
  std::string written = kSaved;
  written.replace(100, 3, "XYZ");
  const std::vector<Case> cases = {
      {"a write",
       [](DriveFileSystemCore& core, std::uint64_t inode) {
         EXPECT_EQ(core.write(inode, 100, testing::bytesOf("XYZ")), 3);
       },
       written},
      {"a truncate",
       [](DriveFileSystemCore& core, std::uint64_t inode) {
         core.setAttributes(inode, AttributeChanges{.size = 1000, .modifyTime = std::nullopt});
       },
       kSaved.substr(0, 1000)},
      {"a read",
       [](DriveFileSystemCore& core, std::uint64_t inode) {
         const Bytes content = core.read(inode, 0, static_cast<std::int64_t>(kSaved.size()));
         EXPECT_EQ(summary(std::string(content.begin(), content.end())), summary(kSaved));
       },
       kSaved},
  };
  int index = 0;
  for (Upload kind : {Upload::newFile, Upload::nextVersion}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(kind == Upload::newFile ? "new a.bin, " : "next version, ") +
                   test.what);
      const Folder folder = newFolder("change-" + std::to_string(index++));
      std::optional<std::uint64_t> existing;
      if (kind == Upload::nextVersion) {
        existing = static_cast<std::uint64_t>(
            *storeNode(addServerFile(folder.id, "a.bin", Bytes(kOld.begin(), kOld.end()))).inode);
      }
      const std::uint64_t inode = save(folder, "a.bin", kSaved, existing);
      const std::string stagingName = database_->uploadForNode(static_cast<std::int64_t>(inode))
                                          .value_or(UploadRecord{})
                                          .stagingName;
      crossUpload(inode, Window::completionOnWire, [&] {
        // The completion is answered and recorded, its staging file removed, once the change
        // has read the rows and before it goes on.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        core().TEST_setStagedCopyHook([&, answered] {
          if (answered->exchange(true)) return;
          crossedAnswer_->open();
          EXPECT_TRUE(testing::eventually([&] {
            return !database_->uploadForNode(static_cast<std::int64_t>(inode)) &&
                   !std::filesystem::exists(stagingDirectory_ / stagingName);
          }));
        });
        try {
          core().open(inode, OpenModes::write);
          test.change(core(), inode);
          core().close(inode, {});
        } catch (const std::exception& error) {
          ADD_FAILURE() << "the change failed: " << error.what();
        }
        core().TEST_setStagedCopyHook({});
        EXPECT_TRUE(answered->load());
      });
      uploadUntilQuiet();

      const Files expected{{"a.bin", summary(test.expected)}};
      expectHeldEverywhere(folder, expected);
    }
  }
}

// A file renamed over a new one whose upload's completion is recorded while the rename's move
// is on its way to the server: the node the upload made goes to the trash and the moved file
// takes the name, on the server as here, whether that node holds the name when the move comes
// or holds the new file's first name (renamed since its session was opened).
TEST_F(UploadWindowTest, ARenameOverAFileWhoseUploadCompletedDuringTheMoveTakesItsName) {
  struct Case {
    std::string what;
    std::optional<std::string> renamedFirst;  // the new file's name after its first, "a.bin"
  };
  const std::vector<Case> cases = {
      {"the node holds the name", std::nullopt},
      {"the node holds the file's first name", "c.bin"},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const Folder folder = newFolder("moved-" + std::to_string(index++));
    const DriveNode other = addServerFile(folder.id, "b.bin", Bytes(kOther.begin(), kOther.end()));
    storeNode(other);
    const std::uint64_t inode = save(folder, "a.bin", kSaved);
    const std::string name = test.renamedFirst.value_or("a.bin");
    crossUpload(inode, Window::completionOnWire, [&] {
      if (test.renamedFirst) rename(folder, "a.bin", name);
      // The move waits at the server until the completion is recorded (the row holds its node).
      server_.script("PATCH", "nodes/" + other.id,
                     {.response = {}, .hangs = true, .handled = true});
      std::future<void> renamed =
          std::async(std::launch::async, [&] { rename(folder, "b.bin", name); });
      EXPECT_TRUE(
          testing::eventually([&] { return server_.count("PATCH", "nodes/" + other.id) > 0; }));
      crossedAnswer_->open();
      EXPECT_TRUE(testing::eventually([&] {
        std::optional<NodeRecord> row = database_->node(static_cast<std::int64_t>(inode));
        return row && row->id;
      }));
      server_.releaseHangs();
      try {
        renamed.get();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the rename failed: " << error.what();
      }
    });
    uploadUntilQuiet();

    const Files expected{{name, summary(kOther)}};
    expectHeldEverywhere(folder, expected);
  }
}

// A new a.bin is moved into another folder while its upload's completion is on the wire (the
// session makes its node in the first folder, under its first name), then removed or replaced
// there, and the host stops before the answer comes. Started again, the host looks for the node in
// the folder the session made it in, and trashes it: looked for in the folder the file was moved
// to, it was not found, and came back in the first folder.
TEST_F(UploadWindowTest, ANewFileMovedAwayAndLetGoOfWhileItCompletesLeavesNoNodeWhereItWas) {
  struct Case {
    std::string what;
    std::function<void(const Folder&)> letGo;  // in the folder a.bin was moved to
    Files expected;                            // that folder, once the queue is quiet
  };
  const std::vector<Case> cases = {
      {"removed",
       [&](const Folder& to) { core().remove(inodeNamed(to, "a.bin"), "a.bin", to.inode); },
       {}},
      {"replaced through a temporary name",
       [&](const Folder& to) {
         save(to, "a.bin.tmp", kReplacement);
         rename(to, "a.bin.tmp", "a.bin");
       },
       {{"a.bin", summary(kReplacement)}}},
  };
  int index = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const Folder from = newFolder("moved-from-" + std::to_string(index));
    const Folder to = newFolder("moved-to-" + std::to_string(index++));
    const std::uint64_t inode = save(from, "a.bin", kSaved);
    stopWithCompletionOnWire(inode, [&] {
      try {
        core().rename(inode, from.inode, "a.bin", "a.bin", to.inode, std::nullopt);
        each.letGo(to);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the user's step failed: " << error.what();
      }
    });
    uploadUntilQuiet();
    // What the change feed brings after the restart.
    pullChanges();

    EXPECT_EQ(throughCore(from), Files{});
    EXPECT_EQ(onServer(from), Files{});
    EXPECT_EQ(throughCore(to), each.expected);
    EXPECT_EQ(onServer(to), each.expected);
    EXPECT_EQ(database_->allUploads(), std::vector<UploadRecord>{});
  }
}

}  // namespace
}  // namespace varnel
