// Varnel/upload/upload_database.h
//
// The uploader's own steps on the shared database: recording a completed upload together with
// its node in one transaction, the alternative names free beside a file,
// and the next time a waiting upload becomes due.

#ifndef VARNEL_UPLOAD_UPLOAD_DATABASE_H_
#define VARNEL_UPLOAD_UPLOAD_DATABASE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/models/completed_part.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/sqlite/transaction.h"
#include "Varnel/store/drive_database.h"

namespace varnel {

// Why the completion `response` of a session cannot be recorded for node row `nodeInode`, read
// inside the caller's transaction; none when it can. The session replaces the content of the
// server node `replacedNodeId` (none for a new file) with the version `sessionVersionId` (none
// when the server gave the session none). A completion is accepted only for the node its session
// was made for:
//   - an answer that is no conflict copy, of a session that replaces a node, names that node;
//     else "the completion names node <id>, not <replacedNodeId>";
//   - any other answer (a new file, a conflict copy) is a node of its own holding the session's
//     version; else "the completion names node <id> of version <v>, not the session's <version>";
//     and no other node row holds its id, unless that row holds the session's version too (the
//     change feed stored the node first); else "the completion names node <id>, which is another
//     file".
// Whether a node of its own exists on the server at all is for the caller to ask. Throws
// DatabaseError.
std::optional<std::string> completionRefusal(Transaction& transaction,
                                             const CompleteUploadResponse& response,
                                             std::int64_t nodeInode,
                                             const std::optional<std::string>& replacedNodeId,
                                             const std::optional<std::string>& sessionVersionId);

// Records the completed upload of row `id` (the upload of node row `nodeInode`, replacing the
// content of the server node `replacedNodeId`, none for a new file, with the session's version
// `sessionVersionId`) inside the caller's write transaction on `database`:
//   0. an answer that completionRefusal refuses is refused with UploadError::sessionUnusable of
//      its text, and nothing is written;
//   1. the answer's node is stored as a node of its own when the server kept the upload as a
//      conflict copy (DriveDatabase::applyRemote), otherwise it becomes the server node of the row
//      `nodeInode` (DriveDatabase::bindServerNode);
//   1a. when the row still holds the session (its version is `sessionVersionId`, the answer's
//      too) and has a header, that header, the one this device made, becomes the node's for that
//      version (DriveDatabase::recordOwnUpload), whatever header the answer names;
//   2. when the row still exists and the file changed during the upload (status writing, or
//      dirty), the row stays for another upload: it takes the node's id and version as its base
//      (unless the upload became a conflict copy), loses its session (every session field cleared,
//      `replacesUploadId` kept), becomes pending (a writing row stays writing) with attempts 0, no
//      last error and `updatedAt` now (the database's clock); `dirty` and `nextAttemptAt` stay.
//      Returns true;
//   3. otherwise the row is deleted (nothing when it is already gone). Returns false.
// Throws DatabaseError unchanged; the caller's transaction then rolls back whole.
bool applyCompletedUpload(const DriveDatabase& database, Transaction& transaction,
                          const CompleteUploadResponse& response, std::int64_t nodeInode,
                          std::int64_t id, const std::optional<std::string>& replacedNodeId,
                          const std::optional<std::string>& sessionVersionId);

// A completed session as the attempt that opened it made it: these do not change once the session
// exists, whatever happens to the row meanwhile.
struct CompletedSession {
  std::int64_t id = 0;                        // the upload row that opened it
  std::string uploadId;                       // the server's session
  std::optional<std::string> versionId;       // the version the session makes (none if not given)
  std::optional<std::string> replacedNodeId;  // the node it replaces; none for a new file
  std::optional<std::string> baseVersionId;   // the version of that node it was made on
};

// What recording a completion came to.
struct CompletionRecord {
  enum class Kind {
    recorded,   // the row is done and deleted
    requeued,   // the row stays for newer content (applyCompletedUpload)
    unclaimed,  // no row names the session any more: the answer was bound to nothing
  };
  Kind kind = Kind::recorded;
  // With `unclaimed`: the server node that holds content nobody has at its name here any more, to
  // be moved to the trash (none when the node is still wanted).
  std::optional<std::string> strayNodeId;
};

// Records the completion `response` of `session` inside the caller's write transaction, reading
// the rows as they stand now rather than as the attempt last saw them: a rename may have moved the
// row to another node (a pending file renamed over a synchronised one), another file may have
// taken its place, or the file may be gone.
//   - The row `session.id` still names `session.uploadId` and its node row exists: the completion
//     is the row's (applyCompletedUpload with the row's node inode as it is now): `recorded` or
//     `requeued`.
//   - Otherwise the answer binds to no row (`unclaimed`):
//       - a new version of the node the session replaces: where a node row holds that node, it
//         takes the answer (DriveDatabase::bindServerNode; this device made that version, from
//         content it has since replaced) and every upload row of it that was made on the
//         session's base version is made on the new one instead, its session (made on the old
//         base) reset, so that the content that replaced it is not taken for another device's
//         change and kept as a conflict copy. Where no row holds the node (removed here), the node
//         is the stray one.
//       - a node of its own (a new file, a conflict copy): its content is at no name here any
//         more, so the node is the stray one, and a row the change feed stored for it meanwhile
//         goes (unless it has upload rows of its own: then it was written since and is kept,
//         with the node).
//     The stray node is never reused for a row that now names another node: that row's node keeps
//     its identity (links, versions, the other devices' view), and its content is sent again as
//     that node's next version.
// Whatever it comes to, the session is no unclaimed one any more (forgetUnclaimedSession).
// Throws UploadError::sessionUnusable for a refused answer (nothing written) and DatabaseError.
CompletionRecord recordCompletion(const DriveDatabase& database, Transaction& transaction,
                                  const CompleteUploadResponse& response,
                                  const CompletedSession& session);

// A session that a row let go after its every part was sent ("unclaimed_sessions"): its
// completion may have made a node that no row knows of, because the answer came after the row let
// it go and the process ended before it came (a kill, a stop, a dropped answer). What the uploader
// needs to find that node: the session as the attempt that opened it made it, and the folder,
// size, change mark and header it was made with.
struct UnclaimedSession {
  CompletedSession session;
  std::string parentId;  // the folder of a new file's session ("root" at the top)
  std::int64_t size = 0;
  bool dirty = false;
  std::optional<FileEncryption> enc;
};

// The sessions recorded as unclaimed, by session id (a few rows at most: each goes once settled).
// Throws DatabaseError.
std::vector<UnclaimedSession> unclaimedSessions(const DriveDatabase& database);

// Forgets the unclaimed session `uploadId` inside the caller's transaction (nothing when it is not
// recorded). Throws DatabaseError.
void forgetUnclaimedSession(Transaction& transaction, const std::string& uploadId);

// Whether the session `uploadId` is still recorded as unclaimed, read inside the caller's
// transaction. Throws DatabaseError.
bool isUnclaimedSession(Transaction& transaction, const std::string& uploadId);

// Whether the folder whose server id is `folderId` ("root" at the top) has its row here, read
// inside the caller's transaction: false once it went on the server, with everything in it. One
// probe of the unique index of server ids. Throws DatabaseError.
bool folderStillHere(Transaction& transaction, const std::string& folderId);

// The alternative names (makeAltNames) for a file called `name` in folder `parentId` (a server id,
// "root" at the top) whose name is taken, leaving out every name whose key a node row of that
// folder other than the row `inode` holds. Each candidate is one probe of the folder's names, all
// in one read transaction, so that the cost does not grow with the folder. Throws DatabaseError.
std::vector<std::string> freeAltNames(const DriveDatabase& database, const std::string& name,
                                      const std::string& parentId, std::int64_t inode);

// The earliest `nextAttemptAt` later than `now` among the pending and uploading rows; none when
// no such row waits. Throws DatabaseError.
std::optional<Date> nextUploadWakeDate(const DriveDatabase& database, Date now);

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOAD_DATABASE_H_
