#include "Varnel/platform/os/user_defaults.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "Varnel/platform/base/portable_file_name.h"
#include "Varnel/platform/os/advisory_lock.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/private_directory.h"

namespace varnel {
namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::ostringstream contents;
  contents << stream.rdbuf();
  if (stream.bad()) return std::nullopt;
  return std::move(contents).str();
}

Json readDomain(const std::filesystem::path& file) {
  std::optional<std::string> text = readWholeFile(file);
  if (!text) return Json::object();
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return Json::object();
  return parsed;
}

std::int64_t saturatingTruncation(double number) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (number >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (number < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(number));
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<UserDefaults> UserDefaults::suite(const std::filesystem::path& folder,
                                                std::string_view suite_name) {
  if (!isPortableFileName(suite_name)) return std::nullopt;
  return UserDefaults(folder / (std::string(suite_name) + ".json"));
}

std::filesystem::path UserDefaults::lockFile() const {
  std::filesystem::path lock = file_;
  lock += ".lock";
  return lock;
}

Json UserDefaults::dictionary() const { return readDomain(file_); }

void UserDefaults::modify(const std::function<void(Json& entries)>& change) const {
  createPrivateDirectories(file_.parent_path());
  AdvisoryLock lock = AdvisoryLock::acquire(lockFile());
  Json entries = readDomain(file_);
  change(entries);
  replaceFileAtomically(file_, entries.dump(2) + "\n");
}

std::optional<std::int64_t> UserDefaults::integerValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return static_cast<std::int64_t>(std::min(number, kMax));
    }
    case Json::value_t::number_float:
      return saturatingTruncation(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    default:
      return std::nullopt;
  }
}

std::optional<bool> UserDefaults::boolValue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  if (number == 0) return false;
  if (number == 1) return true;
  return std::nullopt;
}

}  // namespace varnel
