// Varnel/diagnostics/code_signing_service.h
//
// What the diagnostics ask of the system's code-signing service: the signature facts of one
// bundle (is the signature valid, does the code meet the Developer ID and notarization
// requirements, its signing identifier and team, the hardened runtime, the file-system module
// entitlement of an app extension) and the message of one of the service's status codes.
//
// Linux has no code-signing service: UnavailableCodeSigning reports every bundle as not valid,
// with the reason, and knows no status messages. It never makes up a fact.

#ifndef VARNEL_DIAGNOSTICS_CODE_SIGNING_SERVICE_H_
#define VARNEL_DIAGNOSTICS_CODE_SIGNING_SERVICE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/diagnostics/diagnostics_details.h"

namespace varnel {

// Implementations keep no state between calls and may be used from any thread.
class CodeSigningService {
 public:
  virtual ~CodeSigningService() = default;

  // The signature facts of the bundle at `bundle`, with its path as `path` (not yet redacted).
  // Never fails: whatever goes wrong ends up as `valid` false, an `error`, or a fact left at its
  // starting value (`identifier`, `teamID`, `fskitEntitlement` absent; the truth values false).
  virtual DiagnosticsDetails::Signature signature(const std::filesystem::path& bundle) const = 0;

  // The service's message for `status`, or nothing when it has none.
  virtual std::optional<std::string> message(std::int32_t status) const = 0;
};

// The adapter for a platform without a code-signing service.
class UnavailableCodeSigning final : public CodeSigningService {
 public:
  // The `error` of every signature.
  static constexpr std::string_view unavailableError =
      "code signing is not available on this platform";

  // {path: the bundle's path, valid false, error: unavailableError}; every other fact at its
  // starting value. The bundle is not looked at.
  DiagnosticsDetails::Signature signature(const std::filesystem::path& bundle) const override;

  // Always nothing.
  std::optional<std::string> message(std::int32_t status) const override;
};

// A status of the code-signing service as text: its message, " (", the status in decimal and ")"
// when `service` has a message for it; the status in decimal alone otherwise.
std::string securityErrorText(std::int32_t status, const CodeSigningService& service);

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_CODE_SIGNING_SERVICE_H_
