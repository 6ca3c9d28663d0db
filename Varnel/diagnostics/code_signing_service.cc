/*
 * Gives fixed answers where no signing service exists, and words a status code through whichever
 * service the caller passes.
 */
#include "Varnel/diagnostics/code_signing_service.h"

namespace varnel {

DiagnosticsDetails::Signature UnavailableCodeSigning::signature(
    const std::filesystem::path& bundle) const {
  DiagnosticsDetails::Signature signature;
  signature.path = bundle.string();
  signature.error = std::string(unavailableError);
  return signature;
}

std::optional<std::string> UnavailableCodeSigning::message(std::int32_t) const {
  return std::nullopt;
}

std::string securityErrorText(std::int32_t status, const CodeSigningService& service) {
  std::string number = std::to_string(status);
  std::optional<std::string> message = service.message(status);
  // With UnavailableCodeSigning there is never a message, so -5 gives just "-5".
  return message ? *message + " (" + number + ")" : number;
}

}  // namespace varnel
