// tests/filesystem/namespace_fixture.h
//
// The core fixture with what the tests of creation, removal and renaming share: items made on the
// server and in the database at once, the upload rows of an inode, names written plain or
// encrypted, and core calls run on a thread while the test moves the manual clock.

#ifndef TESTS_FILESYSTEM_NAMESPACE_FIXTURE_H_
#define TESTS_FILESYSTEM_NAMESPACE_FIXTURE_H_

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/keys/key_ring.h"
#include "tests/filesystem/core_fixture.h"

namespace varnel::testing {

class NamespaceFixture : public CoreFixture {
 protected:
  using Core = DriveFileSystemCore;
  using Kind = ItemAttributes::Kind;

  // The staging folder exists, as activation leaves it; names travel plain until a test asks for
  // encryption.
  NamespaceFixture() {
    std::filesystem::create_directories(stagingDirectory_);
    encryptNames(false);
  }

  // An item on the server (no parent: the root) that the database knows too; its row.
  NodeRecord serverItem(DriveNodeType type, const std::string& name,
                        const std::optional<NodeRecord>& parent = std::nullopt) {
    std::optional<std::string> parentId;
    if (parent && !parent->isRoot()) parentId = parent->id;
    return storeNode(addServerNode(type, parentId, name, 0));
  }
  NodeRecord serverFolder(const std::string& name,
                          const std::optional<NodeRecord>& parent = std::nullopt) {
    return serverItem(DriveNodeType::folder, name, parent);
  }
  NodeRecord serverFile(const std::string& name,
                        const std::optional<NodeRecord>& parent = std::nullopt) {
    return serverItem(DriveNodeType::file, name, parent);
  }

  static std::uint64_t inode(const NodeRecord& row) {
    return static_cast<std::uint64_t>(row.inode.value_or(0));
  }

  std::optional<NodeRecord> row(std::uint64_t inode) {
    return database_->node(static_cast<std::int64_t>(inode));
  }

  // The server's copy of node `id`.
  DriveNode onServer(const std::string& id) {
    return server_.withState([&](FakeDriveState& state) { return state.nodes.at(id); });
  }

  std::vector<UploadRecord> uploadsOf(std::uint64_t inode) {
    std::vector<UploadRecord> rows;
    for (UploadRecord& upload : database_->allUploads()) {
      if (upload.nodeInode == static_cast<std::int64_t>(inode)) rows.push_back(std::move(upload));
    }
    return rows;
  }

  // What the server received, as "METHOD path body" lines.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const RecordedRequest& request : server_.requests()) {
      lines.push_back(request.method + " " + request.path +
                      (request.body.empty() ? "" : " " + request.body));
    }
    return lines;
  }

  // Whether the key ring writes names encrypted (its keys stay usable either way).
  void encryptNames(bool encrypts) {
    std::optional<StoredAccountKeys> keys = keyStore_.loadAccountKeys();
    ASSERT_TRUE(keys);
    keys->encryptsWrites = encrypts;
    keyStore_.saveAccountKeys(*keys);
    keyRing_->reset();
  }

  // Waits until the server has received `count` requests of `method` `path`, at most 10 s of
  // real time; returns whether it has.
  bool waitForRequests(const std::string& method, const std::string& path, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.count(method, path) < count) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Runs `call` on another thread, so that the test can move the clock while it waits.
  template <typename Call>
  auto inBackground(Call call) {
    return std::async(std::launch::async, std::move(call));
  }

  // While `running` has not finished, moves the clock by `step` whenever the call pauses between
  // attempts (then two threads sleep on the clock: the caller on its deadline and the pause).
  // Returns the clock's time, from the start, at which each request of `method` `path` came in.
  template <typename Result>
  std::vector<std::chrono::milliseconds> requestTimes(std::future<Result>& running,
                                                      const std::string& method,
                                                      const std::string& path,
                                                      std::chrono::milliseconds step) {
    const Instant start = clock_->monotonicNow();
    std::vector<std::chrono::milliseconds> times;
    auto note = [&] {
      while (times.size() < server_.count(method, path)) {
        times.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonicNow() - start));
      }
    };
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!clock_->waitForSleepers(2, std::chrono::milliseconds(20))) continue;
      note();
      clock_->advance(step);
    }
    note();
    return times;
  }
};

}  // namespace varnel::testing

#endif  // TESTS_FILESYSTEM_NAMESPACE_FIXTURE_H_
