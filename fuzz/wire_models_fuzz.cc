// Decodes arbitrary bytes as every response body of the API and the event stream. Decoding may
// only succeed or throw DecodingError; anything else (another exception, a crash, a leak, undefined
// behaviour) is a finding. A body that decodes must write without error, and what it writes must
// read back to a value that writes the same bytes again. The bytes are also parsed as a wire date,
// which must survive a round trip to the millisecond.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/api_error.h"
#include "Varnel/models/auth_response.h"
#include "Varnel/models/billing_info.h"
#include "Varnel/models/completed_part.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/models/device.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/download_url.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/drive_node_with_path.h"
#include "Varnel/models/items_response.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/models/seal_share_payload.h"
#include "Varnel/models/share.h"
#include "Varnel/models/share_email_payload.h"
#include "Varnel/models/share_pending_response.h"
#include "Varnel/models/storage_usage.h"
#include "Varnel/models/sync_changes_response.h"
#include "Varnel/models/upload_session.h"

namespace {

using namespace varnel;

template <typename T>
void checkBody(const nlohmann::json& body) {
  std::optional<T> value;
  try {
    value = APICoding::decodeJSON<T>(body);
  } catch (const DecodingError&) {
    return;
  }
  std::string written = APICoding::encode(*value);
  std::string rewritten = APICoding::encode(APICoding::decode<T>(written));
  if (rewritten != written) std::abort();
}

template <typename... T>
void checkBodies(const nlohmann::json& body) {
  (checkBody<T>(body), ...);
}

// A date read back from its text is at most 1 ms earlier and writes the same text again.
void checkDate(std::string_view text) {
  std::optional<Date> date = APICoding::parseDate(text);
  if (!date) return;
  std::string written = APICoding::formatDate(*date);
  if (written.size() != 24) std::abort();
  std::optional<Date> again = APICoding::parseDate(written);
  if (!again || *again > *date || *date - *again >= std::chrono::milliseconds(1) ||
      APICoding::formatDate(*again) != written) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDate(text);
  nlohmann::json body;
  try {
    body = APICoding::parseJSON(text);
  } catch (const DecodingError&) {
    return 0;
  }
  checkBodies<DriveNode, DriveNodeWithPath, ItemsResponse<DriveNode>, ItemsResponse<Share>,
              ItemsResponse<DownloadURL>, ItemsResponse<Device>, ItemsResponse<PairingRequest>,
              std::vector<Device>, APIError, DownloadURL, SyncChangesResponse, SyncChangeEvent,
              StorageUsage, User, AuthTokens, AuthResponse, BillingInfo, UploadSession,
              UploadPartsResponse, CompleteUploadResponse, std::optional<KeyBundle>, DeviceKeys,
              DisableKeysResponse, ResetCodeResponse, CreatedPairing, PairingRequest, PairingEvent,
              Share, SharePendingResponse, ShareEmailResponse, PutShareItemsResponse, ShareItemSeal,
              FileEncryption, std::vector<CompletedPart>, CompleteUploadPayload, KeySetupPayload,
              ShareEmailPayload>(body);
  return 0;
}
