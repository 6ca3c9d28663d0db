/*
 * Reads a JSON object into a dictionary, falling back to an empty one so that lookups need no
 * special case.
 */
#include "Varnel/platform/os/app_info.h"

#include <fstream>
#include <utility>

namespace varnel {

AppInfo::AppInfo(nlohmann::json object) {
  if (object.is_object()) object_ = std::move(object);
}

AppInfo AppInfo::load(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return AppInfo();
  // With exceptions off, a syntax error gives a discarded value, which must be tested before use.
  nlohmann::json parsed = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return AppInfo();
  return AppInfo(std::move(parsed));
}

const nlohmann::json* AppInfo::value(std::string_view key) const {
  auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

}  // namespace varnel
