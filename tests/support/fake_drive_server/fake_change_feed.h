// tests/support/fake_drive_server/fake_change_feed.h
//
// The change log behind the fake server's change feed "sync/changes": every change of a node, in
// order, as the node stood after it. A removed node stays in the log as a tombstone (the node
// trashed, or with `deleted` set), so that a client that was away learns of it. Each change has a
// position (1, 2, ...); a client's cursor is the position of the last change it has seen.
//
// The routes that create, change, move, trash, restore or delete nodes record their changes here
// (FakeDriveState::putNode and friends); tests record further ones the same way. A test can also
// move the feed on without a visible change (`skip`, as changes of other accounts or changes the
// server compacted away do), and script whole pages for a given request cursor (a `hasMore` that
// lies, a cursor that does not move). Slow and failing pages are the server's scripted answers
// with a query (ScriptedAnswer::query, such as {"cursor", "2000"}).
//
// Not synchronised itself: it lives in the server's state, which the server guards.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_CHANGE_FEED_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_CHANGE_FEED_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Varnel/models/drive_node.h"
#include "Varnel/models/sync_changes_response.h"

namespace varnel::testing {

class FakeChangeFeed final {
 public:
  // The most items one page carries, whatever the request's limit.
  static constexpr std::int64_t largestPage = 1000;

  // Appends `node` as it now stands.
  void record(const DriveNode& node);

  // Moves the feed's cursor on by `count` positions that carry no change.
  void skip(std::int64_t count);

  // The position of the last change: the cursor of a client that has seen everything.
  std::int64_t cursor() const { return end_; }

  // Every recorded change, oldest first, with its position.
  struct Change {
    std::int64_t position;
    DriveNode node;
  };
  const std::vector<Change>& changes() const { return changes_; }

  // The nodes recorded at positions up to `cursor`, in order: what a client at that cursor has
  // applied.
  std::vector<DriveNode> changesUpTo(std::int64_t cursor) const;

  // Answers the next request at `atCursor` with `page` instead of the log's own page (once).
  void scriptPage(std::int64_t atCursor, SyncChangesResponse page);

  // The JSON body of the answer to a request at `cursor` for at most `limit` items (below 1
  // counts as 1, above `largestPage` as `largestPage`): a scripted page when there is one for
  // that cursor; otherwise the changes after that position, `cursor` the position of the last of
  // them (the feed's cursor once nothing follows), and `hasMore` whether changes follow. A cursor
  // at or past the end answers no item and the feed's cursor.
  std::string pageBody(std::int64_t cursor, std::int64_t limit);

 private:
  struct ScriptedPage {
    std::int64_t atCursor;
    std::string body;
  };

  std::vector<Change> changes_;
  std::vector<std::string> encoded_;  // the JSON of each change, written once when recorded
  std::int64_t end_ = 0;
  std::deque<ScriptedPage> scripted_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_CHANGE_FEED_H_
