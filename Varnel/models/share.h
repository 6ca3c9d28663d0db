// Varnel/models/share.h
//
// The server's record of one share link (Share) with its state (ShareStatus), the summary of the
// shared item (ShareNodeSummary) and the addresses it was e-mailed to (ShareRecipient). Plain
// values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_SHARE_H_
#define VARNEL_MODELS_SHARE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/models/open_string.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

// The state of a share; an open string type. Only "pending" (not sealed yet) changes what this
// system does.
struct ShareStatus : OpenString<ShareStatus> {
  using OpenString::OpenString;

  // Created once, on first use; safe to read from any thread.
  static const ShareStatus& pending();      // "pending"
  static const ShareStatus& active();       // "active"
  static const ShareStatus& expired();      // "expired"
  static const ShareStatus& unavailable();  // "unavailable"
};

struct ShareRecipient {
  std::string email;
  Date sentAt;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("email", &ShareRecipient::email),
                      requiredField("sentAt", &ShareRecipient::sentAt)};
  }
  friend bool operator==(const ShareRecipient&, const ShareRecipient&) = default;
};

// No defaults: a summary without "encrypted", "size" or "trashed" fails, and the share with it.
struct ShareNodeSummary {
  std::optional<std::string> name;  // the plain name, when the server holds it
  bool encrypted;
  std::optional<std::string> encryptedName;
  std::int64_t size;
  bool trashed;

  static constexpr auto codingFields() {
    return std::tuple{optionalField("name", &ShareNodeSummary::name),
                      requiredField("encrypted", &ShareNodeSummary::encrypted),
                      optionalField("encryptedName", &ShareNodeSummary::encryptedName),
                      requiredField("size", &ShareNodeSummary::size),
                      requiredField("trashed", &ShareNodeSummary::trashed)};
  }
  friend bool operator==(const ShareNodeSummary&, const ShareNodeSummary&) = default;
};

// One share link; identified by `id`. Absent or null `passwordProtected`, `generation`, `views`,
// `downloads` and `recipients` read as false, 0 and the empty list and are always written.
struct Share {
  std::string id;
  std::optional<std::string> nodeId;
  std::optional<std::string> uploadId;  // set when made for a file that was still uploading
  DriveNodeType kind;
  ShareStatus status;
  ShareNodeSummary node;
  bool passwordProtected;
  std::optional<Date> expiresAt;             // none means never
  std::int64_t generation;                   // the sealing generation
  std::optional<std::string> ownerWrap;      // wrapped owner keys: the sealed link secret
  std::optional<std::string> keyWrap;        // wrapped owner keys: the sealed share key
  std::optional<std::string> ownerSecret;    // plain owner keys: the link secret
  std::optional<std::string> ownerShareKey;  // plain owner keys: the share key
  std::int64_t views;
  std::int64_t downloads;
  std::optional<Date> lastAccessedAt;
  std::vector<ShareRecipient> recipients;
  Date createdAt;
  Date updatedAt;

  // False while the status is exactly "pending"; otherwise whether `ownerWrap` or `ownerSecret`
  // is present.
  bool isSealed() const;

  // Whether the share was made for an upload.
  bool isForUpload() const { return uploadId.has_value(); }

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &Share::id),
                      optionalField("nodeId", &Share::nodeId),
                      optionalField("uploadId", &Share::uploadId),
                      requiredField("kind", &Share::kind),
                      requiredField("status", &Share::status),
                      requiredField("node", &Share::node),
                      defaultedField("passwordProtected", &Share::passwordProtected),
                      optionalField("expiresAt", &Share::expiresAt),
                      defaultedField("generation", &Share::generation),
                      optionalField("ownerWrap", &Share::ownerWrap),
                      optionalField("keyWrap", &Share::keyWrap),
                      optionalField("ownerSecret", &Share::ownerSecret),
                      optionalField("ownerShareKey", &Share::ownerShareKey),
                      defaultedField("views", &Share::views),
                      defaultedField("downloads", &Share::downloads),
                      optionalField("lastAccessedAt", &Share::lastAccessedAt),
                      defaultedField("recipients", &Share::recipients),
                      requiredField("createdAt", &Share::createdAt),
                      requiredField("updatedAt", &Share::updatedAt)};
  }
  friend bool operator==(const Share&, const Share&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_SHARE_H_
