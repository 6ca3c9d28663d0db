// Varnel/models/diagnostics_upload_response.h
//
// The server's answer to an uploaded diagnostics report. Plain value; equatable.

#ifndef VARNEL_MODELS_DIAGNOSTICS_UPLOAD_RESPONSE_H_
#define VARNEL_MODELS_DIAGNOSTICS_UPLOAD_RESPONSE_H_

#include <string>
#include <tuple>

#include "Varnel/models/coding_field.h"

namespace varnel {

struct DiagnosticsUploadResponse {
  std::string id;  // the identifier the server gave the report; other keys are ignored

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &DiagnosticsUploadResponse::id)};
  }
  friend bool operator==(const DiagnosticsUploadResponse&,
                         const DiagnosticsUploadResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DIAGNOSTICS_UPLOAD_RESPONSE_H_
