// Varnel/models/seal_share_payload.h
//
// Sealing a share: the owner's key material (ShareOwnerKeys), the sealed entry of one item
// (ShareItemSeal), the seal request body (SealSharePayload) and the answer of the items endpoint
// (PutShareItemsResponse). Plain values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_SEAL_SHARE_PAYLOAD_H_
#define VARNEL_MODELS_SEAL_SHARE_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

// The owner's key material of a share: sealed for the owner's account (wrapped) or in the clear
// (plain), each as two unpadded base64url texts. Fixed once made; equality and hashing by case,
// then the two texts in order. Written only into the seal body, as two of its members.
class ShareOwnerKeys final {
 public:
  struct Wrapped {
    std::string ownerWrap;  // the 16-byte link secret sealed with the wrapping key
    std::string keyWrap;    // the 32-byte share key sealed with the wrapping key

    static constexpr auto codingFields() {
      return std::tuple{requiredField("ownerWrap", &Wrapped::ownerWrap),
                        requiredField("keyWrap", &Wrapped::keyWrap)};
    }
    friend bool operator==(const Wrapped&, const Wrapped&) = default;
  };

  struct Plain {
    std::string ownerSecret;    // the 16-byte link secret (22 characters)
    std::string ownerShareKey;  // the 32-byte share key (43 characters)

    static constexpr auto codingFields() {
      return std::tuple{requiredField("ownerSecret", &Plain::ownerSecret),
                        requiredField("ownerShareKey", &Plain::ownerShareKey)};
    }
    friend bool operator==(const Plain&, const Plain&) = default;
  };

  static ShareOwnerKeys wrapped(std::string ownerWrap, std::string keyWrap) {
    return ShareOwnerKeys(Wrapped{std::move(ownerWrap), std::move(keyWrap)});
  }
  static ShareOwnerKeys plain(std::string ownerSecret, std::string ownerShareKey) {
    return ShareOwnerKeys(Plain{std::move(ownerSecret), std::move(ownerShareKey)});
  }

  // The case (wrapped first, plain second) with its payloads.
  const std::variant<Wrapped, Plain>& value() const { return value_; }

  friend bool operator==(const ShareOwnerKeys&, const ShareOwnerKeys&) = default;

 private:
  explicit ShareOwnerKeys(std::variant<Wrapped, Plain> value) : value_(std::move(value)) {}

  std::variant<Wrapped, Plain> value_;
};

// Writes the owner keys as "ownerWrap" and "keyWrap", or "ownerSecret" and "ownerShareKey".
template <>
struct JSONCoder<ShareOwnerKeys> {
  static void writeMembers(nlohmann::ordered_json& object, const ShareOwnerKeys& keys) {
    std::visit(
        [&](const auto& payload) {
          JSONCoder<std::decay_t<decltype(payload)>>::writeMembers(object, payload);
        },
        keys.value());
  }
};

}  // namespace varnel

template <>
struct std::hash<varnel::ShareOwnerKeys> {
  std::size_t operator()(const varnel::ShareOwnerKeys& keys) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(keys.value().index());
    std::visit([&](const auto& payload) { varnel::hashInto(hasher, payload); }, keys.value());
    return hasher.finalize();
  }
};

namespace varnel {

// "versionId" is always written, as null when none (none for a folder); reading takes absent and
// null alike as none.
struct ShareItemSeal {
  std::string nodeId;
  std::optional<std::string> versionId;  // the file version whose key the seal carries
  std::string sealed;                    // the item's share payload sealed for the share

  static constexpr auto codingFields() {
    return std::tuple{requiredField("nodeId", &ShareItemSeal::nodeId),
                      nullableField("versionId", &ShareItemSeal::versionId),
                      requiredField("sealed", &ShareItemSeal::sealed)};
  }
  friend bool operator==(const ShareItemSeal&, const ShareItemSeal&) = default;
};

// The seal request body; only ever written. The owner keys come first as two members of the body,
// "versionId" is written as null when none, "items" is left out when none (an empty list is an
// empty array).
struct SealSharePayload {
  // The most item seals one request carries; further seals go to the items endpoint in batches of
  // this size.
  static constexpr std::int64_t maxItems = 500;

  ShareOwnerKeys ownerKeys;
  std::int64_t generation;               // the share generation this seal was built for
  std::string payload;                   // the share payload sealed with the share key
  std::optional<std::string> versionId;  // the file version the payload describes
  std::string accessHash;                // lower-case hex SHA-256, 64 characters
  bool passwordProtected;
  std::optional<std::vector<ShareItemSeal>> items;  // at most maxItems

  static constexpr auto codingFields() {
    return std::tuple{flattenedField(&SealSharePayload::ownerKeys),
                      requiredField("generation", &SealSharePayload::generation),
                      requiredField("payload", &SealSharePayload::payload),
                      nullableField("versionId", &SealSharePayload::versionId),
                      requiredField("accessHash", &SealSharePayload::accessHash),
                      requiredField("passwordProtected", &SealSharePayload::passwordProtected),
                      optionalField("items", &SealSharePayload::items)};
  }
  friend bool operator==(const SealSharePayload&, const SealSharePayload&) = default;
};

struct PutShareItemsResponse {
  std::vector<std::string> rejected;  // the nodes whose item seals the server refused

  static constexpr auto codingFields() {
    return std::tuple{requiredField("rejected", &PutShareItemsResponse::rejected)};
  }
  friend bool operator==(const PutShareItemsResponse&, const PutShareItemsResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_SEAL_SHARE_PAYLOAD_H_
