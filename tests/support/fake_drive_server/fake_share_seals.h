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

// A node's name as the server holds it: the plain name, or the encrypted one (which changes with
// every rename, whatever the new name is).
struct FakeHeldName {
  std::optional<std::string> name;
  std::optional<std::string> encryptedName;

  friend bool operator==(const FakeHeldName&, const FakeHeldName&) = default;
};

struct FakeShareSeals {
  std::optional<std::string> payload;           // the sealed payload, unpadded base64url
  std::optional<std::string> payloadVersionId;  // the file version the payload was sealed for
  std::optional<FakeHeldName> payloadName;      // the shared node's name when the payload came
  std::optional<std::string> accessHash;
  std::map<std::string, ShareItemSeal> items;     // the latest item seal of each node, by node id
  std::map<std::string, FakeHeldName> itemNames;  // each node's name when its latest seal came
};

// What a lying server claims a share is for, in place of its own node or upload: every answer that
// describes the share names these (absent: none).
struct FakeShareClaim {
  std::optional<std::string> nodeId;
  std::optional<std::string> uploadId;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_SHARE_SEALS_H_
