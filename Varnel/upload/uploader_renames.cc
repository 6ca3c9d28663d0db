// The renames the server has not been told of: a file renamed while the session of its first
// upload already named it otherwise is created under the earlier name; once it exists, the name
// and folder the user gave it last are sent, and what the server answers is stored.

#include <exception>
#include <optional>
#include <utility>

#include "Varnel/models/api_error.h"
#include "Varnel/upload/upload_database.h"
#include "Varnel/upload/uploader.h"

namespace varnel {
namespace {

// How many times one pass reads the records again after a rename recorded while it sent.
constexpr int kRenameRounds = 4;

ParentReference folderReference(const std::string& parentId) {
  return parentId == NodeRecord::rootId ? ParentReference::root()
                                        : ParentReference::folder(parentId);
}

bool isNameTaken(const APIError& error) { return error.status == 409; }

// Refusals that no later try changes: the node or the folder is gone, or the server says no.
bool endsTheRename(const APIError& error) {
  return error.status == 400 || error.status == 403 || error.status == 404;
}

}  // namespace

bool Uploader::sendPendingRenames(std::stop_token stop) {
  // A rename into a name that another rename of this pass frees waits for it; renames that only
  // wait for one another (names swapped) step aside to alternative names in the next round, which
  // frees the names they wait for, and take the names the user gave them in the round after.
  bool waitForRenames = true;
  for (int round = 0; round < kRenameRounds; ++round) {
    std::vector<PendingRename> renames;
    try {
      renames = database_->sendablePendingRenames();
    } catch (const std::exception& error) {
      logger_.error(std::string("the pending renames could not be read: ") + error.what());
      return true;
    }
    bool left = false;
    bool superseded = false;
    bool stored = false;
    bool waited = false;
    bool steppedAside = false;
    for (const PendingRename& rename : renames) {
      if (stop.stop_requested()) return true;
      switch (sendPendingRename(rename, waitForRenames, stop)) {
        case RenameOutcome::stored:
          stored = true;
          break;
        case RenameOutcome::superseded:
          superseded = true;
          break;
        case RenameOutcome::waitsForRename:
          waited = true;
          left = true;
          break;
        case RenameOutcome::steppedAside:
          steppedAside = true;
          left = true;
          break;
        case RenameOutcome::later:
          left = true;
          break;
      }
    }
    // A rename stored after another stepped aside may have freed the name that one waits for.
    if (superseded || ((waited || steppedAside) && stored)) continue;
    if (!waited || !waitForRenames) return left;
    waitForRenames = false;
  }
  return true;
}

Uploader::RenameOutcome Uploader::sendPendingRename(const PendingRename& rename,
                                                    bool waitForRenames, std::stop_token stop) {
  const std::string what = "the rename of row " + std::to_string(rename.inode);
  DriveNode node;
  bool stepAside = false;
  try {
    std::optional<RenameMove> moved = moveToFreeName(rename, waitForRenames, stop);
    if (!moved) return RenameOutcome::waitsForRename;
    node = std::move(moved->node);
    stepAside = moved->stepAside;
  } catch (const APIError& error) {
    if (!endsTheRename(error)) {
      logger_.info(what + " waits: " + error.what());
      return RenameOutcome::later;
    }
    logger_.error(what + " was refused; the server keeps its name: " + error.what());
    try {
      database_->writer().write([&](Transaction& tx) {
        database_->finishPendingRename(tx, rename.inode, rename.revision);
      });
    } catch (const std::exception& failure) {
      logger_.error(what + " was not finished: " + failure.what());
    }
    return RenameOutcome::stored;
  } catch (const std::exception& error) {
    logger_.info(what + " waits: " + error.what());
    return RenameOutcome::later;
  }
  if (keyRing_ && (node.encrypted || !node.name)) {
    node.name = node.encryptedName ? keyRing_->decryptName(*node.encryptedName) : std::nullopt;
  }
  bool finished = false;
  try {
    finished = database_->writer().write([&](Transaction& tx) {
      // A node stepped aside keeps its record, so that the row keeps the user's name here.
      if (!stepAside && !database_->finishPendingRename(tx, rename.inode, rename.revision)) {
        return false;
      }
      database_->applyRemote(tx, node);
      return true;
    });
  } catch (const std::exception& error) {
    logger_.error(what + " was sent but not stored: " + error.what());
    return RenameOutcome::later;
  }
  if (!finished) return RenameOutcome::superseded;
  if (notify_) notify_(DarwinNotification::dbChanged);
  return stepAside ? RenameOutcome::steppedAside : RenameOutcome::stored;
}

std::optional<Uploader::RenameMove> Uploader::moveToFreeName(const PendingRename& rename,
                                                             bool waitForRenames,
                                                             std::stop_token stop) {
  auto moveTo = [&](const std::string& name) {
    NodeName serverName = keyRing_ ? keyRing_->encryptNameIfNeeded(name) : NodeName::plain(name);
    return bounded(stop, [&](std::stop_token call) {
      return api_->moveNode(*rename.nodeId, serverName, folderReference(rename.parentId), call);
    });
  };
  bool stepAside = false;
  try {
    return RenameMove{moveTo(rename.name)};
  } catch (const APIError& error) {
    if (!isNameTaken(error)) throw;
    // Held by a node an upload made for content no name holds here any more: the rename waits
    // until that node is in the trash, rather than take another name.
    bool heldByUpload = false;
    bool heldByRename = false;
    database_->writer().read([&](Transaction& transaction) {
      heldByUpload = database_->uploadMayHoldName(transaction, rename.parentId);
      // Or by the node of another file whose rename is not sent yet: it frees the name once sent.
      // One of a row not yet bound to its node cannot be sent before its upload's answer.
      heldByRename =
          database_->renameMayFreeName(transaction, rename.inode, rename.parentId, !waitForRenames);
      // Renames that only wait for one another (names swapped): each steps aside in turn, so that
      // none keeps an alternative name once the one it waited for is sent.
      stepAside = !heldByRename && !waitForRenames &&
                  database_->renameMayFreeName(transaction, rename.inode, rename.parentId, false);
    });
    if (heldByUpload) throw;
    if (heldByRename) return std::nullopt;
  }
  // Another item took the name on the server: the file goes under the first free alternative,
  // as a new file whose name is taken does.
  std::optional<APIError> last;
  for (const std::string& alternative :
       freeAltNames(*database_, rename.name, rename.parentId, rename.inode)) {
    try {
      return RenameMove{moveTo(alternative), stepAside};
    } catch (const APIError& error) {
      if (!isNameTaken(error)) throw;
      last = error;
    }
  }
  if (last) throw *last;
  throw APIError(409, "no free name for " + rename.name, std::nullopt, std::nullopt);
}

bool Uploader::trashRemovedUpload(const std::string& nodeId, std::stop_token stop) {
  try {
    bounded(std::move(stop), [&](std::stop_token call) { api_->trashNode(nodeId, call); });
  } catch (const APIError& error) {
    // Gone from the server already: what was asked.
    if (error.status != 404) {
      logger_.error("the file removed during its upload stays on the server for now: " +
                    std::string(error.what()));
      return false;
    }
  } catch (const std::exception& error) {
    logger_.error("the file removed during its upload stays on the server for now: " +
                  std::string(error.what()));
    return false;
  }
  try {
    database_->forgetStrayNode(nodeId);
  } catch (const std::exception& error) {
    // Asked again later, which the server takes as done already.
    logger_.error(std::string("a trashed stray node stays recorded: ") + error.what());
  }
  return true;
}

bool Uploader::trashStrayNodes(std::stop_token stop) {
  std::vector<std::string> nodes;
  try {
    nodes = database_->strayNodes();
  } catch (const std::exception& error) {
    logger_.error(std::string("the stray nodes could not be read: ") + error.what());
    return true;
  }
  bool left = false;
  for (const std::string& node : nodes) {
    if (stop.stop_requested()) return true;
    if (!trashRemovedUpload(node, stop)) left = true;
  }
  return left;
}

}  // namespace varnel
