// tests/support/fake_drive_server/upload_routes.cc
//
// Upload sessions (fake_uploads.h): opening one for a new file or for new content of a file,
// handing out part addresses on the object storage, completing one into a node (a conflict copy
// when the content was based on an older version; recorded in the change feed), and aborting one.
// The parts themselves are PUT to the object storage (fake_storage.h), which keeps them until the
// session ends.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Varnel/models/completed_part.h"
#include "Varnel/models/decoding_error.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

using Json = nlohmann::json;

// A content chunk as stored: 1 MiB of plaintext and its 16-byte tag.
constexpr std::int64_t kChunk = 1'048'576;
constexpr std::int64_t kTag = 16;

FakeResponse uploadNotFound() { return FakeResponse::error(404, "Upload not found", "NOT_FOUND"); }
FakeResponse nodeNotFound() { return FakeResponse::error(404, "Node not found", "NOT_FOUND"); }
FakeResponse uploadExpired() {
  return FakeResponse::error(410, "Upload session expired", "UPLOAD_EXPIRED");
}
FakeResponse nameConflict() {
  return FakeResponse::error(409, "Name already exists", "NAME_CONFLICT");
}
FakeResponse incomplete(std::string message) {
  return FakeResponse::error(409, std::move(message), "UPLOAD_INCOMPLETE");
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Reads the optional text member `key` (absent or null: none); false when it is something else.
bool readText(const Json& body, const char* key, std::optional<std::string>& out) {
  auto member = body.find(key);
  if (member == body.end() || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

// Reads the optional member `key` as the wire model `T`; false when it does not decode.
template <typename T>
bool readModel(const Json& body, const char* key, std::optional<T>& out) {
  auto member = body.find(key);
  if (member == body.end() || member->is_null()) return true;
  try {
    out = APICoding::decodeJSON<T>(*member);
    return true;
  } catch (const DecodingError&) {
    return false;
  }
}

DriveNode* liveNode(FakeDriveState& state, const std::string& id, DriveNodeType type) {
  auto found = state.nodes.find(id);
  if (found == state.nodes.end() || found->second.isRemoved() || found->second.type != type) {
    return nullptr;
  }
  return &found->second;
}

bool expired(const FakeUpload& upload, const FakeDriveState& state) {
  return state.now >= upload.expiresAt;
}

// Cuts the session by its size: stored size, mode, part size and count.
void cut(FakeUpload& upload, const FakeUploadRules& rules) {
  bool encrypted = upload.enc.has_value();
  std::int64_t chunks = std::max<std::int64_t>(1, ceilDiv(upload.size, kChunk));
  upload.storedSize = encrypted ? upload.size + kTag * chunks : upload.size;
  if (upload.size <= rules.multipartThreshold) {
    upload.mode = UploadMode::single;
    upload.partSize = upload.storedSize;
    upload.partCount = 1;
    return;
  }
  std::int64_t plainPart =
      std::max<std::int64_t>(1, rules.partSize.value_or(UploadMath::partSize(upload.size)));
  if (encrypted) plainPart = ceilDiv(plainPart, kChunk) * kChunk;
  upload.mode = UploadMode::multipart;
  upload.partSize = encrypted ? plainPart / kChunk * (kChunk + kTag) : plainPart;
  upload.partCount = ceilDiv(upload.size, plainPart);
}

// When the part addresses handed out now expire.
Date partURLExpiry(const FakeUpload& upload, const FakeDriveState& state) {
  return std::min(upload.expiresAt, state.now + state.uploads.rules.partURLLifetime);
}

UploadPartURL partURL(const FakeDriveState& state, const FakeUpload& upload,
                      std::int64_t partNumber) {
  auto expires =
      std::chrono::floor<std::chrono::seconds>(partURLExpiry(upload, state).time_since_epoch());
  std::string address = state.storageBaseURL + "uploads/" + upload.uploadId + "/" +
                        std::to_string(partNumber) + "?expires=" + std::to_string(expires.count());
  return UploadPartURL{partNumber, *Url::parse(address)};
}

// The name a new file of `body` gets: its plain name when free; its encrypted name, or else the
// first free alternative. An answer instead when the body names none or every name is taken.
std::optional<FakeResponse> chooseName(const Json& body, const FakeDriveState& state,
                                       FakeUpload& upload) {
  if (!readText(body, "name", upload.name)) return badRequest("name must be text");
  if (upload.name) {
    if (siblingNameTaken(state, upload.parentId, upload.name, std::nullopt, "")) {
      return nameConflict();
    }
    return std::nullopt;
  }
  std::optional<std::string> sealed;
  std::optional<std::string> hmac;
  if (!readText(body, "encryptedName", sealed) || !readText(body, "nameHmac", hmac) || !sealed ||
      !hmac) {
    return badRequest("a name is required");
  }
  std::optional<std::vector<EncryptedName>> alternatives;
  if (!readModel(body, "altNames", alternatives)) return badRequest("altNames are malformed");
  std::vector<EncryptedName> candidates{EncryptedName{*sealed, *hmac}};
  if (alternatives) candidates.insert(candidates.end(), alternatives->begin(), alternatives->end());
  for (const EncryptedName& candidate : candidates) {
    if (!siblingNameTaken(state, upload.parentId, std::nullopt, candidate.nameHmac, "")) {
      upload.encryptedName = candidate;
      return std::nullopt;
    }
  }
  return nameConflict();
}

// Reads the members of a create body into `upload`; an answer instead when the body is refused.
std::optional<FakeResponse> readCreateBody(const Json& body, FakeDriveState& state,
                                           FakeUpload& upload) {
  if (!body.is_object() || !body.contains("parentId")) return badRequest("parentId is required");
  if (!body.contains("size") || !body["size"].is_number_integer() || body["size"] < 0) {
    return badRequest("size must be a whole number of bytes");
  }
  upload.size = body["size"].get<std::int64_t>();
  if (!readText(body, "parentId", upload.parentId) || !readText(body, "nodeId", upload.nodeId) ||
      !readText(body, "baseVersionId", upload.baseVersionId) ||
      !readText(body, "mimeType", upload.mimeType) ||
      !readText(body, "replacesUploadId", upload.replacesUploadId) ||
      !readModel(body, "enc", upload.enc) ||
      !readModel(body, "conflictName", upload.conflictName)) {
    return badRequest("malformed upload body");
  }
  if (upload.parentId && !liveNode(state, *upload.parentId, DriveNodeType::folder)) {
    return nodeNotFound();
  }
  if (upload.nodeId) {
    return liveNode(state, *upload.nodeId, DriveNodeType::file) ? std::nullopt
                                                                : std::optional(nodeNotFound());
  }
  return chooseName(body, state, upload);
}

// Ends the session `replaced` in favour of `upload`, whose share links it takes over.
void replace(FakeDriveState& state, FakeStorage& storage, FakeUpload& replaced,
             const FakeUpload& upload) {
  replaced.state = FakeUpload::State::replaced;
  storage.closeUpload(replaced.uploadId);
  for (auto& [id, share] : state.shares) {
    if (share.uploadId == replaced.uploadId) share.uploadId = upload.uploadId;
  }
}

FakeResponse createUpload(const RouteRequest& route, FakeDriveState& state, FakeStorage& storage) {
  Json body = route.request.json();
  FakeUpload upload;
  if (std::optional<FakeResponse> refusal = readCreateBody(body, state, upload)) return *refusal;
  FakeUpload* replaced = nullptr;
  if (upload.replacesUploadId) {
    replaced = state.uploads.open(*upload.replacesUploadId);
    if (!replaced) return badRequest("unknown replacesUploadId");
  }
  upload.uploadId = state.newId();
  upload.versionId = state.newId();
  upload.expiresAt = state.now + state.uploads.rules.sessionLifetime;
  cut(upload, state.uploads.rules);
  if (replaced) replace(state, storage, *replaced, upload);
  storage.openUpload(upload.uploadId);

  std::vector<UploadPartURL> firstURLs;
  std::int64_t handedOut = std::min(upload.partCount, state.uploads.rules.firstPartURLs);
  for (std::int64_t number = 1; number <= handedOut; ++number) {
    firstURLs.push_back(partURL(state, upload, number));
  }
  UploadSession session{upload.uploadId,      upload.versionId, upload.mode,
                        upload.partSize,      upload.partCount, upload.storedSize,
                        std::move(firstURLs), upload.expiresAt};
  state.uploads.sessions.emplace(upload.uploadId, std::move(upload));
  return modelResponse(session);
}

FakeResponse fetchPartURLs(const RouteRequest& route, FakeDriveState& state) {
  FakeUpload* upload = state.uploads.open(route.captures[0]);
  if (!upload) return uploadNotFound();
  if (expired(*upload, state)) return uploadExpired();
  Json body = route.request.json();
  if (!body.is_object() || !body.contains("partNumbers") || !body["partNumbers"].is_array()) {
    return badRequest("partNumbers is required");
  }
  std::vector<UploadPartURL> urls;
  std::set<std::int64_t> given;
  for (const Json& number : body["partNumbers"]) {
    if (!number.is_number_integer()) return badRequest("part numbers must be whole numbers");
    std::int64_t partNumber = number.get<std::int64_t>();
    if (partNumber < 1 || partNumber > upload->partCount || !given.insert(partNumber).second) {
      continue;
    }
    urls.push_back(partURL(state, *upload, partNumber));
  }
  return modelResponse(UploadPartsResponse{std::move(urls), partURLExpiry(*upload, state)});
}

// The session's object assembled from its stored parts, or the answer that refuses the
// completion: a part missing (409 UPLOAD_INCOMPLETE), a list of parts that is not every part in
// order with its entity tag, or a part of the wrong length (400).
std::variant<Bytes, FakeResponse> assemble(const FakeUpload& upload,
                                           const std::optional<std::vector<CompletedPart>>& listed,
                                           const std::map<std::int64_t, StoredPart>& stored) {
  bool listRequired = upload.mode == UploadMode::multipart || (listed && !listed->empty());
  if (listRequired && (!listed || static_cast<std::int64_t>(listed->size()) != upload.partCount)) {
    return badRequest("the parts list must name every part");
  }
  Bytes object;
  for (std::int64_t number = 1; number <= upload.partCount; ++number) {
    auto part = stored.find(number);
    if (part == stored.end()) return incomplete("part " + std::to_string(number) + " is missing");
    if (listRequired) {
      const CompletedPart& entry = (*listed)[static_cast<std::size_t>(number - 1)];
      if (entry.partNumber != number || entry.etag != part->second.etag) {
        return badRequest("part " + std::to_string(number) + " does not match its ETag");
      }
    }
    std::int64_t expected = number < upload.partCount
                                ? upload.partSize
                                : upload.storedSize - (upload.partCount - 1) * upload.partSize;
    if (part->second.size != expected) {
      return badRequest("part " + std::to_string(number) + " holds " +
                        std::to_string(part->second.size) + " bytes, not " +
                        std::to_string(expected));
    }
    object.insert(object.end(), part->second.bytes.begin(), part->second.bytes.end());
  }
  return object;
}

// A new file node in `parentId` named `plain` or `encrypted`, holding the session's content.
DriveNode& storeNewFile(FakeDriveState& state, const FakeUpload& upload,
                        const std::optional<std::string>& parentId,
                        const std::optional<std::string>& plain,
                        const std::optional<EncryptedName>& encrypted) {
  DriveNode node{};
  node.id = state.newId();
  node.parentId = parentId;
  node.type = DriveNodeType::file;
  node.name = plain;
  node.encrypted = encrypted.has_value();
  if (encrypted) {
    node.encryptedName = encrypted->encryptedName;
    state.setNameHmac(node.id, encrypted->nameHmac);
  }
  node.size = upload.size;
  node.mimeType = upload.mimeType;
  node.versionId = upload.versionId;
  node.enc = upload.enc;
  node.createdAt = state.now;
  return state.putNode(std::move(node));
}

// The plain name of a conflict copy of `name` in `parentId`: "<name> (conflict)", then
// "<name> (conflict 2)" and on while taken.
std::string conflictCopyName(const FakeDriveState& state,
                             const std::optional<std::string>& parentId, const std::string& name) {
  std::string candidate = name + " (conflict)";
  for (int number = 2; siblingNameTaken(state, parentId, candidate, std::nullopt, ""); ++number) {
    candidate = name + " (conflict " + std::to_string(number) + ")";
  }
  return candidate;
}

// The node the completed session becomes, and whether it is a conflict copy; an answer instead
// when the target is gone or the name is taken.
std::variant<std::pair<DriveNode*, bool>, FakeResponse> completeIntoNode(FakeDriveState& state,
                                                                         const FakeUpload& upload) {
  if (!upload.nodeId) {
    if (siblingNameTaken(
            state, upload.parentId, upload.name,
            upload.encryptedName ? std::optional(upload.encryptedName->nameHmac) : std::nullopt,
            "")) {
      return nameConflict();
    }
    return std::pair{
        &storeNewFile(state, upload, upload.parentId, upload.name, upload.encryptedName), false};
  }
  DriveNode* node = liveNode(state, *upload.nodeId, DriveNodeType::file);
  if (!node) return nodeNotFound();
  if (upload.baseVersionId && upload.baseVersionId != node->versionId) {
    if (upload.conflictName) {
      return std::pair{
          &storeNewFile(state, upload, node->parentId, std::nullopt, upload.conflictName), true};
    }
    if (!node->name) return nameConflict();  // an encrypted copy needs a name from the client
    std::string name = conflictCopyName(state, node->parentId, *node->name);
    return std::pair{&storeNewFile(state, upload, node->parentId, name, std::nullopt), true};
  }
  DriveNode changed = *node;
  changed.size = upload.size;
  changed.versionId = upload.versionId;
  changed.enc = upload.enc;
  changed.sha256.reset();
  if (upload.mimeType) changed.mimeType = upload.mimeType;
  return std::pair{&state.putNode(std::move(changed)), false};
}

FakeResponse completeUpload(const RouteRequest& route, FakeDriveState& state,
                            FakeStorage& storage) {
  FakeUpload* upload = state.uploads.open(route.captures[0]);
  if (!upload) return uploadNotFound();
  if (expired(*upload, state)) return uploadExpired();
  Json body = route.request.json();
  std::optional<std::vector<CompletedPart>> listed;
  if (!body.is_object() || !readModel(body, "parts", listed)) return badRequest("malformed parts");
  auto object = assemble(*upload, listed, storage.parts(upload->uploadId));
  if (auto* refusal = std::get_if<FakeResponse>(&object)) return *refusal;
  auto target = completeIntoNode(state, *upload);
  if (auto* refusal = std::get_if<FakeResponse>(&target)) return *refusal;
  auto [node, conflict] = std::get<std::pair<DriveNode*, bool>>(target);
  storage.put(upload->versionId, std::move(std::get<Bytes>(object)));
  storage.closeUpload(upload->uploadId);
  upload->state = FakeUpload::State::completed;
  upload->nodeIdCompleted = node->id;
  // Links made for the upload belong to its node from now on.
  for (auto& [id, share] : state.shares) {
    if (share.uploadId == upload->uploadId) {
      share.uploadId.reset();
      share.nodeId = node->id;
    }
  }
  return modelResponse(CompleteUploadResponse{*node, conflict});
}

FakeResponse abortUpload(const RouteRequest& route, FakeDriveState& state, FakeStorage& storage) {
  FakeUpload* upload = state.uploads.open(route.captures[0]);
  if (!upload) return uploadNotFound();
  upload->state = FakeUpload::State::aborted;
  storage.closeUpload(upload->uploadId);
  return FakeResponse{204, "", {}};
}

}  // namespace

FakeUpload* FakeUploads::open(const std::string& uploadId) {
  auto found = sessions.find(uploadId);
  if (found == sessions.end() || found->second.state != FakeUpload::State::open) return nullptr;
  return &found->second;
}

void installUploadRoutes(FakeDriveServer& server) {
  FakeStorage& storage = server.storage();
  server.addRoute("POST", "uploads", true,
                  [&storage](const RouteRequest& route, FakeDriveState& state) {
                    return createUpload(route, state, storage);
                  });
  server.addRoute("POST", "uploads/([^/]+)/parts", true, fetchPartURLs);
  server.addRoute("POST", "uploads/([^/]+)/complete", true,
                  [&storage](const RouteRequest& route, FakeDriveState& state) {
                    return completeUpload(route, state, storage);
                  });
  server.addRoute("DELETE", "uploads/([^/]+)", true,
                  [&storage](const RouteRequest& route, FakeDriveState& state) {
                    return abortUpload(route, state, storage);
                  });
}

}  // namespace varnel::testing
