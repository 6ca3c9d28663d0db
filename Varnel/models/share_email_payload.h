// Varnel/models/share_email_payload.h
//
// The e-mail invitation to a share (ShareEmailPayload) and its answer (ShareEmailResponse). Plain
// values; equatable and hashable field by field.

#ifndef VARNEL_MODELS_SHARE_EMAIL_PAYLOAD_H_
#define VARNEL_MODELS_SHARE_EMAIL_PAYLOAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {

struct ShareEmailPayload {
  // Limits for the callers that build the body; the model itself does not enforce them.
  static constexpr std::int64_t maxRecipients = 10;
  static constexpr std::int64_t maxMessageLength = 1000;

  std::vector<std::string> recipients;  // the addresses to invite
  std::string link;                     // the link to send
  std::string name;                     // the shared item's name for the message
  std::optional<std::string> message;   // a personal note

  static constexpr auto codingFields() {
    return std::tuple{requiredField("recipients", &ShareEmailPayload::recipients),
                      requiredField("link", &ShareEmailPayload::link),
                      requiredField("name", &ShareEmailPayload::name),
                      optionalField("message", &ShareEmailPayload::message)};
  }
  friend bool operator==(const ShareEmailPayload&, const ShareEmailPayload&) = default;
};

struct ShareEmailResponse {
  std::int64_t sent;            // how many invitations were sent
  std::int64_t remainingToday;  // how many more may be sent today

  static constexpr auto codingFields() {
    return std::tuple{requiredField("sent", &ShareEmailResponse::sent),
                      requiredField("remainingToday", &ShareEmailResponse::remainingToday)};
  }
  friend bool operator==(const ShareEmailResponse&, const ShareEmailResponse&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_SHARE_EMAIL_PAYLOAD_H_
