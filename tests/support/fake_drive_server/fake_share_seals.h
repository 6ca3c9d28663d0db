// tests/support/fake_drive_server/fake_share_seals.h
//
// What an owner's device sent the fake drive server for one share link, kept as sent so that tests
// can open every seal themselves.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_SHARE_SEALS_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_SHARE_SEALS_H_

#include <map>
#include <optional>
#include <string>

#include "Varnel/models/seal_share_payload.h"

namespace varnel::testing {

struct FakeShareSeals {
  std::optional<std::string> payload;           // the sealed payload, unpadded base64url
  std::optional<std::string> payloadVersionId;  // the file version the payload was sealed for
  std::optional<std::string> accessHash;
  std::map<std::string, ShareItemSeal> items;  // the latest item seal of each node, by node id
};

// What a lying server claims a share is for, in place of its own node or upload: every answer that
// describes the share names these (absent: none).
struct FakeShareClaim {
  std::optional<std::string> nodeId;
  std::optional<std::string> uploadId;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_SHARE_SEALS_H_
