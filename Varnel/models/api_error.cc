/*
 * A failed call's error becomes user text, JSON or a hash here. The text is the server's message
 * or, when that is empty, one made from the HTTP status. errorDescription builds it as a string,
 * while what() returns a bare pointer and so takes status texts from a table made at compile time.
 * Reading a JSON body fills only the message and code and leaves the status at 0.
 */
#include "Varnel/models/api_error.h"

#include <array>
#include <utility>

#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"

namespace varnel {
namespace {

constexpr int kStatusTextCount = 1000;
// sizeof counts the terminating null, so this is 8 characters plus 1.
constexpr std::size_t kStatusTextSize = sizeof("HTTP 999");

// "HTTP 0" to "HTTP 999", made at compile time so that what() needs neither allocation nor lock.
constexpr auto kStatusTexts = [] {
  // The braces zero the whole table, so each text ends in a null without one being written.
  std::array<std::array<char, kStatusTextSize>, kStatusTextCount> texts{};
  for (int status = 0; status < kStatusTextCount; ++status) {
    std::array<char, kStatusTextSize>& text = texts[status];
    std::size_t length = 0;
    for (char c : std::string_view("HTTP ")) text[length++] = c;
    // Leading zeros are skipped: 7 gives "HTTP 7", while 503 gives 5, then 50 % 10 = 0, then 3.
    if (status >= 100) text[length++] = static_cast<char>('0' + status / 100);
    if (status >= 10) text[length++] = static_cast<char>('0' + status / 10 % 10);
    text[length] = static_cast<char>('0' + status % 10);
  }
  return texts;
}();

}  // namespace

APIError::APIError(std::int64_t status, std::string message, std::optional<DriveErrorCode> code,
                   std::optional<std::chrono::nanoseconds> retryAfter)
    : status(status), message(std::move(message)), code(std::move(code)), retryAfter(retryAfter) {}

std::string APIError::errorDescription() const {
  if (!message.empty()) return message;
  return "HTTP " + std::to_string(status);
}

std::string userFacingDescription(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    // Rethrowing lets the handlers pick by type. The APIError handler must stay ahead of the
    // std::exception one, its base class, which would otherwise catch it too.
    std::rethrow_exception(error);
  } catch (const APIError& apiError) {
    return apiError.errorDescription();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

const char* APIError::what() const noexcept {
  // The pointer belongs to `message`, so it lasts only until that string is changed or destroyed.
  if (!message.empty()) return message.c_str();
  if (status >= 0 && status < kStatusTextCount) return kStatusTexts[status].data();
  return "HTTP error";
}

nlohmann::ordered_json JSONCoder<APIError>::write(const APIError& error) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  writeMember(object, "message", error.message);
  writeOptionalMember(object, "code", error.code);
  return object;
}

APIError JSONCoder<APIError>::read(const nlohmann::json& value) {
  if (!value.is_object()) throwTypeMismatch(typeName, value);
  std::string message = readDefaultedMember<std::string>(value, "message");
  std::optional<DriveErrorCode> code = readOptionalMember<DriveErrorCode>(value, "code");
  return APIError(0, std::move(message), std::move(code), std::nullopt);
}

}  // namespace varnel

std::size_t std::hash<varnel::APIError>::operator()(const varnel::APIError& error) const noexcept {
  varnel::Hasher hasher;
  hasher.combine(error.status);
  hasher.combine(error.message);
  varnel::hashInto(hasher, error.code);
  // Presence is hashed on its own, so that no delay and a delay of zero feed the hasher
  // differently.
  hasher.combine(error.retryAfter.has_value());
  if (error.retryAfter) hasher.combine(error.retryAfter->count());
  return hasher.finalize();
}
