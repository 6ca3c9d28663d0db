// Varnel/models/upload_session.h
//
// The answers that hand out presigned part URLs: the new upload session (UploadSession) with its
// mode (UploadMode), and further part URLs (UploadPartsResponse). Plain values; equatable and
// hashable field by field.

#ifndef VARNEL_MODELS_UPLOAD_SESSION_H_
#define VARNEL_MODELS_UPLOAD_SESSION_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Varnel/models/closed_enumeration.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/url.h"

namespace varnel {

enum class UploadMode { single, multipart };

template <>
struct ClosedEnumeration<UploadMode> {
  static constexpr std::string_view name = "UploadMode";
  static constexpr std::array<std::string_view, 2> rawValues{"single", "multipart"};
  static constexpr std::optional<UploadMode> fallback{};
};

// One presigned part URL; holds credentials, so never log it.
struct UploadPartURL {
  std::int64_t partNumber;
  Url url;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("partNumber", &UploadPartURL::partNumber),
                      requiredField("url", &UploadPartURL::url)};
  }
  friend bool operator==(const UploadPartURL&, const UploadPartURL&) = default;
};

struct UploadSession {
  std::string uploadId;
  std::optional<std::string> versionId;
  UploadMode mode;
  std::int64_t partSize;  // bytes sent per part but the last (stored, encrypted bytes if encrypted)
  std::int64_t partCount;
  std::optional<std::int64_t> storedSize;  // the size of the content as stored
  std::vector<UploadPartURL> parts;        // may be empty
  Date expiresAt;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("uploadId", &UploadSession::uploadId),
                      optionalField("versionId", &UploadSession::versionId),
                      requiredField("mode", &UploadSession::mode),
                      requiredField("partSize", &UploadSession::partSize),
                      requiredField("partCount", &UploadSession::partCount),
                      optionalField("storedSize", &UploadSession::storedSize),
                      requiredField("parts", &UploadSession::parts),
                      requiredField("expiresAt", &UploadSession::expiresAt)};
  }
  friend bool operator==(const UploadSession&, const UploadSession&) = default;
};

struct UploadPartsResponse {
  std::vector<UploadPartURL> parts;
  Date expiresAt;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("parts", &UploadPartsResponse::parts),
                      requiredField("expiresAt", &UploadPartsResponse::expiresAt)};
  }
  friend bool operator==(const UploadPartsResponse&, const UploadPartsResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_UPLOAD_SESSION_H_
