/*
 * Keeps an error's kind, path and description together with one ready-made message. The
 * constructor and prependKey both rebuild that message, so what() only hands out stored text.
 */
#include "Varnel/models/decoding_error.h"

#include <utility>

namespace varnel {
namespace {

const char* kindText(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound:
      return "key not found";
    case DecodingError::Kind::valueNotFound:
      return "value not found";
    case DecodingError::Kind::typeMismatch:
      return "type mismatch";
    case DecodingError::Kind::dataCorrupted:
      return "data corrupted";
  }
  // Reached only when `kind` holds a number outside the four enumerators.
  return "decoding error";
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::vector<CodingKey> codingPath, std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
  updateMessage();
}

std::string DecodingError::pathText() const {
  std::string text;
  for (const CodingKey& key : codingPath_) {
    if (const std::string* name = std::get_if<std::string>(&key)) {
      // No dot goes before the first key: {"items", 2, "id"} gives "items[2].id", and {0, "id"}
      // gives "[0].id".
      if (!text.empty()) text += '.';
      text += *name;
    } else {
      text += '[' + std::to_string(std::get<std::size_t>(key)) + ']';
    }
  }
  return text;
}

void DecodingError::prependKey(CodingKey key) {
  codingPath_.insert(codingPath_.begin(), std::move(key));
  // Replaces the stored text, so a pointer obtained earlier from what() must not be used
  // afterwards.
  updateMessage();
}

void DecodingError::updateMessage() {
  message_ = kindText(kind_);
  if (!codingPath_.empty()) message_ += " at " + pathText();
  message_ += ": " + description_;
}

}  // namespace varnel
