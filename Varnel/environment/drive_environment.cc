/*
 * Settles the two base addresses from an application's info values and hashes the pair. The
 * constructor that takes an AppInfo looks up each key through infoURL and passes what it finds, or
 * the default, to the two-URL constructor, which stores both.
 */
#include "Varnel/environment/drive_environment.h"

#include <utility>

#include "Varnel/platform/base/hasher.h"

namespace varnel {
namespace {

constexpr std::string_view kAPIBaseURLKey = "DriveAPIBaseURL";
constexpr std::string_view kWebURLKey = "DriveWebURL";

}  // namespace

DriveEnvironment::DriveEnvironment(Url api_base_url, Url web_url)
    : apiBaseURL(std::move(api_base_url)), webURL(std::move(web_url)) {}

// Each key is settled apart: with only DriveWebURL usable, the web address comes from the info
// values and the API address is the default.
DriveEnvironment::DriveEnvironment(const AppInfo& bundle)
    : DriveEnvironment(infoURL(kAPIBaseURLKey, bundle).value_or(defaultAPIBaseURL()),
                       infoURL(kWebURLKey, bundle).value_or(defaultWebURL())) {}

const Url& DriveEnvironment::defaultAPIBaseURL() {
  // Parsed once, on the first call; the dereference relies on this literal parsing.
  static const Url url = *Url::parse("http://127.0.0.1:8080/api/v1/");
  return url;
}

const Url& DriveEnvironment::defaultWebURL() {
  static const Url url = *Url::parse("http://127.0.0.1:8081/");
  return url;
}

std::optional<Url> DriveEnvironment::infoURL(std::string_view key, const AppInfo& bundle) {
  const nlohmann::json* value = bundle.value(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // get_ref throws for a value of another type, so the string check must come first.
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return Url::parse(text);
}

}  // namespace varnel

std::size_t std::hash<varnel::DriveEnvironment>::operator()(
    const varnel::DriveEnvironment& environment) const noexcept {
  varnel::Hasher hasher;
  hasher.combine(environment.apiBaseURL.absoluteString());
  hasher.combine(environment.webURL.absoluteString());
  return hasher.finalize();
}
