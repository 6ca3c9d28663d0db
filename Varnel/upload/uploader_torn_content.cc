// The rows whose content may not have survived a power loss: kept, never sent.

#include <filesystem>
#include <string>
#include <system_error>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/os/page_cache_epoch.h"
#include "Varnel/store/upload_status.h"
#include "Varnel/upload/upload_error.h"
#include "Varnel/upload/upload_failure_class.h"
#include "Varnel/upload/upload_failure_record.h"
#include "Varnel/upload/uploader.h"

namespace varnel {
namespace {

// The suffix of a staging file set aside: no sweep of the staging folder removes it.
constexpr const char* kSetAsideSuffix = ".power-loss";

// The server's version of the node, or none when the server no longer has it.
std::optional<DriveNode> serverVersion(APIClient& api, const std::string& id,
                                       std::stop_token stop) {
  try {
    DriveNode node = api.fetchNode(id, std::move(stop)).node;
    if (node.isRemoved() || node.id != id) return std::nullopt;
    return node;
  } catch (const APIError& error) {
    if (error.status == 404) return std::nullopt;
    throw;
  }
}

}  // namespace

bool Uploader::keepTornContent(const UploadRecord& row, const NodeRecord& node,
                               std::stop_token stop) {
  std::optional<std::string> recorded = database_->writer().read(
      [&](Transaction& tx) { return database_->unsyncedEpoch(tx, *row.id); });
  if (!recorded) return false;
  std::string epoch;
  try {
    epoch = pageCacheEpoch(stagingDirectory_);
  } catch (const std::system_error& error) {
    logger_.error(std::string("the staging folder's cache epoch is unknown: ") + error.what());
  }
  // The cache that held the unsynced writes is still there (the process that made them was only
  // stopped or killed): every read of the file sees them.
  if (!epoch.empty() && *recorded == epoch) return false;

  std::optional<DriveNode> server;
  if (node.id) server = serverVersion(*api_, *node.id, stop);
  const std::string message = uploadErrorMessage(std::make_exception_ptr(UploadError::failed(
      "its local copy was not yet on the disk when the power was lost, and may be damaged; "
      "it was kept and not sent")));
  UploadFailureCleanup cleanup;
  bool setAside = false;
  std::optional<UploadRecord> kept =
      database_->writer().write([&](Transaction& tx) -> std::optional<UploadRecord> {
        // Written again since this attempt read the row: a record of this epoch now, or none.
        std::optional<std::string> now = database_->unsyncedEpoch(tx, *row.id);
        std::optional<UploadRecord> live = database_->upload(tx, *row.id);
        if (now != recorded || !live || live->status == UploadStatus::writing) return std::nullopt;
        std::optional<UploadRecord> failed = modifyUploadRecord(
            tx, *row.id,
            [&](UploadRecord& r) {
              cleanup = recordUploadFailure(r, message, UploadFailureClass::fatal, clock_->now());
            },
            database_->clock());
        // The failure tells of the content from now on: a write the user makes to the file after
        // this starts a record of its own epoch, and its commit is sent.
        if (failed) database_->markSynced(tx, *row.id, *recorded);
        std::optional<NodeRecord> current = database_->node(tx, row.nodeInode);
        if (failed && server && current && current->id == server->id) {
          // The volume shows the server's version again; name and folder stay the row's own.
          current->size = server->size;
          current->versionId = server->versionId;
          current->sha256 = server->sha256;
          // A version this device uploaded keeps the header it made, as every listing keeps it.
          std::optional<FileEncryption> own =
              server->versionId ? database_->ownHeader(tx, server->id, *server->versionId)
                                : std::nullopt;
          current->enc = own ? own : server->enc;
          current->encrypted = server->encrypted;
          current->updatedAt = server->updatedAt;
          nodeRecordTable().update(tx, *current);
          setAside = true;
        }
        return failed;
      });
  if (!kept) return false;
  for (const std::string& uploadId : cleanup.abortIds) endSession(uploadId, kRetryBaseDelay, stop);
  removeSnapshot(cleanup.snapshotName);
  if (std::optional<std::filesystem::path> staging = stagingPath(row.stagingName);
      setAside && staging) {
    std::error_code ignored;
    std::filesystem::rename(*staging, staging->string() + kSetAsideSuffix, ignored);
  }
  logger_.error("upload " + std::to_string(*row.id) + " of \"" + row.name +
                "\" stopped: its content may have been torn by a power loss; it stays in the " +
                "staging file " + row.stagingName + (setAside ? kSetAsideSuffix : ""));
  if (notify_) notify_(DarwinNotification::dbChanged);
  publishProgress(*kept, 0, UploadProgress::State::failed(message));
  return true;
}

}  // namespace varnel
