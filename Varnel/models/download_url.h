// Varnel/models/download_url.h
//
// A presigned, time-limited URL for reading one version of one file. Plain value; equatable and
// hashable field by field. All fields required.

#ifndef VARNEL_MODELS_DOWNLOAD_URL_H_
#define VARNEL_MODELS_DOWNLOAD_URL_H_

#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/base/url.h"

namespace varnel {

struct DownloadURL {
  std::string id;         // the node
  std::string versionId;  // the content version the URL serves
  Url url;                // the presigned address; holds credentials, so never log it
  Date expiresAt;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &DownloadURL::id),
                      requiredField("versionId", &DownloadURL::versionId),
                      requiredField("url", &DownloadURL::url),
                      requiredField("expiresAt", &DownloadURL::expiresAt)};
  }
  friend bool operator==(const DownloadURL&, const DownloadURL&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DOWNLOAD_URL_H_
