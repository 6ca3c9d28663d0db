#include "Tolvane/tolvane_configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "Varnel/platform/base/file_descriptor.h"

namespace tolvane {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
  throw ConfigurationError("configuration " + path + ": " + reason);
}

std::string readAll(int fd, const std::string& path) {
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count == 0) return text;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(path, std::strerror(errno));
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// Absolute, no empty, "." or ".." parts, no trailing "/", not the root itself.
bool isPlainAbsolutePath(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
  std::size_t start = 1;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

void checkOwnership(int fd, const std::string& path) {
  struct stat status {};
  if (fstat(fd, &status) != 0) fail(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) fail(path, "not a regular file");
  if (status.st_uid != 0 && status.st_uid != geteuid()) fail(path, "must belong to root");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(path, "must not be writable by its group or others");
  }
}

// The first folder above `value` (a plain absolute path) that is a symbolic link, if any. Folders
// that do not exist yet end the search: the helper creates them itself, never through a link.
std::optional<std::string> symbolicLinkAbove(const std::string& value) {
  for (std::size_t end = value.find('/', 1); end != std::string::npos;
       end = value.find('/', end + 1)) {
    std::string prefix = value.substr(0, end);
    struct stat status {};
    if (lstat(prefix.c_str(), &status) != 0) return std::nullopt;
    if (S_ISLNK(status.st_mode)) return prefix;
  }
  return std::nullopt;
}

std::string pathValue(const nlohmann::json& value, const char* key, const std::string& path) {
  const std::string quoted_key = std::string("\"") + key + "\"";
  if (value.is_string() && value.get<std::string>().find('\0') != std::string::npos) {
    fail(path, quoted_key + " must not contain a NUL character");
  }
  if (!value.is_string() || !isPlainAbsolutePath(value.get<std::string>())) {
    fail(path, quoted_key + " must be a plain absolute path");
  }
  if (std::optional<std::string> link = symbolicLinkAbove(value.get<std::string>())) {
    fail(path, quoted_key + " must have no symbolic link above it, and " + *link + " is one");
  }
  return value.get<std::string>();
}

}  // namespace

TolvaneConfiguration TolvaneConfiguration::load(const std::string& path, bool mustExist) {
  // Not blocking: opening a FIFO for reading would otherwise wait for a writer forever. Anything
  // but a regular file is refused below, before a byte is read.
  varnel::FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ENOENT && !mustExist) return TolvaneConfiguration{};
    fail(path, std::strerror(errno));
  }
  checkOwnership(file.get(), path);
  nlohmann::json parsed = nlohmann::json::parse(readAll(file.get(), path), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) fail(path, "not a JSON object");

  TolvaneConfiguration configuration;
  for (const auto& [key, value] : parsed.items()) {
    if (key == "mountPoint") {
      configuration.mountPoint = pathValue(value, "mountPoint", path);
    } else if (key == "source") {
      configuration.source = pathValue(value, "source", path);
    } else {
      fail(path, "unknown key \"" + key + "\"");
    }
  }
  return configuration;
}

}  // namespace tolvane
