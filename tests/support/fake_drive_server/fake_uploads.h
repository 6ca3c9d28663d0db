// tests/support/fake_drive_server/fake_uploads.h
//
// The upload sessions of the fake drive server's account and the rules by which the server cuts
// them (upload_routes.cc serves them):
//   - POST "uploads" opens a session for a new file (a plain name, or an encrypted name with its
//     hash and alternative names, the first free one taken when the name is taken) or for new
//     content of a file ("nodeId", maybe "baseVersionId"), in one part or in numbered parts by
//     size. An encrypted session ("enc") stores the content format's size (16 bytes more per MiB
//     chunk) in parts of whole chunks (multiples of 1,048,592 bytes). The answer carries the
//     stored size, the session's expiry and the addresses of the first parts.
//   - POST "uploads/<id>/parts" hands out part addresses; the parts themselves go to the object
//     storage (fake_storage.h) by PUT.
//   - POST "uploads/<id>/complete" checks the parts' entity tags in order, assembles the object,
//     stores it under the session's version, and creates or updates the node (a conflict copy
//     when "baseVersionId" is no longer the node's version), which the change feed then carries.
//   - DELETE "uploads/<id>" aborts a session.
// A session that names a session it replaces ("replacesUploadId") ends that one and takes over
// its share links.
//
// Lives in FakeDriveState; not synchronised itself (the server guards the state). Tests change the
// rules and read the sessions through FakeDriveServer::withState.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_UPLOADS_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_UPLOADS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Varnel/crypto/upload_math.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/node_name.h"
#include "Varnel/models/upload_session.h"
#include "Varnel/platform/base/date.h"

namespace varnel::testing {

// How the server cuts sessions. A plain value.
struct FakeUploadRules {
  // Plaintext sizes above this go in numbered parts, others in one request.
  std::int64_t multipartThreshold = UploadMath::multipartThreshold;
  // Plaintext bytes per part; none: UploadMath::partSize of the size. An encrypted session rounds
  // it up to whole MiB, so that every part is whole content chunks.
  std::optional<std::int64_t> partSize;
  std::chrono::seconds sessionLifetime{24 * 3600};
  // How long after the server's `now` a part address expires (never after its session).
  std::chrono::seconds partURLLifetime{3600};
  // How many part addresses the answer that opens a session carries.
  std::int64_t firstPartURLs = 10;
};

// One session as the server keeps it. `name` or `encryptedName` is the name a new file gets.
struct FakeUpload {
  enum class State { open, completed, aborted, replaced };

  std::string uploadId;
  std::string versionId;  // the version the content becomes
  UploadMode mode = UploadMode::single;
  State state = State::open;
  std::optional<std::string> parentId;  // none: the root
  std::optional<std::string> nodeId;    // the file whose content it replaces
  std::optional<std::string> baseVersionId;
  std::optional<std::string> name;
  std::optional<EncryptedName> encryptedName;
  std::optional<EncryptedName> conflictName;
  std::optional<std::string> mimeType;
  std::optional<FileEncryption> enc;
  std::optional<std::string> replacesUploadId;
  std::int64_t size = 0;        // plaintext
  std::int64_t storedSize = 0;  // the bytes the parts carry together
  std::int64_t partSize = 0;    // stored bytes of every part but the last
  std::int64_t partCount = 1;
  Date expiresAt{};
  std::optional<std::string> nodeIdCompleted;  // the node the completion created or updated
};

struct FakeUploads {
  FakeUploadRules rules;
  std::map<std::string, FakeUpload> sessions;  // every session ever opened, by upload id

  // The session `uploadId` while it is open; null otherwise.
  FakeUpload* open(const std::string& uploadId);
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_UPLOADS_H_
