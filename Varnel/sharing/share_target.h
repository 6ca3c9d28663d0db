// Varnel/sharing/share_target.h
//
// The item a share request is about: a node the server knows, by its server id, or a file that
// exists only on this device so far, by its local inode. Its JSON form is an object with exactly
// one key, the case, holding an object with the case's field:
//
//   {"node": {"id": "65a1b2c3d4e5f60718293a4b"}}      {"localFile": {"inode": 281474976710656}}

#ifndef VARNEL_SHARING_SHARE_TARGET_H_
#define VARNEL_SHARING_SHARE_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Varnel/models/json_coder.h"
#include "Varnel/store/node_record.h"

namespace varnel {

// A plain value: copyable, comparable and hashable by case, then payload.
class ShareTarget final {
 public:
  struct Node {
    std::string id;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct LocalFile {
    std::int64_t inode;
    friend bool operator==(const LocalFile&, const LocalFile&) = default;
  };

  static ShareTarget node(std::string id) { return ShareTarget(Node{std::move(id)}); }
  static ShareTarget localFile(std::int64_t inode) { return ShareTarget(LocalFile{inode}); }

  // The target of a share request for `record`: none for the root (inode 2); `node` for a record
  // with a server id, whatever its type; otherwise none for a record without inode and for a
  // folder, and `localFile` for a local-only file.
  static std::optional<ShareTarget> fromRecord(const NodeRecord& record);

  // The case (node first, localFile second) with its payload.
  const std::variant<Node, LocalFile>& value() const { return value_; }

  friend bool operator==(const ShareTarget&, const ShareTarget&) = default;

 private:
  explicit ShareTarget(std::variant<Node, LocalFile> value) : value_(std::move(value)) {}

  std::variant<Node, LocalFile> value_;
};

// Reading takes the one known key ("node" or "localFile") and ignores any other key. An object with
// neither or both fails with DecodingError::typeMismatch "Invalid number of keys found, expected
// one."; a case object without its field fails as a model does (keyNotFound under the case).
template <>
struct JSONCoder<ShareTarget> {
  static constexpr std::string_view typeName = "ShareTarget";
  static nlohmann::ordered_json write(const ShareTarget& target);
  static ShareTarget read(const nlohmann::json& value);
};

}  // namespace varnel

template <>
struct std::hash<varnel::ShareTarget> {
  std::size_t operator()(const varnel::ShareTarget& target) const noexcept;
};

#endif  // VARNEL_SHARING_SHARE_TARGET_H_
