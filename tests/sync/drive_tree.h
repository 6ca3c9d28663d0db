// tests/sync/drive_tree.h
//
// A large drive on the fake server, made of everything a change feed carries (folders and files
// at several depths, encrypted names, the longest sealed name, moves, renames, trashed and deleted
// nodes, a deleted folder with everything below it), and the tree a client must end with: the
// server's live nodes reachable from the root, against the rows a database holds.

#ifndef TESTS_SYNC_DRIVE_TREE_H_
#define TESTS_SYNC_DRIVE_TREE_H_

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/store/drive_database.h"
#include "tests/support/fake_drive_server/fake_drive_state.h"

namespace varnel::testing {

// The shape of a drive to build.
struct DriveShape {
  int nodes = 10'000;      // created, before the changes made to them
  int encryptedEvery = 0;  // every n-th node gets an encrypted name (0: none)
  unsigned seed = 1;
};

// One node of a tree as a client shows it.
struct TreeRow {
  std::string id;
  std::string parentId;  // "root" at the top
  std::string name;
  std::string type;  // "file" or "folder"

  friend auto operator<=>(const TreeRow&, const TreeRow&) = default;
  friend std::ostream& operator<<(std::ostream& out, const TreeRow& row) {
    return out << row.id << " in " << row.parentId << " \"" << row.name << "\" (" << row.type
               << ")";
  }
};

// The 1,056-byte name whose sealed form (1,085 bytes) is the longest a name can have.
inline std::string longestName() { return std::string(1051, 'L') + ".jpeg"; }

namespace drive_tree_detail {

inline DriveNode& create(FakeDriveState& state, DriveNodeType type,
                         std::optional<std::string> parent, const std::string& name,
                         const AccountKeys* keys) {
  DriveNode node{};
  node.id = state.newId();
  node.parentId = std::move(parent);
  node.type = type;
  node.size = type == DriveNodeType::file ? static_cast<std::int64_t>(name.size()) * 100 : 0;
  node.createdAt = state.now;
  if (keys) {
    node.encrypted = true;
    node.encryptedName = base64URLEncode(keys->encryptName(name));
  } else {
    node.name = name;
  }
  return state.putNode(node);
}

inline void rename(DriveNode& node, const std::string& name, const AccountKeys* keys) {
  if (node.encrypted && keys) {
    node.encryptedName = base64URLEncode(keys->encryptName(name));
  } else {
    node.name = name;
  }
}

}  // namespace drive_tree_detail

// Builds `shape` on the server, recording every step in its change feed. `keys` seals the
// encrypted names (required when `shape.encryptedEvery` is not 0).
inline void buildDrive(FakeDriveState& state, const DriveShape& shape, const AccountKeys* keys) {
  using drive_tree_detail::create;
  std::mt19937 random(shape.seed);
  auto pick = [&random](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  auto sealer = [&](int index) {
    return shape.encryptedEvery > 0 && index % shape.encryptedEvery == 0 ? keys : nullptr;
  };
  const int folderCount = std::max(shape.nodes / 20, 2);
  std::vector<std::string> folders;
  for (int i = 0; i < folderCount; ++i) {
    std::optional<std::string> parent;
    if (i >= 10) parent = folders[pick(folders.size())];
    folders.push_back(
        create(state, DriveNodeType::folder, parent, "Folder " + std::to_string(i), sealer(i)).id);
  }
  std::vector<std::string> files;
  for (int i = 0; i + folderCount < shape.nodes; ++i) {
    std::optional<std::string> parent;
    if (random() % 10 != 0) parent = folders[pick(folders.size())];
    std::string name =
        i == 1 ? longestName() : "File " + std::to_string(i) + (i % 7 ? ".txt" : " ü.pdf");
    files.push_back(create(state, DriveNodeType::file, parent, name, i == 1 ? keys : sealer(i)).id);
  }
  auto change = [&state](const std::string& id, auto edit) {
    DriveNode node = state.nodes.at(id);
    edit(node);
    state.putNode(node);
  };
  // Moves and renames first, then the trash and deletions, so that nothing changes below a
  // folder once it is gone.
  for (std::size_t i = 0; i < files.size() / 50; ++i) {
    change(files[pick(files.size())],
           [&](DriveNode& node) { node.parentId = folders[pick(folders.size())]; });
  }
  for (std::size_t i = 10; i < folders.size(); i += 97) {
    change(folders[i], [](DriveNode& node) { node.parentId.reset(); });
  }
  for (std::size_t i = 0; i < files.size() / 100; ++i) {
    change(files[pick(files.size())], [&](DriveNode& node) {
      drive_tree_detail::rename(node, "Renamed " + std::to_string(i), keys);
    });
  }
  for (std::size_t i = 0; i < files.size() / 100; ++i) {
    change(files[pick(files.size())], [&](DriveNode& node) { node.trashedAt = state.now; });
  }
  for (std::size_t i = 20; i < folders.size(); i += 101) {
    change(folders[i], [&](DriveNode& node) { node.trashedAt = state.now; });
  }
  for (std::size_t i = 0; i < files.size() / 100; ++i) state.removeNode(files[pick(files.size())]);
  // A folder deleted for good with everything below it still in place: the busiest folder.
  std::map<std::string, int> childCount;
  for (const auto& [id, node] : state.nodes) {
    if (node.parentId) ++childCount[*node.parentId];
  }
  std::string busiest = folders.front();
  for (const auto& [id, count] : childCount) {
    if (count > childCount[busiest] && state.nodes.contains(id)) busiest = id;
  }
  state.removeNode(busiest);
}

// The server's tree as a client shows it: every node that is neither trashed nor deleted and whose
// parents up to the root all are, with its plain name or its name opened with `keys` (the
// unreadable placeholder when that fails). Ordered by id.
inline std::vector<TreeRow> serverTree(const FakeDriveState& state, const AccountKeys* keys) {
  std::vector<TreeRow> rows;
  for (const auto& [id, node] : state.nodes) {
    bool reachable = !node.isRemoved();
    std::set<std::string> passed;
    for (std::optional<std::string> parent = node.parentId; reachable && parent;) {
      auto found = state.nodes.find(*parent);
      reachable =
          found != state.nodes.end() && !found->second.isRemoved() && passed.insert(*parent).second;
      if (reachable) parent = found->second.parentId;
    }
    if (!reachable) continue;
    std::optional<std::string> name = node.name;
    if (node.encrypted && node.encryptedName && keys) {
      try {
        name = keys->decryptName(*base64URLDecode(*node.encryptedName));
      } catch (const std::exception&) {
        name.reset();
      }
    }
    rows.push_back(TreeRow{id, node.parentId.value_or("root"), name.value_or(node.displayName()),
                           node.type == DriveNodeType::folder ? "folder" : "file"});
  }
  return rows;
}

// Every row of the database but the root, ordered by id.
inline std::vector<TreeRow> storedTree(const DriveDatabase& database) {
  return database.writer().read([](Transaction& tx) {
    return tx.fetchAll("SELECT id, parentId, name, type FROM nodes WHERE inode != 2 ORDER BY id",
                       {}, [](const Row& row) {
                         return TreeRow{
                             row.get<std::optional<std::string>>("id").value_or("<local>"),
                             row.get<std::optional<std::string>>("parentId").value_or("<none>"),
                             row.get<std::string>("name"), row.get<std::string>("type")};
                       });
  });
}

// "" when the two trees are equal; otherwise a few rows each holds that the other lacks.
inline std::string treeDifference(const std::vector<TreeRow>& stored,
                                  const std::vector<TreeRow>& expected) {
  std::vector<TreeRow> extra;
  std::vector<TreeRow> missing;
  std::set_difference(stored.begin(), stored.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), stored.begin(), stored.end(),
                      std::back_inserter(missing));
  std::ostringstream text;
  auto list = [&text](const char* what, const std::vector<TreeRow>& rows) {
    if (rows.empty()) return;
    text << rows.size() << " " << what << ":";
    for (std::size_t i = 0; i < rows.size() && i < 5; ++i) text << "\n  " << rows[i];
    text << "\n";
  };
  list("rows stored but not on the server", extra);
  list("rows on the server but not stored", missing);
  return text.str();
}

}  // namespace varnel::testing

#endif  // TESTS_SYNC_DRIVE_TREE_H_
