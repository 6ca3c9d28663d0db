// The completion of an upload against the fake drive server: an answer that was lost after the
// server completed the session (the connection dropped) is found on the server by the next
// attempt, which sends nothing again; a session the server lost without completing it is sent
// again; and a hostile answer that names a node other than the session's is refused, so that the
// local rows keep every file once and the file the answer named stays.

#include <gtest/gtest.h>

#include <map>

#include "tests/support/fake_drive_server/fake_drive_routes.h"
#include "tests/upload/uploader_execution_fixture.h"

namespace varnel {
namespace {

using testing::FakeDriveState;
using testing::FakeResponse;
using testing::FakeUpload;

constexpr std::string_view kCompletion = "uploads/[^/]+/complete";

class UploaderCompletionTest : public testing::UploaderExecutionFixture {
 protected:
  // The live files of the server's root, by id.
  std::map<std::string, DriveNode> serverFiles() {
    return server_.withState([](FakeDriveState& state) {
      std::map<std::string, DriveNode> files;
      for (const auto& [id, node] : state.nodes) {
        if (node.type == DriveNodeType::file && !node.parentId && !node.isRemoved()) {
          files.emplace(id, node);
        }
      }
      return files;
    });
  }

  // Every session the server opened, by upload id.
  std::map<std::string, FakeUpload> sessions() {
    return server_.withState([](FakeDriveState& state) { return state.uploads.sessions; });
  }

  // The sessions opened since the server had `before`.
  std::vector<FakeUpload> sessionsSince(const std::map<std::string, FakeUpload>& before) {
    std::vector<FakeUpload> opened;
    for (const auto& [id, upload] : sessions()) {
      if (!before.contains(id)) opened.push_back(upload);
    }
    return opened;
  }

  // The server's files of the root stored as the change feed stores them.
  void applyServerFiles() {
    for (const auto& [id, node] : serverFiles()) database_->applyRemote(node);
  }

  // How many rows the root lists under each name.
  std::map<std::string, int> listedNames() {
    std::map<std::string, int> names;
    for (const NodeRecord& child : database_->children(2)) ++names[child.name];
    return names;
  }

  // Runs attempts of row `id` with fresh uploaders (as a restarted host would) until the row is
  // gone; at most `attempts` of them.
  void uploadUntilDone(std::int64_t id, int attempts = 4) {
    for (int attempt = 0; attempt < attempts && database_->upload(id); ++attempt) {
      std::unique_ptr<Uploader> uploader = makeExecutingUploader();
      uploadAdvancing(*uploader, rowNow(id));
    }
  }

  // The completion is handled by the server, its answer cut off half way: the upload is done on
  // the server and the client never learns it.
  void dropNextCompletionAnswer() {
    server_.scriptMatching("POST", std::string(kCompletion),
                           {.response = {}, .dropsConnection = true, .handled = true});
  }
};

// The completion's answer is lost after the server completed the session. The next attempt finds
// the session gone (404 "Upload not found") and the node it became on the server: the file is
// recorded as that node, and nothing is created or sent again.
TEST_F(UploaderCompletionTest, ALostCompletionAnswerIsFoundOnTheServerAndNothingIsSentAgain) {
  setEncryption(true);
  struct Case {
    const char* name;
    bool knownFile;         // a change to a file the server has, else a new file
    bool changedMeanwhile;  // the file changed on the server first: the upload is a conflict copy
  } cases[] = {
      {"a new file", false, false},
      {"a change to a known file", true, false},
      {"a change that became a conflict copy", true, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "lost-" + std::to_string(++number) + ".bin";
    const std::string content = patternText(3 * MiB + 7 * number, number);
    NodeRecord node = c.knownFile ? knownFile(name) : newLocalFile(name);
    UploadRecord row = pendingRow(node, "w-" + name, content);
    if (c.changedMeanwhile) {
      server_.withState(
          [&](FakeDriveState& state) { state.nodes.at(*node.id).versionId = "v2-elsewhere"; });
    }
    const std::map<std::string, DriveNode> before = serverFiles();
    const std::map<std::string, FakeUpload> sessionsBefore = sessions();
    dropNextCompletionAnswer();

    // The first attempt completes the session on the server and keeps it in the row.
    makeExecutingUploader()->upload(rowNow(*row.id), {});
    std::vector<FakeUpload> opened = sessionsSince(sessionsBefore);
    ASSERT_EQ(opened.size(), 1u);
    const FakeUpload session = opened[0];
    ASSERT_EQ(session.state, FakeUpload::State::completed);
    ASSERT_TRUE(session.nodeIdCompleted);

    uploadUntilDone(*row.id);

    EXPECT_FALSE(database_->upload(*row.id));
    EXPECT_EQ(sessionsSince(sessionsBefore).size(), 1u);  // no session was opened again
    std::map<std::string, DriveNode> after = serverFiles();
    EXPECT_EQ(after.size(), before.size() + (c.knownFile && !c.changedMeanwhile ? 0 : 1));
    EXPECT_EQ(after.at(*session.nodeIdCompleted).versionId, session.versionId);
    EXPECT_EQ(storedPlaintext(session), bytesOf(content));
    std::optional<NodeRecord> stored = database_->nodeById(*session.nodeIdCompleted);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->versionId, session.versionId);
    // The upload's file keeps its row: bound to the new node, or left as it was beside its copy.
    EXPECT_EQ(stored->inode == node.inode, !c.changedMeanwhile);
    if (c.changedMeanwhile) {
      EXPECT_EQ(database_->node(*node.inode)->id, node.id);
    }
    EXPECT_FALSE(std::filesystem::exists(staging("w-" + name)));
  }
}

// A session that the server lost without completing it (here aborted) is no completed upload,
// though a file of the same name and size is there: the file is sent again, once.
TEST_F(UploaderCompletionTest, ASessionLostWithoutCompletingIsSentAgain) {
  setEncryption(true);
  const std::string content = patternText(2000, 3);
  NodeRecord node = newLocalFile("twin.bin");
  UploadRecord row = pendingRow(node, "w-twin", content);
  // A file of that name and size made elsewhere, and the session lost before its completion.
  server_.scriptMatching("POST", std::string(kCompletion),
                         {.response = FakeResponse::error(503, "Service Unavailable")});
  makeExecutingUploader()->upload(rowNow(*row.id), {});
  const std::map<std::string, FakeUpload> opened = sessions();
  ASSERT_EQ(opened.size(), 1u);
  const FakeUpload lost = opened.begin()->second;
  server_.withState([&](FakeDriveState& state) {
    state.uploads.sessions.at(lost.uploadId).state = FakeUpload::State::aborted;
    state
        .addNode(DriveNodeType::file, std::nullopt, "twin.bin",
                 static_cast<std::int64_t>(content.size()))
        .versionId = "v-elsewhere";
  });

  uploadUntilDone(*row.id);

  EXPECT_FALSE(database_->upload(*row.id));
  std::vector<FakeUpload> again = sessionsSince(opened);
  ASSERT_EQ(again.size(), 1u);
  const FakeUpload session = again[0];
  EXPECT_EQ(session.state, FakeUpload::State::completed);
  EXPECT_EQ(database_->node(*node.inode)->id, session.nodeIdCompleted);
  EXPECT_EQ(storedPlaintext(session), bytesOf(content));
  EXPECT_EQ(serverFiles().size(), 2u);  // the twin and the file
}

// A hostile server answers the completion of a new file with another node's id: one it made up,
// or one of a file that exists. The answer is refused: the file is the node the server made for
// the session (found on the server when it completed the session, else sent again), the named
// file keeps its row, and once the change feed has brought the server's files every file is
// listed once.
TEST_F(UploaderCompletionTest, ACompletionNamingAnotherNodeLeavesEveryFileListedOnce) {
  NodeRecord existing = knownFile("existing.txt");
  struct Case {
    const char* name;
    std::string namedId;   // the id the answer gives the new file
    bool serverCompleted;  // the server completed the session before it answered so
  } cases[] = {
      {"a made-up id, the session completed", "0123456789abcdef01234567", true},
      {"a made-up id, the session left open", "0123456789abcdef01234568", false},
      {"an existing file's id, the session completed", *existing.id, true},
      {"an existing file's id, the session left open", *existing.id, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "new-" + std::to_string(++number) + ".txt";
    const std::string content = patternText(1000 + number, number);
    NodeRecord node = newLocalFile(name);
    UploadRecord row = pendingRow(node, "w-" + name, content);
    const std::string namedId = c.namedId;
    testing::ScriptedAnswer hostile{.response = {}, .handled = c.serverCompleted};
    hostile.rewrite = [namedId](FakeResponse& answer) {
      nlohmann::json body = nlohmann::json::parse(answer.body);
      body["node"]["id"] = namedId;
      answer.body = body.dump();
    };
    if (!c.serverCompleted) {
      // The whole answer made up: the session's own node as the server would make it, renamed.
      DriveNode made{};
      made.id = namedId;
      made.type = DriveNodeType::file;
      made.name = name;
      made.size = static_cast<std::int64_t>(content.size());
      made.versionId = "v-made-up";
      hostile.response = testing::modelResponse(CompleteUploadResponse{made, false});
      hostile.rewrite = nullptr;
    }
    server_.scriptMatching("POST", std::string(kCompletion), std::move(hostile));

    uploadUntilDone(*row.id);
    applyServerFiles();

    EXPECT_FALSE(database_->upload(*row.id));
    std::optional<NodeRecord> bound = database_->node(*node.inode);
    ASSERT_TRUE(bound);
    ASSERT_TRUE(bound->id);
    ASSERT_NE(*bound->id, namedId);
    EXPECT_EQ(serverFiles().at(*bound->id).name, name);
    std::optional<NodeRecord> kept = database_->node(*existing.inode);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, existing.id);
    std::map<std::string, int> listed = listedNames();
    for (const auto& [listedName, count] : listed) EXPECT_EQ(count, 1) << listedName;
    EXPECT_EQ(listed.count("existing.txt"), 1u);
    EXPECT_EQ(listed.count(name), 1u);
    EXPECT_EQ(listed.size(), serverFiles().size());
  }
}

}  // namespace
}  // namespace varnel
