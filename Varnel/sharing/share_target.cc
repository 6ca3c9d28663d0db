/*
 * Picks the item a share request names from a store record, and carries that item to and from JSON
 * and into hashed containers. Writer and reader share the two key constants, so what one emits the
 * other accepts. The writer and the hash treat whatever is not a node as a local file, so a third
 * case would need its own branch in both.
 */
#include "Varnel/sharing/share_target.h"

#include "Varnel/models/coding_field.h"
#include "Varnel/platform/base/hasher.h"

namespace varnel {
namespace {

constexpr std::string_view kNodeKey = "node";
constexpr std::string_view kLocalFileKey = "localFile";

}  // namespace

std::optional<ShareTarget> ShareTarget::fromRecord(const NodeRecord& record) {
  // Comes before the id test, since a root record that carries a server id would otherwise become
  // a node target.
  if (record.isRoot()) return std::nullopt;
  if (record.id) return node(*record.id);
  if (!record.inode || record.isFolder()) return std::nullopt;
  return localFile(*record.inode);
}

nlohmann::ordered_json JSONCoder<ShareTarget>::write(const ShareTarget& target) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (const auto* node = std::get_if<ShareTarget::Node>(&target.value())) {
    writeMember(inner, "id", node->id);
    object[std::string(kNodeKey)] = std::move(inner);
  } else {
    writeMember(inner, "inode", std::get<ShareTarget::LocalFile>(target.value()).inode);
    object[std::string(kLocalFileKey)] = std::move(inner);
  }
  return object;
}

ShareTarget JSONCoder<ShareTarget>::read(const nlohmann::json& value) {
  if (!value.is_object()) throwTypeMismatch("Dictionary", value);
  bool hasNode = value.contains(kNodeKey);
  bool hasLocalFile = value.contains(kLocalFileKey);
  // Equal flags mean neither key or both, so {} is refused here, while a "node" object beside an
  // unknown key passes.
  if (hasNode == hasLocalFile) {
    throw DecodingError(DecodingError::Kind::typeMismatch, {},
                        "Invalid number of keys found, expected one.");
  }
  std::string_view key = hasNode ? kNodeKey : kLocalFileKey;
  return readUnderKey(key, [&] {
    const nlohmann::json& inner = *value.find(key);
    if (!inner.is_object()) throwTypeMismatch("Dictionary", inner);
    if (hasNode) return ShareTarget::node(readRequiredMember<std::string>(inner, "id"));
    return ShareTarget::localFile(readRequiredMember<std::int64_t>(inner, "inode"));
  });
}

}  // namespace varnel

std::size_t std::hash<varnel::ShareTarget>::operator()(
    const varnel::ShareTarget& target) const noexcept {
  varnel::Hasher hasher;
  // The case index goes in first, so that a node and a local file differ even if their payloads
  // hash alike.
  hasher.combine(target.value().index());
  if (const auto* node = std::get_if<varnel::ShareTarget::Node>(&target.value())) {
    hasher.combine(node->id);
  } else {
    hasher.combine(std::get<varnel::ShareTarget::LocalFile>(target.value()).inode);
  }
  return hasher.finalize();
}
