#include "Tolvane/tolvane_configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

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

// A key or other text from the file as a JSON string, quoted and escaped: it cannot break or colour
// the line that names it.
std::string asJsonString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/false,
                                   nlohmann::json::error_handler_t::replace);
}

// Whether `text` (valid UTF-8) holds a C0 control character, DEL or a C1 control character
// (U+0080 to U+009F, encoded as 0xC2 0x80 to 0xC2 0x9F).
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// "line L, column C" of the 1-based byte position `byte` of `text`.
std::string positionIn(std::string_view text, std::size_t byte) {
  std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(end - line_start + 1);
}

// The file's text as JSON. Refuses text that is not valid JSON, and an object that holds a key
// twice: the parser would silently keep the last one.
nlohmann::json parseJson(const std::string& text, const std::string& path) {
  // The parser takes a NUL byte for the end of the text and would ignore whatever follows it.
  if (text.find('\0') != std::string::npos) fail(path, "holds a NUL byte");
  std::vector<std::set<std::string>> keys_per_level;
  std::optional<std::string> repeated_key;
  auto check_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) keys_per_level.emplace_back();
    if (event == Event::object_end) keys_per_level.pop_back();
    if (event == Event::key && !keys_per_level.back().insert(parsed.get<std::string>()).second &&
        !repeated_key) {
      repeated_key = parsed.get<std::string>();
    }
    return true;
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text, check_keys);
  } catch (const nlohmann::json::parse_error& error) {
    fail(path, "not valid JSON (" + positionIn(text, error.byte) + ")");
  }
  if (repeated_key) fail(path, "has the key " + asJsonString(*repeated_key) + " twice");
  return parsed;
}

// Absolute, no empty, "." or ".." parts, no trailing "/", not the root itself.
bool isPlainAbsolutePath(std::string_view text) {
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

// Why `text` cannot name a folder on this system, or nothing.
std::optional<std::string> beyondLimits(std::string_view text) {
  if (text.size() >= PATH_MAX) {
    return "must be at most " + std::to_string(PATH_MAX - 1) + " bytes long";
  }
  for (std::size_t start = 1; start < text.size();) {
    std::size_t end = std::min(text.find('/', start), text.size());
    if (end - start > NAME_MAX) {
      return "must have no part longer than " + std::to_string(NAME_MAX) + " bytes";
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string pathValue(const nlohmann::json& value, const char* key, const std::string& path) {
  const std::string quoted_key = std::string("\"") + key + "\"";
  if (!value.is_string()) fail(path, quoted_key + " must be a plain absolute path");
  const std::string& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    fail(path, quoted_key + " must not contain a NUL character");
  }
  // Paths are quoted in log lines and messages to users, where such characters would break or
  // colour the line.
  if (hasControlCharacter(text)) fail(path, quoted_key + " must not contain control characters");
  if (!isPlainAbsolutePath(text)) fail(path, quoted_key + " must be a plain absolute path");
  if (std::optional<std::string> reason = beyondLimits(text))
    fail(path, quoted_key + " " + *reason);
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
  nlohmann::json parsed = parseJson(readAll(file.get(), path), path);
  if (!parsed.is_object()) fail(path, "not a JSON object");

  TolvaneConfiguration configuration;
  for (const auto& [key, value] : parsed.items()) {
    if (key == "mountPoint") {
      configuration.mountPoint = pathValue(value, "mountPoint", path);
    } else if (key == "source") {
      configuration.source = pathValue(value, "source", path);
    } else {
      fail(path, "unknown key " + asJsonString(key));
    }
  }
  return configuration;
}

}  // namespace tolvane
