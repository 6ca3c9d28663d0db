/*
 * Keeps an ordered log of node changes and serves it page by page as JSON text. Recording appends
 * to changes_ and encoded_ together, so one index names a change in both and paging joins stored
 * JSON without encoding it again. Positions rise strictly but may have gaps, so a page is found by
 * binary search on position, not by using the cursor as an index.
 */
#include "tests/support/fake_drive_server/fake_change_feed.h"

#include <algorithm>

#include "Varnel/models/api_coding.h"

namespace varnel::testing {
namespace {

std::string pageText(std::string_view items, std::int64_t cursor, bool hasMore) {
  std::string body = "{\"items\":[";
  body += items;
  body += "],\"cursor\":" + std::to_string(cursor) + ",\"hasMore\":" + (hasMore ? "true" : "false");
  body += "}";
  return body;
}

}  // namespace

void FakeChangeFeed::record(const DriveNode& node) {
  changes_.push_back(Change{++end_, node});
  encoded_.push_back(APICoding::encode(node));
}

// A negative count moves nothing: if end_ fell, later positions would break the ascending order
// that the searches rely on.
void FakeChangeFeed::skip(std::int64_t count) { end_ += std::max<std::int64_t>(count, 0); }

std::vector<DriveNode> FakeChangeFeed::changesUpTo(std::int64_t cursor) const {
  std::vector<DriveNode> nodes;
  for (const Change& change : changes_) {
    if (change.position > cursor) break;
    nodes.push_back(change.node);
  }
  return nodes;
}

void FakeChangeFeed::scriptPage(std::int64_t atCursor, SyncChangesResponse page) {
  scripted_.push_back(ScriptedPage{atCursor, APICoding::encode(page)});
}

std::string FakeChangeFeed::pageBody(std::int64_t cursor, std::int64_t limit) {
  auto scripted = std::find_if(scripted_.begin(), scripted_.end(),
                               [&](const ScriptedPage& page) { return page.atCursor == cursor; });
  if (scripted != scripted_.end()) {
    std::string body = std::move(scripted->body);
    scripted_.erase(scripted);
    return body;
  }
  limit = std::clamp<std::int64_t>(limit, 1, largestPage);
  auto first = std::upper_bound(
      changes_.begin(), changes_.end(), cursor,
      [](std::int64_t position, const Change& change) { return position < change.position; });
  auto begin = static_cast<std::size_t>(first - changes_.begin());
  std::size_t end = std::min(changes_.size(), begin + static_cast<std::size_t>(limit));
  std::string items;
  for (std::size_t index = begin; index < end; ++index) {
    if (index > begin) items += ',';
    items += encoded_[index];
  }
  bool hasMore = end < changes_.size();
  // After record, record, skip(3), record the positions are 1, 2 and 6: cursor 0 with limit 2
  // answers cursor 2 and more to come, then cursor 2 answers cursor 6. On the last page end_ also
  // covers skipped positions that no change follows.
  std::int64_t pageCursor = hasMore ? changes_[end - 1].position : end_;
  return pageText(items, pageCursor, hasMore);
}

}  // namespace varnel::testing
