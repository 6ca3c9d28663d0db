// The upkeep of links that exist already: the maintenance pass over the server's pending list,
// and the payloads of links whose upload was replaced.

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Varnel/crypto/encoding.h"
#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/models/api_error.h"
#include "Varnel/sharing/share_failure.h"
#include "Varnel/sharing/share_sealer.h"

namespace varnel {

// What one pass keeps from sweep to sweep.
struct ShareSealer::MaintenancePass {
  std::unordered_set<std::string> givenUp;        // shares the pass no longer touches
  std::unordered_set<std::string> resealed;       // shares whose payload the pass attempted
  std::unordered_map<std::string, Share> shares;  // the share list, by id (the first of an id)
  ShareMaintenanceReport report;
};

// A listed share taken on in a sweep.
struct ShareSealer::PendingWork {
  const SharePendingShare* listed;
  bool stale;  // its payload is to be sealed anew
};

namespace {

// Whether the share list the pass holds must be fetched again for `work`.
template <typename Work>
bool needsShareList(const std::unordered_map<std::string, Share>& shares,
                    const std::vector<Work>& work) {
  return std::any_of(work.begin(), work.end(), [&](const Work& item) {
    auto cached = shares.find(item.listed->id);
    return cached == shares.end() || cached->second.generation != item.listed->generation;
  });
}

}  // namespace

ShareMaintenanceReport ShareSealer::maintain(std::stop_token stop) const {
  MaintenancePass pass;
  for (int sweep = 1;; ++sweep) {
    SharePendingResponse pending = api_->fetchPendingShares(stop);
    std::vector<PendingWork> work;
    for (const SharePendingShare& listed : pending.shares) {
      if (pass.givenUp.contains(listed.id)) continue;
      if (!listed.nodes.empty()) {
        work.push_back(PendingWork{&listed, listed.payloadStale});
      } else if (listed.payloadStale && !pass.resealed.contains(listed.id)) {
        work.push_back(PendingWork{&listed, true});
      }
    }
    if (work.empty()) break;
    if (needsShareList(pass.shares, work)) {
      pass.shares.clear();
      for (Share& share : api_->listShares(stop)) {
        std::string id = share.id;
        pass.shares.emplace(std::move(id), std::move(share));
      }
    }
    std::int64_t sealed = 0;
    bool fullListing = false;
    for (const PendingWork& item : work) {
      fullListing = fullListing || item.listed->nodes.size() >= fullPendingListing;
      maintainShare(pass, item, sealed, stop);
    }
    if (!fullListing || sealed == 0 || sweep >= maxSweeps) break;
  }
  return std::move(pass.report);
}

void ShareSealer::maintainShare(MaintenancePass& pass, const PendingWork& work,
                                std::int64_t& sealed, const std::stop_token& stop) const {
  const SharePendingShare& listed = *work.listed;
  auto cached = pass.shares.find(listed.id);
  if (cached != pass.shares.end() && cached->second.uploadId) {
    // A link of a file still uploading: its payload follows the upload, not this pass.
    pass.givenUp.insert(listed.id);
    return;
  }
  if (cached == pass.shares.end() || cached->second.generation != listed.generation) {
    pass.givenUp.insert(listed.id);
    pass.report.changed.push_back(listed.id);
    return;
  }
  const Share& share = cached->second;
  try {
    SymmetricKey shareKey = unwrapShareKey(share);
    if (work.stale && pass.resealed.insert(listed.id).second) {
      sealPayload(share, listed.generation, shareKey, stop);
      ++pass.report.payloadsResealed;
    }
    std::int64_t accepted = sealItems(listed.nodes, share, listed.generation, shareKey, stop);
    pass.report.itemsSealed += accepted;
    sealed += accepted;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (isCancellation(error, stop)) throw;
    pass.givenUp.insert(listed.id);
    if (isShareChanged(error)) {
      pass.report.changed.push_back(listed.id);
    } else {
      pass.report.failures.insert_or_assign(listed.id, userFacingDescription(error));
    }
  }
}

Logger ShareSealer::defaultLogger() {
  return Logger(std::string(DriveIdentifiers::appBundleID), "ShareSealer", makeSystemLogSink());
}

void ShareSealer::resealReplacedUpload(const UploadRecord& record, std::stop_token stop) const {
  if (!record.uploadId || !record.versionId) return;
  std::vector<Share> shares = api_->listShares(stop);
  const Root root{false, record.name, record.versionId, record.enc, record.mimeType, false};
  // The server says which links belong to the upload; their owner material must say so too.
  const ShareSubject subject = subjectOf(record);
  bool fileKeyChecked = false;
  for (const Share& share : shares) {
    if (share.uploadId != record.uploadId) continue;
    // The row's own key failing is no fault of any link: the upload cannot go on either.
    if (record.enc && !fileKeyChecked) keyRing_->fileKey(*record.enc);
    fileKeyChecked = true;
    std::string payload;
    try {
      SymmetricKey shareKey = unwrapShareKey(share);
      const KeyTrust trust = trustOf(share, shareKey, subject);
      requireBound(share, trust);
      payload = base64URLEncode(makeSealedPayload(root, shareKey, share.id, trust.exposure));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      logger_.error("Left the link " + share.id +
                    " of a replaced upload as it was: " + error.what());
      continue;
    }
    try {
      api_->putSharePayload(share.id, share.generation, payload, record.versionId, stop);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      if (isCancellation(error, stop)) throw;
      if (isShareChanged(error)) {
        logger_.info("The link " + share.id + " of a replaced upload changed meanwhile; left it");
      } else if (isShareRefusal(error)) {
        logger_.error("The server refused the new payload of the link " + share.id +
                      " of a replaced upload: " + userFacingDescription(error));
      } else {
        throw;
      }
    }
  }
}

}  // namespace varnel
