#include "Varnel/platform/os/app_bundle.h"

#include <system_error>
#include <utility>

#include "Varnel/platform/os/regular_file.h"

namespace varnel {

std::optional<AppBundle> AppBundle::open(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return std::nullopt;
  std::optional<std::string> text = readRegularFile(path / infoFile, maxInfoBytes);
  if (!text) return AppBundle(path, AppInfo());
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return AppBundle(path, AppInfo(parsed.is_discarded() ? nlohmann::json() : std::move(parsed)));
}

std::optional<std::string> AppBundle::identifier() const {
  const nlohmann::json* value = info_.value("CFBundleIdentifier");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace varnel
