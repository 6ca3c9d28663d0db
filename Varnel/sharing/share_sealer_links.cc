// New links: the share of a node or of an uploading file, sealed with a new secret; the reseal of
// an existing share with its own secret; and the seal itself with its first folder items and the
// rounds of the pending list after it.

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Varnel/crypto/encoding.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/sharing/share_failure.h"
#include "Varnel/sharing/share_sealer.h"

namespace varnel {
namespace {

void report(const ShareSealer::ProgressHandler& progress, std::int64_t done, std::int64_t total) {
  if (progress) progress(ShareSealProgress{done, total});
}

}  // namespace

Share ShareSealer::createNodeLink(const std::string& nodeId, const ProgressHandler& progress,
                                  std::stop_token stop) const {
  Share share = api_->createShare(nodeId, std::nullopt, stop);
  if (share.isSealed()) return share;
  try {
    return sealShare(share, ShareLink::newSecret(), std::nullopt, progress, stop);
  } catch (const APIError& error) {
    if (error.code != DriveErrorCode::shareChanged()) throw;
    // Another device may have sealed it meanwhile.
    std::optional<Share> again = api_->fetchShareForNode(nodeId, stop);
    if (again && again->isSealed()) return *std::move(again);
    throw;
  }
}

Share ShareSealer::createUploadLink(const UploadRecord& record, const ProgressHandler& progress,
                                    std::stop_token stop) const {
  if (!record.uploadId || !record.versionId) throw ShareError::uploadReplaced();
  Share share = api_->createUploadShare(*record.uploadId, std::nullopt, stop);
  if (share.isSealed()) return share;
  try {
    return sealShare(share, ShareLink::newSecret(), std::nullopt, progress, stop);
  } catch (const APIError& error) {
    if (error.code != DriveErrorCode::shareChanged()) throw;
    Share again = api_->createUploadShare(*record.uploadId, std::nullopt, stop);
    if (again.isSealed()) return again;
    throw;
  }
}

Share ShareSealer::resumeSeal(const std::optional<std::string>& password, const Share& share,
                              const ProgressHandler& progress, std::stop_token stop) const {
  try {
    // A secret the server was given in the clear would make the new share key its own too.
    bool secretKnownToServer = !share.ownerWrap && share.ownerSecret &&
                               keyRing_->endToEndState().writes == EndToEndState::Writes::encrypted;
    Bytes secret = secretKnownToServer ? ShareLink::newSecret() : shareSecret(share);
    return sealShare(share, secret, password, progress, stop);
  } catch (const APIError& error) {
    if (error.code == DriveErrorCode::shareChanged()) throw ShareError::changed();
    throw;
  }
}

Share ShareSealer::sealShare(const Share& share, ByteView secret,
                             const std::optional<std::string>& password,
                             const ProgressHandler& progress, std::stop_token stop) const {
  Root root = resolveRoot(share, stop);
  std::optional<std::string> givenPassword =
      password && !password->empty() ? password : std::nullopt;
  ShareLink::Secrets secrets = ShareLink::secrets(secret, share.id, givenPassword);
  // The form of the owner material decides whether end-to-end items may be sealed at all.
  ShareOwnerKeys ownerKeys = makeOwnerKeys(secret, secrets.shareKey, share.id);
  const ShareKeyExposure exposure = exposureOf(ownerKeys);

  std::vector<ShareItemSeal> items;
  std::int64_t rowsRead = 0;
  if (share.nodeId && root.isFolder) {
    std::vector<NodeRecord> rows = database_->descendants(*share.nodeId);
    rowsRead = static_cast<std::int64_t>(rows.size());
    for (const NodeRecord& row : rows) {
      if (items.size() >= maxInlineItems) break;
      throwIfStopped(stop);
      try {
        if (std::optional<ShareItemSeal> seal =
                makeRecordItemSeal(row, secrets.shareKey, exposure)) {
          items.push_back(*std::move(seal));
        }
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        // A row whose key cannot be had here is left to the rounds and to maintenance.
      }
    }
  }
  std::string payload =
      base64URLEncode(makeSealedPayload(root, secrets.shareKey, share.id, exposure));
  const auto inlineCount = static_cast<std::int64_t>(items.size());
  SealSharePayload body{std::move(ownerKeys),
                        share.generation,
                        std::move(payload),
                        root.isFolder ? std::nullopt : root.versionId,
                        secrets.accessHash,
                        givenPassword.has_value(),
                        root.isFolder ? std::optional(std::move(items)) : std::nullopt};
  Share sealed = api_->sealShare(share.id, body, stop);
  if (!root.isFolder) return sealed;

  std::int64_t total = std::max(rowsRead, inlineCount);
  report(progress, inlineCount, total);
  sealPendingRounds(sealed, secrets.shareKey, inlineCount, total, progress, stop);
  return sealed;
}

void ShareSealer::sealPendingRounds(const Share& sealed, const SymmetricKey& shareKey,
                                    std::int64_t inlineCount, std::int64_t total,
                                    const ProgressHandler& progress,
                                    const std::stop_token& stop) const {
  std::int64_t sent = 0;
  try {
    for (int round = 1; round <= maxSealRounds; ++round) {
      SharePendingResponse pending = api_->fetchPendingShares(stop);
      auto listed =
          std::find_if(pending.shares.begin(), pending.shares.end(),
                       [&](const SharePendingShare& entry) { return entry.id == sealed.id; });
      if (listed == pending.shares.end() || listed->nodes.empty()) return;
      std::int64_t accepted = sealItems(listed->nodes, sealed, sealed.generation, shareKey, stop);
      sent += accepted;
      std::int64_t done = inlineCount + sent;
      report(progress, done, std::max(total, done));
      if (accepted < 1 || listed->nodes.size() < fullPendingListing) return;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The link works already; what is still pending is left to maintenance.
    if (isCancellation(std::current_exception(), stop)) throw;
  }
}

}  // namespace varnel
