// tests/support/fake_drive_server/storage_routes.cc
//
// GETs of stored objects and PUTs of upload parts through presigned addresses (fake_storage.h).
// The server's own handling of "Range" is switched off for these requests, so that every answer (a
// faithful 206, a 200 that ignores the range, a wrong "Content-Range") is exactly the one this
// file writes.

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/openssl/sha256.h"
#include "tests/support/fake_drive_server/fake_storage.h"

namespace varnel::testing {

// One stored object: bytes held in memory, or a generated pattern of `size` bytes.
struct FakeStorage::Object {
  Bytes bytes;
  std::int64_t size = 0;
  bool generated = false;

  // Copies [offset, offset + out.size()) of the object into `out`.
  void copy(std::int64_t offset, std::span<std::uint8_t> out) const {
    if (!generated) {
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      return;
    }
    for (std::size_t index = 0; index < out.size(); ++index) {
      out[index] = patternByte(offset + static_cast<std::int64_t>(index));
    }
  }
};

namespace {

constexpr std::string_view kStoragePrefix = "/storage/";
constexpr std::string_view kPartPrefix = "/storage/uploads/";

std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The one range of a "bytes=a-b" or "bytes=a-" value, clamped to the object: [start, end). None
// when the value is not such a range or starts past the object.
std::optional<std::pair<std::int64_t, std::int64_t>> parseRange(std::string_view value,
                                                                std::int64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> first = parseNumber(value.substr(0, dash));
  std::string_view lastText = value.substr(dash + 1);
  std::optional<std::int64_t> last = lastText.empty() ? size - 1 : parseNumber(lastText);
  if (!first || !last || *last < *first || *first >= size) return std::nullopt;
  return std::pair{*first, std::min(*last + 1, size)};
}

// Whether an address that expires at `expires` (unix seconds; none when it carries no expiry) is
// refused at `now`.
bool expired(const std::optional<std::int64_t>& expires, Date now) {
  if (!expires) return true;
  std::optional<Date> end = dateFromUnixTime(*expires);
  return !end || now > *end;
}

// The entity tag of a part: a quoted digest of its bytes.
std::string entityTag(ByteView bytes) {
  return "\"" + hexEncode(sha256(bytes)).substr(0, 32) + "\"";
}

}  // namespace

int FakeStorage::ForcedStatus::take() {
  if (status == 0) return 0;
  int taken = status;
  if (times > 0 && --times == 0) status = 0;
  return taken;
}

std::uint8_t FakeStorage::patternByte(std::int64_t offset) {
  auto value = static_cast<std::uint64_t>(offset);
  return static_cast<std::uint8_t>(value ^ ((value >> 8) * 31) ^ ((value >> 16) * 7) ^
                                   (value >> 24));
}

Bytes FakeStorage::patternBytes(std::int64_t offset, std::int64_t length) {
  Bytes bytes(static_cast<std::size_t>(length));
  Object{{}, offset + length, true}.copy(offset, bytes);
  return bytes;
}

void FakeStorage::put(const std::string& versionId, Bytes content) {
  auto object = std::make_shared<Object>();
  object->size = static_cast<std::int64_t>(content.size());
  object->bytes = std::move(content);
  MutexLock lock(mutex_);
  objects_[versionId] = std::move(object);
}

void FakeStorage::putPattern(const std::string& versionId, std::int64_t size) {
  auto object = std::make_shared<Object>(Object{{}, size, true});
  MutexLock lock(mutex_);
  objects_[versionId] = std::move(object);
}

FileEncryption FakeStorage::putEncrypted(const std::string& versionId, ByteView plaintext,
                                         KeyRing& keyRing) {
  NewFileKey fileKey = keyRing.newFileKey();
  ContentCipher cipher(static_cast<std::int64_t>(plaintext.size()), fileKey.key);
  put(versionId, cipher.encrypt(plaintext, 0));
  return fileKey.encryption;
}

void FakeStorage::remove(const std::string& versionId) {
  MutexLock lock(mutex_);
  objects_.erase(versionId);
}

void FakeStorage::setBehaviour(const StorageBehaviour& behaviour) {
  MutexLock lock(mutex_);
  behaviour_ = behaviour;
}

void FakeStorage::failNext(int status, int times) {
  MutexLock lock(mutex_);
  forcedGet_ = ForcedStatus{status, times};
}

void FakeStorage::openUpload(const std::string& uploadId) {
  MutexLock lock(mutex_);
  parts_.try_emplace(uploadId);
}

void FakeStorage::closeUpload(const std::string& uploadId) {
  MutexLock lock(mutex_);
  parts_.erase(uploadId);
}

std::map<std::int64_t, StoredPart> FakeStorage::parts(const std::string& uploadId) const {
  MutexLock lock(mutex_);
  auto found = parts_.find(uploadId);
  return found == parts_.end() ? std::map<std::int64_t, StoredPart>{} : found->second;
}

void FakeStorage::setPartBehaviour(const PartUploadBehaviour& behaviour) {
  MutexLock lock(mutex_);
  partBehaviour_ = behaviour;
}

void FakeStorage::failNextPuts(int status, int times) {
  MutexLock lock(mutex_);
  forcedPut_ = ForcedStatus{status, times};
}

void FakeStorage::releaseHangs() {
  {
    MutexLock lock(mutex_);
    ++releaseGeneration_;
  }
  released_.notify_all();
}

void FakeStorage::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
}

std::vector<StorageGet> FakeStorage::gets() const {
  MutexLock lock(mutex_);
  return log_;
}

std::size_t FakeStorage::getCount(std::string_view versionId) const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      log_.begin(), log_.end(), [&](const StorageGet& get) { return get.versionId == versionId; }));
}

std::size_t FakeStorage::getCount(std::string_view versionId, std::string_view range) const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& get) {
    return get.versionId == versionId && get.range == range;
  }));
}

std::int64_t FakeStorage::bytesSent(std::string_view versionId) const {
  MutexLock lock(mutex_);
  auto found = bytesSent_.find(versionId);
  return found == bytesSent_.end() ? 0 : found->second;
}

std::vector<StoragePut> FakeStorage::puts() const {
  MutexLock lock(mutex_);
  return putLog_;
}

std::size_t FakeStorage::putCount(std::string_view uploadId, std::int64_t partNumber) const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(putLog_.begin(), putLog_.end(), [&](auto& put) {
    return put.uploadId == uploadId && put.partNumber == partNumber;
  }));
}

void FakeStorage::clearLog() {
  MutexLock lock(mutex_);
  log_.clear();
  bytesSent_.clear();
  putLog_.clear();
}

bool FakeStorage::waitUntilDue(std::chrono::milliseconds delay, bool hangs,
                               std::size_t releaseGeneration) {
  MutexLock lock(mutex_);
  if (delay.count() > 0)
    released_.wait_for(lock, delay, [&]() REQUIRES(mutex_) { return stopping_; });
  if (hangs) {
    released_.wait(lock, [&]() REQUIRES(mutex_) {
      return stopping_ || releaseGeneration_ != releaseGeneration;
    });
  }
  return !stopping_;
}

void FakeStorage::countBytes(const std::string& versionId, std::int64_t count) {
  MutexLock lock(mutex_);
  bytesSent_[versionId] += count;
}

void FakeStorage::serve(const httplib::Request& request, httplib::Response& response, Date now) {
  // The handler answers "Range" itself; left in place, the server would cut the body again.
  const_cast<httplib::Request&>(request).ranges.clear();

  StorageGet get;
  std::string_view path = request.path;
  path.remove_prefix(std::min(path.size(), kStoragePrefix.size()));
  std::size_t slash = path.find('/');
  get.nodeId = std::string(path.substr(0, slash));
  if (slash != std::string_view::npos) get.versionId = std::string(path.substr(slash + 1));
  if (request.has_header("Range")) get.range = request.get_header_value("Range");
  get.hasAuthorization = request.has_header("Authorization");
  std::optional<std::int64_t> expires = parseNumber(request.get_param_value("expires"));

  StorageBehaviour behaviour;
  std::shared_ptr<const Object> object;
  int forced = 0;
  {
    MutexLock lock(mutex_);
    behaviour = behaviour_;
    if (auto found = objects_.find(get.versionId); found != objects_.end()) object = found->second;
    forced = forcedGet_.take();
  }

  int status = 200;
  std::int64_t start = 0;
  std::int64_t length = object ? object->size : 0;
  if (forced != 0) {
    status = forced;
  } else if (expired(expires, now)) {
    status = 403;
  } else if (!object) {
    status = 404;
  } else if (get.range && !behaviour.ignoresRange) {
    if (auto range = parseRange(*get.range, object->size)) {
      status = 206;
      start = range->first;
      length = range->second - range->first;
    } else {
      status = 416;
    }
  }
  get.status = status;
  std::size_t releaseGeneration = 0;
  {
    MutexLock lock(mutex_);
    log_.push_back(get);
    releaseGeneration = releaseGeneration_;
  }

  if (!waitUntilDue(behaviour.delay, behaviour.hangs, releaseGeneration)) {
    response.status = 503;
    return;
  }
  if (status == 206 && !behaviour.omitsContentRange) {
    std::int64_t shift = behaviour.wrongContentRange ? 1 : 0;
    response.set_header("Content-Range",
                        "bytes " + std::to_string(start + shift) + "-" +
                            std::to_string(start + shift + length - 1) + "/" +
                            (behaviour.hidesTotal ? "*" : std::to_string(object->size)));
  }
  if (status == 416) {
    response.set_header("Content-Range", "bytes */" + std::to_string(object->size));
  }
  if (status != 200 && status != 206) {
    response.status = status;
    response.set_content("storage refused the request", "text/plain");
    return;
  }
  length = std::max<std::int64_t>(0, length - behaviour.shortBy);
  answer(response, status, std::move(object), start, length, get.versionId, behaviour);
}

void FakeStorage::servePart(const httplib::Request& request, httplib::Response& response,
                            Date now) {
  StoragePut put;
  std::string_view path = request.path;
  path.remove_prefix(std::min(path.size(), kPartPrefix.size()));
  std::size_t slash = path.find('/');
  put.uploadId = std::string(path.substr(0, slash));
  std::optional<std::int64_t> partNumber =
      slash == std::string_view::npos ? std::nullopt : parseNumber(path.substr(slash + 1));
  put.partNumber = partNumber.value_or(0);
  put.size = static_cast<std::int64_t>(request.body.size());
  put.hasAuthorization = request.has_header("Authorization");
  std::optional<std::int64_t> expires = parseNumber(request.get_param_value("expires"));

  PartUploadBehaviour behaviour;
  std::size_t releaseGeneration = 0;
  std::string etag = entityTag(
      ByteView(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()));
  {
    MutexLock lock(mutex_);
    behaviour = partBehaviour_;
    auto upload = parts_.find(put.uploadId);
    if (int forced = forcedPut_.take(); forced != 0) {
      put.status = forced;
    } else if (expired(expires, now)) {
      put.status = 403;
    } else if (upload == parts_.end() || !partNumber || *partNumber < 1) {
      put.status = 404;
    } else {
      put.status = 200;
      Bytes kept;
      if (!behaviour.discardsBodies) kept.assign(request.body.begin(), request.body.end());
      upload->second.insert_or_assign(*partNumber, StoredPart{std::move(kept), etag, put.size});
    }
    putLog_.push_back(put);
    releaseGeneration = releaseGeneration_;
  }

  const bool hangs =
      behaviour.hangs || (behaviour.hangsFromPart > 0 && put.partNumber >= behaviour.hangsFromPart);
  if (!waitUntilDue(behaviour.delay, hangs, releaseGeneration)) {
    response.status = 503;
    return;
  }
  response.status = put.status;
  if (put.status != 200) {
    response.set_content("storage refused the part", "text/plain");
    return;
  }
  if (!behaviour.omitsETag) response.set_header(behaviour.etagField, etag);
  response.set_content("", "text/plain");
}

void FakeStorage::answer(httplib::Response& response, int status,
                         std::shared_ptr<const Object> object, std::int64_t start,
                         std::int64_t length, const std::string& versionId,
                         const StorageBehaviour& behaviour) {
  response.status = status;
  if (length == 0) {
    response.set_content("", "application/octet-stream");
    return;
  }
  // Writes the piece of the body at `offset`. Bytes are counted before they go out, so that a
  // client that has them always finds them counted.
  auto writePiece = [this, object, start, length, versionId, pause = behaviour.pieceDelay](
                        std::size_t offset, httplib::DataSink& sink) {
    if (offset > 0 && !waitUntilDue(pause, false, 0)) return false;
    auto count = std::min<std::int64_t>(pieceSize, length - static_cast<std::int64_t>(offset));
    const std::int64_t from = start + static_cast<std::int64_t>(offset);
    countBytes(versionId, count);
    if (!object->generated) {
      return sink.write(reinterpret_cast<const char*>(object->bytes.data() + from),
                        static_cast<std::size_t>(count));
    }
    // A buffer per serving thread, kept: a fresh piece of 256 KiB for every write would cost the
    // server a zero-fill and page faults that the benchmarks against it would measure.
    thread_local Bytes piece;
    piece.resize(static_cast<std::size_t>(count));
    object->copy(from, piece);
    return sink.write(reinterpret_cast<const char*>(piece.data()), piece.size());
  };
  if (!behaviour.hidesLength) {
    response.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [writePiece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return writePiece(offset, sink);
        });
    return;
  }
  response.set_chunked_content_provider(
      "application/octet-stream",
      [writePiece, length](std::size_t offset, httplib::DataSink& sink) {
        if (static_cast<std::int64_t>(offset) < length) return writePiece(offset, sink);
        sink.done();
        return true;
      });
}

}  // namespace varnel::testing
