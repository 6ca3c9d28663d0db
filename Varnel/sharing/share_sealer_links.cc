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

// `share` carrying `ownerKeys` as its owner material, in place of what it had.
Share withOwnerKeys(Share share, const ShareOwnerKeys& ownerKeys) {
  share.ownerWrap.reset();
  share.keyWrap.reset();
  share.ownerSecret.reset();
  share.ownerShareKey.reset();
  if (const auto* wrapped = std::get_if<ShareOwnerKeys::Wrapped>(&ownerKeys.value())) {
    share.ownerWrap = wrapped->ownerWrap;
    share.keyWrap = wrapped->keyWrap;
  } else {
    const auto& plain = std::get<ShareOwnerKeys::Plain>(ownerKeys.value());
    share.ownerSecret = plain.ownerSecret;
    share.ownerShareKey = plain.ownerShareKey;
  }
  return share;
}

}  // namespace

Share ShareSealer::createNodeLink(const std::string& nodeId, const ProgressHandler& progress,
                                  std::stop_token stop) const {
  const ShareSubject subject = ShareSubject::node(nodeId);
  Share share =
      checkedAnswer(api_->createShare(nodeId, std::nullopt, stop), nodeId, std::nullopt, subject);
  if (isOwnersLink(share)) return share;
  try {
    return sealShare(share, ShareLink::newSecret(), std::nullopt, progress, stop);
  } catch (const APIError& error) {
    if (error.code != DriveErrorCode::shareChanged()) throw;
    // Another device may have sealed it meanwhile.
    std::optional<Share> again = api_->fetchShareForNode(nodeId, stop);
    if (again && again->isSealed()) {
      Share checked = checkedAnswer(*std::move(again), nodeId, std::nullopt, subject);
      if (isOwnersLink(checked)) return checked;
    }
    throw;
  }
}

Share ShareSealer::createUploadLink(const UploadRecord& record, const ProgressHandler& progress,
                                    std::stop_token stop) const {
  if (!record.uploadId || !record.versionId) throw ShareError::uploadReplaced();
  const ShareSubject subject = subjectOf(record);
  Share share = checkedAnswer(api_->createUploadShare(*record.uploadId, std::nullopt, stop),
                              std::nullopt, record.uploadId, subject);
  if (isOwnersLink(share)) return share;
  try {
    return sealShare(share, ShareLink::newSecret(), std::nullopt, progress, stop);
  } catch (const APIError& error) {
    if (error.code != DriveErrorCode::shareChanged()) throw;
    Share again = api_->createUploadShare(*record.uploadId, std::nullopt, stop);
    if (again.isSealed()) {
      Share checked = checkedAnswer(std::move(again), std::nullopt, record.uploadId, subject);
      if (isOwnersLink(checked)) return checked;
    }
    throw;
  }
}

Share ShareSealer::resumeSeal(const std::optional<std::string>& password, const Share& share,
                              const ProgressHandler& progress, std::stop_token stop) const {
  try {
    return sealShare(share, resumableSecret(share), password, progress, stop);
  } catch (const APIError& error) {
    if (error.code == DriveErrorCode::shareChanged()) throw ShareError::changed();
    throw;
  }
}

Share ShareSealer::checkedAnswer(Share answer, const std::optional<std::string>& nodeId,
                                 const std::optional<std::string>& uploadId,
                                 const ShareSubject& subject) const {
  if (answer.nodeId != nodeId || answer.uploadId != uploadId) {
    logger_.error("The server answered the link of " + subject.text() + " with the share " +
                  answer.id + " of " + answer.nodeId.value_or(answer.uploadId.value_or("nothing")) +
                  "; refused it");
    throw ShareError::otherItem();
  }
  // Plain material holds nothing the server does not know; unsealed, the share gets new material.
  if (!answer.isSealed() || !answer.ownerWrap) return answer;
  switch (boundSecret(answer, subject).second) {
    case ShareBinding::bound:
      break;
    case ShareBinding::otherSubject:
      logger_.error("The server answered the link of " + subject.text() + " with the link " +
                    answer.id + ", made for another item; refused it");
      throw ShareError::otherItem();
    case ShareBinding::unbound:
      logger_.info("The link " + answer.id +
                   " does not show which item it was made for; handed it out as it is");
      break;
  }
  return answer;
}

bool ShareSealer::secretKnownToServer(const Share& share) const {
  // Only an account that writes in the clear keeps plain owner material; on any other the secret
  // may well be one the server chose.
  return !share.ownerWrap && share.ownerSecret &&
         keyRing_->endToEndState().writes != EndToEndState::Writes::plain;
}

bool ShareSealer::isOwnersLink(const Share& share) const {
  if (!share.isSealed()) return false;
  if (!secretKnownToServer(share)) return true;
  logger_.info("The link " + share.id +
               " came back sealed with a secret the server holds in the clear, on an account that "
               "encrypts; not handed out as it is");
  return false;
}

Bytes ShareSealer::resumableSecret(const Share& share) const {
  if (!share.ownerWrap) {
    // A secret the server was given in the clear would make the new share key its own too.
    return secretKnownToServer(share) ? ShareLink::newSecret() : shareSecret(share);
  }
  std::optional<ShareSubject> subject = subjectOf(share);
  if (!subject) throw ShareError::uploadReplaced();
  auto [secret, binding] = boundSecret(share, *subject);
  switch (binding) {
    case ShareBinding::bound:
      return secret;
    case ShareBinding::otherSubject:
      logger_.error("The server named " + subject->text() + " as the item of the link " + share.id +
                    ", whose owner material names another item; refused to seal it");
      throw ShareError::otherItem();
    case ShareBinding::unbound:
      break;
  }
  // Its holders may have been given any item: the secret they hold opens nothing sealed now.
  logger_.info("The link " + share.id +
               " does not show which item it was made for; sealed it with a new secret");
  return ShareLink::newSecret();
}

Share ShareSealer::sealShare(const Share& share, ByteView secret,
                             const std::optional<std::string>& password,
                             const ProgressHandler& progress, std::stop_token stop) const {
  Root root = resolveRoot(share, stop);
  std::optional<ShareSubject> subject = subjectOf(share);
  if (!subject) throw ShareError::uploadReplaced();
  std::optional<std::string> givenPassword =
      password && !password->empty() ? password : std::nullopt;
  ShareLink::Secrets secrets = ShareLink::secrets(secret, share.id, givenPassword);
  // The form of the owner material decides whether end-to-end items may be sealed at all.
  ShareOwnerKeys ownerKeys = makeOwnerKeys(secret, secrets.shareKey, share.id, *subject);
  // The share as sealed here, which the rounds keep to.
  Share own = withOwnerKeys(share, ownerKeys);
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
  own.generation = sealed.generation;
  sealPendingRounds(own, secrets.shareKey, inlineCount, total, progress, stop);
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
