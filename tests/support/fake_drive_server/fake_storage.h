// tests/support/fake_drive_server/fake_storage.h
//
// The object storage behind the fake drive server's presigned addresses. An address handed out by
// "downloads/urls" is "http://127.0.0.1:<port>/storage/<node id>/<version id>?
// expires=<unix seconds>"; a GET of it answers the object stored under the version id, honouring a
// one-range "Range" header with 206, the exact bytes and "Content-Range" (a GET without "Range"
// gets 200 and the whole object). An address whose expiry has passed on the server's clock
// (FakeDriveState::now) is refused with 403, an unknown version with 404.
//
// Parts of uploads arrive the same way: a part address handed out by the upload routes is
// "http://127.0.0.1:<port>/storage/uploads/<upload id>/<part number>?expires=<unix seconds>", and
// a PUT of it keeps the body as that part (replacing an earlier one) and answers 200 with the
// part's entity tag in "ETag". A PUT is refused with 403 once its address has expired and with
// 404 when the upload does not take parts (it was never opened, or it was completed or aborted).
//
// Objects are stored as bytes, or as a generated pattern of any length that costs no memory (so a
// 1 GiB object can be served), or encrypted with the content format under a new file key of a key
// ring. Bodies are written in pieces of `pieceSize`, never copied whole.
//
// Tests change how GETs are answered (ignore "Range", a short body, a wrong or missing
// "Content-Range", a status instead of the object, a delay, a slow body, a hang) and how PUTs are
// answered (a status instead of keeping the part, no "ETag", a slow answer, a hang), and read the
// logs of GETs and PUTs and the bytes sent per version. Thread-safe; the server's handler threads
// call `serve` and `servePart`.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_STORAGE_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_STORAGE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/keys/key_ring.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/mutex.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace varnel::testing {

// How GETs of stored objects are answered. A plain value; the default is a well-behaved store.
struct StorageBehaviour {
  bool ignoresRange = false;           // 200 with the whole object whatever "Range" asks
  std::int64_t shortBy = 0;            // the body (and its announced length) lacks its last N bytes
  bool wrongContentRange = false;      // a 206 names the range one byte further on
  bool omitsContentRange = false;      // a 206 without "Content-Range"
  bool hidesLength = false;            // the body goes chunked, without "Content-Length"
  bool hidesTotal = false;             // a 206's "Content-Range" gives the complete length as "*"
  std::chrono::milliseconds delay{0};  // before the answer's head
  std::chrono::milliseconds pieceDelay{0};  // before each body piece after the first
  bool hangs = false;                       // until releaseHangs() or the server stops
};

// How part PUTs are answered. A plain value; the default keeps every part and answers its tag.
struct PartUploadBehaviour {
  bool omitsETag = false;          // a 200 without "ETag"
  std::string etagField = "ETag";  // the name the entity tag is sent under ("etag", "ETAG")
  // Keeps only the size and the entity tag of each part, not its bytes, so that a benchmark can
  // send gigabytes; a completion then checks the parts but stores an empty object.
  bool discardsBodies = false;
  std::chrono::milliseconds delay{0};  // a slow transfer: the answer waits this long
  bool hangs = false;                  // until releaseHangs() or the server stops
  // With a part number: the PUTs of that part and of later ones hang as `hangs` makes them.
  std::int64_t hangsFromPart = 0;
};

// One part PUT as received, and the status it was answered with.
struct StoragePut {
  std::string uploadId;
  std::int64_t partNumber = 0;
  std::int64_t size = 0;  // body bytes received
  int status = 0;
  bool hasAuthorization = false;  // the request carried an "Authorization" field
};

// A part kept for an upload.
struct StoredPart {
  Bytes bytes;       // empty when the storage discards bodies
  std::string etag;  // as answered in "ETag", quotes included
  std::int64_t size = 0;
};

// One GET of the storage as received, and the status it was answered with.
struct StorageGet {
  std::string nodeId;
  std::string versionId;
  std::optional<std::string> range;  // the "Range" value as sent
  int status = 0;
  bool hasAuthorization = false;  // the request carried an "Authorization" field
};

class FakeStorage final {
 public:
  static constexpr std::size_t pieceSize = 256 * 1024;

  // The byte at `offset` of a generated object; it varies with all bits of the offset, so that a
  // slice taken from the wrong place shows.
  static std::uint8_t patternByte(std::int64_t offset);
  // `length` bytes of the generated pattern from `offset`.
  static Bytes patternBytes(std::int64_t offset, std::int64_t length);

  // Stores `content` under `versionId`, replacing what was there.
  void put(const std::string& versionId, Bytes content);
  // Stores a generated object of `size` bytes (patternByte of each offset).
  void putPattern(const std::string& versionId, std::int64_t size);
  // Stores `plaintext` encrypted with the content format under a new file key of `keyRing`
  // (which must be unlocked) and returns the encryption information of the version.
  FileEncryption putEncrypted(const std::string& versionId, ByteView plaintext, KeyRing& keyRing);
  void remove(const std::string& versionId);

  // Lets PUTs keep parts for `uploadId` (the upload routes open a session's parts when they create
  // it), and ends that: `closeUpload` drops the parts kept and refuses further PUTs with 404.
  void openUpload(const std::string& uploadId);
  void closeUpload(const std::string& uploadId);
  // The parts kept for `uploadId`, by part number.
  std::map<std::int64_t, StoredPart> parts(const std::string& uploadId) const;

  void setBehaviour(const StorageBehaviour& behaviour);
  void setPartBehaviour(const PartUploadBehaviour& behaviour);
  // Answers the next `times` part PUTs with `status`, keeping nothing (0 `times`: every PUT from
  // now on), before any other rule.
  void failNextPuts(int status, int times = 1);
  // Answers the next `times` GETs with `status` and no object (0 `times`: every GET from now on),
  // before any other rule.
  void failNext(int status, int times = 1);
  // Wakes every hanging GET and PUT; it then answers as usual.
  void releaseHangs();

  std::vector<StorageGet> gets() const;
  // GETs of `versionId`, and of it with the "Range" value `range`.
  std::size_t getCount(std::string_view versionId) const;
  std::size_t getCount(std::string_view versionId, std::string_view range) const;
  // Body bytes handed to clients' connections for `versionId`.
  std::int64_t bytesSent(std::string_view versionId) const;
  std::vector<StoragePut> puts() const;
  // PUTs of part `partNumber` of `uploadId`.
  std::size_t putCount(std::string_view uploadId, std::int64_t partNumber) const;
  void clearLog();

  // Called by the server for "/storage/<node id>/<version id>" with its clock's time.
  void serve(const httplib::Request& request, httplib::Response& response, Date now);
  // Called by the server for a PUT of "/storage/uploads/<upload id>/<part number>".
  void servePart(const httplib::Request& request, httplib::Response& response, Date now);
  // Ends hangs and delays for good; called when the server stops.
  void stop();

 private:
  struct Object;
  // A status that answers the next requests instead of their own answer.
  struct ForcedStatus {
    int status = 0;  // 0: none
    int times = 0;   // answers left; 0: every one
    // The status for the next request (0 for none), counting it.
    int take();
  };
  // Waits out `delay`, then, for a hanging answer, for the first release after the request was
  // logged (`releaseGeneration`: the count of releases then), so that a test that sees the
  // request and releases it at once never leaves it waiting.
  bool waitUntilDue(std::chrono::milliseconds delay, bool hangs, std::size_t releaseGeneration);
  void countBytes(const std::string& versionId, std::int64_t count);
  void answer(httplib::Response& response, int status, std::shared_ptr<const Object> object,
              std::int64_t start, std::int64_t length, const std::string& versionId,
              const StorageBehaviour& behaviour);

  mutable Mutex mutex_;
  std::condition_variable_any released_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::size_t releaseGeneration_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::shared_ptr<const Object>, std::less<>> objects_;  // guarded
  StorageBehaviour behaviour_;                                                 // guarded
  ForcedStatus forcedGet_;                                                     // guarded
  std::vector<StorageGet> log_;                                                // guarded
  std::map<std::string, std::int64_t, std::less<>> bytesSent_;                 // guarded
  // Parts by upload id; an upload that takes parts has an entry (maybe empty).
  std::map<std::string, std::map<std::int64_t, StoredPart>, std::less<>> parts_;  // guarded
  PartUploadBehaviour partBehaviour_;                                             // guarded
  ForcedStatus forcedPut_;                                                        // guarded
  std::vector<StoragePut> putLog_;                                                // guarded
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_STORAGE_H_
