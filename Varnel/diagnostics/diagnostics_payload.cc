#include "Varnel/diagnostics/diagnostics_payload.h"

#include <nlohmann/json.hpp>

#include "Varnel/models/api_coding.h"

namespace varnel {

std::string DiagnosticsPayload::jsonString() const {
  try {
    // nlohmann::json keeps the members of its objects in a std::map, so converting the ordered
    // form sorts the keys of every object by their bytes, at every depth.
    nlohmann::json sorted = APICoding::encodeJSON(*this);
    return sorted.dump(2);
  } catch (const nlohmann::json::exception&) {
    return "{}";  // a text that is not UTF-8 cannot be written
  }
}

}  // namespace varnel
