#include "Varnel/platform/os/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/portable_file_name.h"
#include "Varnel/platform/os/advisory_lock.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/private_directory.h"

namespace varnel {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void throwReadError(const std::filesystem::path& file, int error,
                                 const std::string& why = "cannot read user defaults") {
  throw std::filesystem::filesystem_error(why, file,
                                          std::error_code(error, std::generic_category()));
}

[[noreturn]] void throwTooLarge(const std::filesystem::path& file) {
  throwReadError(
      file, EFBIG,
      "user defaults file is larger than " + std::to_string(UserDefaults::maxFileSize) + " bytes");
}

// The whole file, or nothing when it does not exist. Never follows a symbolic link at the last
// component and never blocks: a FIFO, a device or a folder is refused before anything is read.
std::optional<std::string> readDomainFile(const std::filesystem::path& file) {
  FileDescriptor descriptor(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!descriptor.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throwReadError(file, errno);
  }
  struct stat info {};
  if (::fstat(descriptor.get(), &info) != 0) throwReadError(file, errno);
  if (!S_ISREG(info.st_mode)) {
    throwReadError(file, EINVAL, "user defaults file is not a regular file");
  }
  if (static_cast<std::uintmax_t>(info.st_size) > UserDefaults::maxFileSize) throwTooLarge(file);
  // Read one byte more than allowed, so that a file that grew meanwhile is refused as well.
  std::string contents(UserDefaults::maxFileSize + 1, '\0');
  std::size_t length = 0;
  while (length < contents.size()) {
    ssize_t got = ::read(descriptor.get(), contents.data() + length, contents.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwReadError(file, errno);
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > UserDefaults::maxFileSize) throwTooLarge(file);
  contents.resize(length);
  return contents;
}

Json readDomain(const std::filesystem::path& file) {
  std::optional<std::string> text = readDomainFile(file);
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

UserDefaults::UserDefaults(std::filesystem::path file, std::filesystem::path private_root)
    : file_(std::move(file)),
      privateRoot_(private_root.empty() ? file_.parent_path() : std::move(private_root)) {}

std::optional<UserDefaults> UserDefaults::suite(const std::filesystem::path& folder,
                                                std::string_view suite_name,
                                                const std::filesystem::path& private_root) {
  if (!isPortableFileName(suite_name)) return std::nullopt;
  return UserDefaults(folder / (std::string(suite_name) + ".json"), private_root);
}

std::filesystem::path UserDefaults::lockFile() const {
  std::filesystem::path lock = file_;
  lock += ".lock";
  return lock;
}

Json UserDefaults::entries() const { return readDomain(file_); }

Json UserDefaults::dictionary() const {
  try {
    return readDomain(file_);
  } catch (const std::filesystem::filesystem_error&) {
    return Json::object();
  }
}

void UserDefaults::modify(const std::function<void(Json& entries)>& change) const {
  if (file_.empty()) {
    throw std::filesystem::filesystem_error("user defaults kept nowhere", file_,
                                            std::make_error_code(std::errc::invalid_argument));
  }
  if (std::filesystem::path above = privateRoot_.parent_path(); !above.empty()) {
    createPrivateDirectories(above);
  }
  ensurePrivateDirectories(file_.parent_path(), privateRoot_);
  AdvisoryLock lock = AdvisoryLock::acquire(lockFile());
  removeStaleTemporaryFiles(file_);
  Json entries = readDomain(file_);
  change(entries);
  std::string contents = entries.dump(2) + "\n";
  if (contents.size() > maxFileSize) {
    throw std::filesystem::filesystem_error("user defaults too large to store", file_,
                                            std::make_error_code(std::errc::file_too_large));
  }
  replaceFileAtomically(file_, contents);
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
