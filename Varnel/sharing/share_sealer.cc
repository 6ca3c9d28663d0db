#include "Varnel/sharing/share_sealer.h"

#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/share_link.h"
#include "Varnel/platform/os/mime_database.h"
#include "Varnel/sharing/web_links.h"

namespace varnel {
namespace {

// The bytes of owner material text. Throws E2ECryptoError::invalidInput("invalid base64url").
Bytes decodeOwnerText(const std::string& text) {
  std::optional<Bytes> bytes = base64URLDecode(text);
  if (!bytes) throw E2ECryptoError::invalidInput("invalid base64url");
  return *std::move(bytes);
}

// The rows below the share's root by their server id; none for a share without a node.
std::unordered_map<std::string, NodeRecord> rowsBelowRoot(const DriveDatabase& database,
                                                          const Share& share) {
  std::unordered_map<std::string, NodeRecord> rows;
  if (!share.nodeId) return rows;
  for (NodeRecord& row : database.descendants(*share.nodeId)) {
    std::string id = *row.id;
    rows.emplace(std::move(id), std::move(row));
  }
  return rows;
}

// The encryption header of the file `node` as its local row `row` holds it for the version the
// server names; the header in the server's answer here is never used. What the row's header is
// worth depends on where it came from. For a version this device uploaded, it is the header this
// device made, which no later listing of that version replaces: the link carries the key of the
// content this device sent. For a version another device uploaded, it is the header the server
// listed when this device synced that version, and a file-key wrap names no file: a server that
// listed the file with another file's wrapped key makes the link hand that other file's key to
// its holders, and a server that also holds the link can then read that other file's content.
// ShareError::unreadable when the server names a header and no row here holds that version.
std::optional<FileEncryption> localHeader(const std::optional<NodeRecord>& row,
                                          const DriveNode& node) {
  if (row && !row->isFolder() && row->versionId && row->versionId == node.versionId) {
    return row->enc;
  }
  if (node.enc) throw ShareError::unreadable();
  return std::nullopt;
}

// The name of the shared node: its local row's. Only a name the account keeps in the clear may
// come from the server's answer; an encrypted one could be another node's. ShareError::unreadable
// when there is none.
std::string rootName(const std::optional<NodeRecord>& row, const DriveNode& node) {
  if (row && !row->unreadable) return row->name;
  if (!node.encrypted && node.name && !(row && row->encrypted)) return *node.name;
  throw ShareError::unreadable();
}

}  // namespace

ShareSealer::Root ShareSealer::resolveRoot(const Share& share, std::stop_token stop) const {
  if (share.nodeId) {
    DriveNode node = api_->fetchNode(*share.nodeId, std::move(stop)).node;
    std::optional<NodeRecord> row = database_->nodeById(*share.nodeId);
    const bool isFolder = node.type == DriveNodeType::folder;
    return Root{isFolder,       rootName(row, node),
                node.versionId, isFolder ? std::nullopt : localHeader(row, node),
                node.mimeType,  node.encrypted || (row && row->encrypted)};
  }
  if (share.uploadId) {
    std::optional<UploadRecord> row = database_->uploadByUploadId(*share.uploadId);
    if (row && row->versionId) {
      return Root{false, row->name, row->versionId, row->enc, row->mimeType, false};
    }
  }
  throw ShareError::uploadReplaced();
}

std::int64_t ShareSealer::sealItems(const std::vector<SharePendingNode>& nodes, const Share& share,
                                    std::int64_t generation, const SymmetricKey& shareKey,
                                    std::stop_token stop) const {
  if (nodes.empty()) return 0;
  const KeyTrust trust = trustOf(share, shareKey);
  requireBound(share, trust);
  const ShareKeyExposure exposure = trust.exposure;
  const std::unordered_map<std::string, NodeRecord> below = rowsBelowRoot(*database_, share);
  std::vector<ShareItemSeal> seals;
  for (const SharePendingNode& node : nodes) {
    auto row = below.find(node.id);
    if (row == below.end()) continue;
    try {
      if (std::optional<ShareItemSeal> seal = makeItemSeal(node, row->second, shareKey, exposure)) {
        seals.push_back(*std::move(seal));
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // An item whose key cannot be had or sealed is left for a later pass.
    }
  }
  std::int64_t accepted = 0;
  for (const std::vector<ShareItemSeal>& batch : chunked(itemBatchSize, seals)) {
    PutShareItemsResponse answer = api_->putShareItems(share.id, generation, batch, stop);
    std::unordered_set<std::string> rejected(answer.rejected.begin(), answer.rejected.end());
    for (const ShareItemSeal& seal : batch) {
      if (!rejected.contains(seal.nodeId)) ++accepted;
    }
  }
  return accepted;
}

void ShareSealer::sealPayload(const Share& share, std::int64_t generation,
                              const SymmetricKey& shareKey, std::stop_token stop) const {
  const KeyTrust trust = trustOf(share, shareKey);
  requireBound(share, trust);
  Root root = resolveRoot(share, stop);
  std::string payload =
      base64URLEncode(makeSealedPayload(root, shareKey, share.id, trust.exposure));
  api_->putSharePayload(share.id, generation, payload,
                        root.isFolder ? std::nullopt : root.versionId, std::move(stop));
}

SymmetricKey ShareSealer::unwrapShareKey(const Share& share) const {
  if (share.keyWrap) {
    std::shared_ptr<const AccountKeys> keys = keyRing_->accountKeys();
    if (!keys) throw ShareError::keysUnavailable();
    return ShareLink::openShareKey(decodeOwnerText(*share.keyWrap), keys->wrapKey(), share.id);
  }
  if (share.ownerShareKey) {
    // A key of another length would select another cipher, or read past the bytes given.
    Bytes bytes = decodeOwnerText(*share.ownerShareKey);
    return SymmetricKey(requireLength(bytes, 32, "share key"));
  }
  throw ShareError::notSealed();
}

Bytes ShareSealer::shareSecret(const Share& share) const {
  if (share.ownerWrap) {
    std::shared_ptr<const AccountKeys> keys = keyRing_->accountKeys();
    if (!keys) throw ShareError::keysUnavailable();
    return ShareLink::openSecret(decodeOwnerText(*share.ownerWrap), *keys, share.id);
  }
  if (share.ownerSecret) return decodeOwnerText(*share.ownerSecret);
  throw ShareError::notSealed();
}

std::pair<Bytes, ShareBinding> ShareSealer::boundSecret(const Share& share,
                                                        const ShareSubject& subject) const {
  if (!share.ownerWrap) return {shareSecret(share), ShareBinding::unbound};
  std::shared_ptr<const AccountKeys> keys = keyRing_->accountKeys();
  if (!keys) throw ShareError::keysUnavailable();
  Bytes sealed = decodeOwnerText(*share.ownerWrap);
  Bytes secret = ShareLink::openSecret(sealed, *keys, share.id);
  ShareBinding binding =
      shareBindingOf(sealed, secret, *keys, Seal::Label::shareSecret, share.id, subject);
  return {std::move(secret), binding};
}

Url ShareSealer::linkURL(std::string_view shareId, ByteView secret, const Url& base) {
  return WebLinks::share(shareId, ShareLink::fragment(secret), base);
}

Url ShareSealer::linkURL(const Share& share, const Url& base) const {
  return linkURL(share.id, shareSecret(share), base);
}

ShareKeyExposure ShareSealer::exposureOf(const Share& share, const SymmetricKey& shareKey) const {
  return trustOf(share, shareKey, std::nullopt).exposure;
}

ShareSealer::KeyTrust ShareSealer::trustOf(const Share& share, const SymmetricKey& shareKey) const {
  return trustOf(share, shareKey, subjectOf(share));
}

ShareSealer::KeyTrust ShareSealer::trustOf(const Share& share, const SymmetricKey& shareKey,
                                           const std::optional<ShareSubject>& subject) const {
  // Plain material beside the wrapped one may hand the server this very key.
  if (!share.keyWrap || share.ownerShareKey || share.ownerSecret) return KeyTrust{};
  std::shared_ptr<const AccountKeys> keys = keyRing_->accountKeys();
  std::optional<Bytes> sealed = base64URLDecode(*share.keyWrap);
  if (!keys || !sealed) return KeyTrust{};
  try {
    if (!(ShareLink::openShareKey(*sealed, keys->wrapKey(), share.id) == shareKey)) {
      return KeyTrust{};
    }
    ShareBinding binding = ShareBinding::unbound;
    if (subject) {
      binding = shareBindingOf(*sealed, shareKey.bytes(), *keys, Seal::Label::shareKey, share.id,
                               *subject);
    }
    return KeyTrust{ShareKeyExposure::endToEnd, binding};
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Material that does not open here proves nothing.
  }
  return KeyTrust{};
}

void ShareSealer::requireBound(const Share& share, const KeyTrust& trust) const {
  // A key the server can read carries nothing end to end (makeSealedPayload, makeItemSeal).
  if (trust.exposure != ShareKeyExposure::endToEnd) return;
  switch (trust.binding) {
    case ShareBinding::bound:
      return;
    case ShareBinding::otherSubject:
      logger_.error("The server named " +
                    share.nodeId.value_or(share.uploadId.value_or("nothing")) +
                    " as the item of the link " + share.id +
                    ", whose owner material names another item; sealed nothing for it");
      throw ShareError::otherItem();
    case ShareBinding::unbound:
      logger_.info("The link " + share.id +
                   " does not show which item it was made for; sealed nothing for it");
      throw ShareError::unbound();
  }
}

std::optional<ShareSubject> ShareSealer::subjectOf(const Share& share) const {
  if (share.nodeId) return ShareSubject::node(*share.nodeId);
  if (!share.uploadId) return std::nullopt;
  std::optional<UploadRecord> row = database_->uploadByUploadId(*share.uploadId);
  if (!row) return std::nullopt;
  return subjectOf(*row);
}

ShareSubject ShareSealer::subjectOf(const UploadRecord& record) {
  return record.nodeId ? ShareSubject::node(*record.nodeId)
                       : ShareSubject::upload(record.stagingName);
}

ShareKeyExposure ShareSealer::exposureOf(const ShareOwnerKeys& ownerKeys) {
  return std::holds_alternative<ShareOwnerKeys::Wrapped>(ownerKeys.value())
             ? ShareKeyExposure::endToEnd
             : ShareKeyExposure::serverReadable;
}

ShareOwnerKeys ShareSealer::makeOwnerKeys(ByteView secret, const SymmetricKey& shareKey,
                                          std::string_view shareId,
                                          const ShareSubject& subject) const {
  // The stored state decides, so that keys missing for a moment never turn into plain material.
  EndToEndState state = keyRing_->endToEndState();
  switch (state.writes) {
    case EndToEndState::Writes::plain:
      return ShareOwnerKeys::plain(base64URLEncode(secret), base64URLEncode(shareKey.bytes()));
    case EndToEndState::Writes::encrypted: {
      if (!state.keys) break;
      const AccountKeys& keys = *state.keys;
      Bytes secretNonce =
          shareBindingNonce(keys, Seal::Label::shareSecret, shareId, secret, subject);
      Bytes keyNonce =
          shareBindingNonce(keys, Seal::Label::shareKey, shareId, shareKey.bytes(), subject);
      return ShareOwnerKeys::wrapped(
          base64URLEncode(ShareLink::sealSecret(secret, keys, shareId, secretNonce)),
          base64URLEncode(ShareLink::sealShareKey(shareKey, keys.wrapKey(), shareId, keyNonce)));
    }
    case EndToEndState::Writes::unknown:
      break;
  }
  throw ShareError::keysUnavailable();
}

Bytes ShareSealer::makeSealedPayload(const Root& root, const SymmetricKey& shareKey,
                                     std::string_view shareId, ShareKeyExposure exposure) const {
  if ((root.enc || root.nameEncrypted) && exposure != ShareKeyExposure::endToEnd) {
    throw ShareError::keysUnavailable();
  }
  ShareLink::Payload payload{std::nullopt, root.name, std::nullopt};
  if (root.enc) payload.fileKey = keyRing_->fileKey(*root.enc);
  if (!root.isFolder) payload.mimeType = root.mimeType ? root.mimeType : mimeTypeForName(root.name);
  return ShareLink::sealPayload(payload, shareKey, shareId);
}

std::optional<ShareItemSeal> ShareSealer::makeItemSeal(const SharePendingNode& node,
                                                       const NodeRecord& row,
                                                       const SymmetricKey& shareKey,
                                                       ShareKeyExposure exposure) const {
  if (row.id != node.id || row.type != node.type) return std::nullopt;
  // The row's header describes the row's version only.
  if (!row.isFolder() && (!node.versionId || row.versionId != node.versionId)) return std::nullopt;
  if (node.encrypted && exposure != ShareKeyExposure::endToEnd) return std::nullopt;
  // Sealed from the row alone: the listed name could be another node's (an encrypted name names
  // no node), and the listed key another file's.
  return makeRecordItemSeal(row, shareKey, exposure);
}

std::optional<ShareItemSeal> ShareSealer::makeRecordItemSeal(const NodeRecord& record,
                                                             const SymmetricKey& shareKey,
                                                             ShareKeyExposure exposure) const {
  const bool isFolder = record.isFolder();
  if (!record.id || record.unreadable || (!isFolder && !record.versionId)) return std::nullopt;
  bool endToEnd = record.enc || record.encrypted;
  if (endToEnd && exposure != ShareKeyExposure::endToEnd) return std::nullopt;

  return sealItem(*record.id, isFolder ? std::nullopt : record.versionId, record.enc,
                  ShareLink::Payload{std::nullopt, record.name, recordMimeType(record)}, shareKey);
}

ShareItemSeal ShareSealer::sealItem(const std::string& id,
                                    const std::optional<std::string>& versionId,
                                    const std::optional<FileEncryption>& enc,
                                    ShareLink::Payload payload,
                                    const SymmetricKey& shareKey) const {
  if (enc) payload.fileKey = keyRing_->fileKey(*enc);
  return ShareItemSeal{id, versionId, base64URLEncode(ShareLink::sealItem(payload, shareKey, id))};
}

std::optional<std::string> ShareSealer::recordMimeType(const NodeRecord& record) {
  if (record.isFolder()) return std::nullopt;
  return record.mimeType ? record.mimeType : mimeTypeForName(record.name);
}

std::optional<std::string> mimeTypeForName(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  std::size_t slash = name.find_last_of('/');
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = component.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return MimeDatabase::system().typeForExtension(component.substr(dot + 1));
}

}  // namespace varnel
