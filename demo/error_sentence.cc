#include "demo/error_sentence.h"

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"

namespace varnel {
namespace {

std::string transportSentence(const TransportError& error, std::string_view server) {
  const std::string at = "the server at " + std::string(server);
  switch (error.kind()) {
    case TransportError::Kind::cannotConnect:
      return "cannot connect to " + at + ": nothing accepts connections there (is the server " +
             "running, and is --server its address?)";
    case TransportError::Kind::cannotFindHost:
    case TransportError::Kind::dnsFailed:
      return "cannot find the host of " + at + " (check the name in --server)";
    case TransportError::Kind::notConnected:
      return "cannot reach " + at + ": this machine has no route to it (is the network up?)";
    case TransportError::Kind::timedOut:
      return at + " did not answer in time; try again";
    case TransportError::Kind::connectionLost:
      return "the connection to " + at + " broke off; try again";
    case TransportError::Kind::secureConnectionFailed:
      return "no secure connection to " + at + ": " + error.detail();
    case TransportError::Kind::badServerResponse:
    case TransportError::Kind::dataLengthExceedsMaximum:
      return at + " gave an answer that is not a valid one (is --server the drive's API?)";
    case TransportError::Kind::cancelled:
      return "stopped before " + at + " answered";
    case TransportError::Kind::other:
      break;
  }
  if (error.detail().starts_with("refused URL")) {
    return "refused to send to an address that is neither https:// nor http:// to this machine "
           "(the server gave, or --server names, such an address)";
  }
  return "the request to " + at + " failed: " + error.detail();
}

std::string cryptoSentence(const E2ECryptoError& error) {
  switch (error.kind()) {
    case E2ECryptoError::Kind::authentication:
      return "what the server handed over does not open with this device's keys: it was not "
             "made for this device, or it was changed on the way";
    case E2ECryptoError::Kind::unsupportedFormat:
      return "the data is in a format this version does not know; update the program";
    case E2ECryptoError::Kind::checksum:
      return "the recovery key is mistyped: its check digits do not match";
    case E2ECryptoError::Kind::commitment:
      return "the other device's pairing answer does not match what it promised; pair again";
    case E2ECryptoError::Kind::invalidInput:
      break;
  }
  return "the data is not valid: " + error.message();
}

}  // namespace

std::string errorSentence(const std::exception& error, std::string_view server) {
  if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
    return transportSentence(*transport, server);
  }
  if (const auto* crypto = dynamic_cast<const E2ECryptoError*>(&error)) {
    return cryptoSentence(*crypto);
  }
  if (const auto* api = dynamic_cast<const APIError*>(&error)) {
    return "the server at " + std::string(server) + " refused: " + api->errorDescription();
  }
  return error.what();
}

}  // namespace varnel
