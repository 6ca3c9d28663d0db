// The completion of an upload session: the answer accepted only for the node the session was made
// for, and, when the answer was lost (the session is gone) or cannot be taken, the node that the
// session became found on the server, so that a file whose upload did complete is never sent a
// second time.

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/upload/upload_database.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/uploader.h"

namespace varnel {
namespace {

// The server node the session replaces: the row's own target when it has one, else the node
// row's server id (as the session was made); none for a new file.
std::optional<std::string> replacedNode(const UploadRecord& row, const NodeRecord& node) {
  return row.nodeId ? row.nodeId : node.id;
}

// Whether `node` holds the content of the row's session: a live file of the session's version
// (any, for a session the server gave none), of the session's size (the row's, unless the file
// was written since) and, encrypted, under the row's own file key (drawn on this device).
bool holdsSession(const DriveNode& node, const UploadRecord& row) {
  return node.type == DriveNodeType::file && !node.isRemoved() &&
         (!row.versionId || node.versionId == row.versionId) &&
         (row.dirty || node.size == row.size) && node.enc == row.enc;
}

bool isNotFound(const APIError& error) { return error.status == 404; }

}  // namespace

CompleteUploadResponse Uploader::completeSession(const UploadRecord& row, const NodeRecord& node,
                                                 const CompleteUploadPayload& payload,
                                                 std::stop_token stop) {
  const std::string& uploadId = *row.uploadId;
  // Until the node of a completion that went unanswered is found, or found not to be there, each
  // attempt looks for it first.
  auto rememberUnanswered = [&] {
    MutexLock lock(mutex_);
    unansweredCompletions_.insert(uploadId);
  };
  if (takeUnansweredCompletion(uploadId)) {
    // Asked for before, without an answer in time: a server that slow would let a completion
    // sent again go unanswered too, though it completed the first one meanwhile.
    std::optional<CompleteUploadResponse> found;
    try {
      found = findCompletedSession(row, node, stop);
    } catch (...) {
      rememberUnanswered();
      throw;
    }
    if (found) {
      logCompletedInto(row, found->node.id);
      return std::move(*found);
    }
  }
  std::optional<CompleteUploadResponse> response;
  try {
    response = bounded(
        stop, [&](std::stop_token call) { return api_->completeUpload(uploadId, payload, call); });
  } catch (const APIError& error) {
    if (!isNotFound(error)) throw;
    // The server no longer knows the session: completed, perhaps, with an answer that never
    // arrived (a dropped connection, a process killed before it recorded it).
    std::optional<CompleteUploadResponse> found = findCompletedSession(row, node, stop);
    if (!found) throw;
    logCompletedInto(row, found->node.id);
    return std::move(*found);
  } catch (const TransportError& error) {
    if (error.kind() != TransportError::Kind::timedOut || stop.stop_requested()) throw;
    // The server took the completion and did not answer in time: the session may have completed
    // all the same, and its node then stands for the answer.
    rememberUnanswered();
    std::optional<CompleteUploadResponse> found = findCompletedSession(row, node, stop);
    if (!found) throw;
    takeUnansweredCompletion(uploadId);
    logCompletedInto(row, found->node.id);
    return std::move(*found);
  }
  std::optional<std::string> refusal = refuseCompletion(row, node, *response, stop);
  if (!refusal) return std::move(*response);
  logger_.error("upload " + std::to_string(*row.id) + ": " + *refusal);
  // The server may have completed the session all the same: the node it made is the file's.
  if (std::optional<CompleteUploadResponse> found = findCompletedSession(row, node, stop)) {
    return std::move(*found);
  }
  throw UploadError::sessionUnusable(*refusal);
}

bool Uploader::takeUnansweredCompletion(const std::string& uploadId) {
  MutexLock lock(mutex_);
  return unansweredCompletions_.erase(uploadId) > 0;
}

void Uploader::logCompletedInto(const UploadRecord& row, const std::string& nodeId) const {
  logger_.info("upload " + std::to_string(row.id.value_or(0)) +
               ": its session had completed into node " + nodeId);
}

std::optional<std::string> Uploader::refuseCompletion(const UploadRecord& row,
                                                      const NodeRecord& node,
                                                      const CompleteUploadResponse& response,
                                                      std::stop_token stop) {
  const std::optional<std::string> replaced = replacedNode(row, node);
  std::optional<std::string> refusal = database_->writer().read([&](Transaction& transaction) {
    return completionRefusal(transaction, response, row.nodeInode, replaced, row.versionId);
  });
  if (refusal || (replaced && !response.conflict)) return refusal;
  // A node of its own: one the server does not have would stay here as a file nobody has, beside
  // the node the change feed brings for the upload.
  try {
    DriveNode named = bounded(stop, [&](std::stop_token call) {
                        return api_->fetchNode(response.node.id, call);
                      }).node;
    if (holdsSession(named, row)) return std::nullopt;
  } catch (const APIError& error) {
    if (!isNotFound(error)) throw;
  }
  return "the completion names node " + response.node.id +
         ", which the server does not have with this upload's content";
}

std::optional<CompleteUploadResponse> Uploader::findCompletedSession(const UploadRecord& row,
                                                                     const NodeRecord& node,
                                                                     std::stop_token stop) {
  // Only the version tells this session's node from another file of the same size.
  if (!row.versionId) return std::nullopt;
  const std::optional<std::string> replaced = replacedNode(row, node);
  std::optional<std::string> folder =
      row.parentId == NodeRecord::rootId ? std::nullopt : std::optional(row.parentId);
  if (replaced) {
    try {
      DriveNode current = bounded(stop, [&](std::stop_token call) {
                            return api_->fetchNode(*replaced, call);
                          }).node;
      if (holdsSession(current, row)) return CompleteUploadResponse{std::move(current), false};
      // Changed meanwhile: the session's content became a conflict copy beside it.
      folder = current.parentId;
    } catch (const APIError& error) {
      if (!isNotFound(error)) throw;
    }
  }
  // The newest first: the node looked for was made at the completion.
  std::vector<DriveNode> children = bounded(stop, [&](std::stop_token call) {
    return api_->listChildren(folder, DriveSortField::updatedAt, DriveSortOrder::desc, call);
  });
  for (DriveNode& child : children) {
    if (holdsSession(child, row)) {
      return CompleteUploadResponse{std::move(child), replaced.has_value()};
    }
  }
  return std::nullopt;
}

bool Uploader::settleUnclaimedSessions(const std::function<bool(const UnclaimedSession&)>& concerns,
                                       bool throwing, std::stop_token stop) {
  if (!holdsRunClaim()) return false;
  std::vector<UnclaimedSession> records;
  try {
    records = unclaimedSessions(*database_);
  } catch (const std::exception& error) {
    logger_.error(std::string("the unclaimed upload sessions could not be read: ") + error.what());
    return true;
  }
  bool left = false;
  for (const UnclaimedSession& unclaimed : records) {
    if (stop.stop_requested()) return true;
    if (concerns && !concerns(unclaimed)) continue;
    {
      MutexLock lock(mutex_);
      if (completingSessions_.contains(unclaimed.session.uploadId)) continue;
    }
    try {
      if (!settleUnclaimedSession(unclaimed, stop)) left = true;
    } catch (const DatabaseError& error) {
      logger_.error(std::string("an unclaimed upload session was not settled: ") + error.what());
      left = true;
    } catch (const std::exception& error) {
      if (throwing) throw;
      logger_.info(std::string("an unclaimed upload session waits: ") + error.what());
      left = true;
    }
  }
  return left;
}

bool Uploader::settleUnclaimedSessionsOf(const UploadRecord& row, const NodeRecord& node,
                                         std::stop_token stop) {
  const std::optional<std::string> target = replacedNode(row, node);
  auto concerns = [&](const UnclaimedSession& unclaimed) {
    return unclaimed.session.replacedNodeId ? unclaimed.session.replacedNodeId == target
                                            : unclaimed.parentId == row.parentId;
  };
  awaitCompletionsOf(row.id.value_or(0), unclaimedSessions(*database_), concerns, stop);
  bool concerned = false;
  settleUnclaimedSessions(
      [&](const UnclaimedSession& unclaimed) {
        const bool chosen = concerns(unclaimed);
        concerned = concerned || chosen;
        return chosen;
      },
      true, std::move(stop));
  return concerned;
}

void Uploader::awaitCompletionsOf(std::int64_t id, const std::vector<UnclaimedSession>& unclaimed,
                                  const std::function<bool(const UnclaimedSession&)>& concerns,
                                  std::stop_token stop) {
  std::set<std::string> sessions;
  for (const UnclaimedSession& session : unclaimed) {
    if (concerns(session)) sessions.insert(session.session.uploadId);
  }
  auto completing = [&]() REQUIRES(mutex_) {
    for (const std::string& uploadId : sessions) {
      if (completingSessions_.contains(uploadId)) return true;
    }
    return false;
  };
  {
    MutexLock lock(mutex_);
    if (!completing()) return;
  }
  // Its node is made, or about to be: a session opened now would find the name taken and make
  // "name (1)", or a conflict copy, beside a node its answer then sends to the trash. Another
  // attempt's completion ends within its server call's deadline.
  logger_.info("upload " + std::to_string(id) +
               " waits for the answer of a completion its file's name or node depends on");
  MutexLock lock(mutex_);
  completionsEnded_.wait(lock, stop, [&]() REQUIRES(mutex_) { return !completing(); });
  if (stop.stop_requested()) throw CancellationError();
}

bool Uploader::settleUnclaimedSession(const UnclaimedSession& unclaimed, std::stop_token stop) {
  const std::string& uploadId = unclaimed.session.uploadId;
  // The session as its row stood when it let it go: what findCompletedSession compares.
  UploadRecord made;
  made.id = unclaimed.session.id;
  made.nodeId = unclaimed.session.replacedNodeId;
  made.baseVersionId = unclaimed.session.baseVersionId;
  made.parentId = unclaimed.parentId;
  made.size = unclaimed.size;
  made.dirty = unclaimed.dirty;
  made.versionId = unclaimed.session.versionId;
  made.enc = unclaimed.enc;
  std::optional<CompleteUploadResponse> found = findCompletedSession(made, NodeRecord{}, stop);
  if (!found) {
    // It made nothing that is there: ended here, should it still be open.
    if (abortBounded(uploadId, retryBaseDelay_, stop) == AbortOutcome::unanswered) return false;
    database_->writer().write(
        [&](Transaction& transaction) { forgetUnclaimedSession(transaction, uploadId); },
        kRowDurability);
    return true;
  }
  if (keyRing_ && (found->node.encrypted || !found->node.name)) {
    found->node.name = found->node.encryptedName ? keyRing_->decryptName(*found->node.encryptedName)
                                                 : std::nullopt;
  }
  std::optional<CompletionRecord> record;
  try {
    record = database_->writer().write([&](Transaction& transaction) {
      // An attempt that had the answer after all, or another pass, may have settled it meanwhile.
      if (!isUnclaimedSession(transaction, uploadId)) return std::optional<CompletionRecord>();
      return std::optional(recordCompletion(*database_, transaction, *found, unclaimed.session));
    });
  } catch (const UploadError& refusal) {
    logger_.error("an unclaimed upload session's node " + found->node.id +
                  " is not taken: " + refusal.what());
    database_->writer().write(
        [&](Transaction& transaction) { forgetUnclaimedSession(transaction, uploadId); },
        kRowDurability);
    return true;
  }
  if (!record) return true;
  logger_.info("an upload whose answer was never recorded had completed into node " +
               found->node.id);
  if (notify_) notify_(DarwinNotification::dbChanged);
  return !record->strayNodeId || trashRemovedUpload(*record->strayNodeId, stop);
}

}  // namespace varnel
