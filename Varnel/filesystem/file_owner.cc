#include "Varnel/filesystem/file_owner.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

namespace varnel {
namespace {

// The values found so far, by the name they set.
struct FoundIds {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

std::optional<std::uint32_t> parseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Sets `target` to the number `value`, or leaves it when `value` is not one.
void setNumber(std::optional<std::uint32_t>& target, std::string_view value) {
  if (std::optional<std::uint32_t> number = parseNumber(value)) target = number;
}

// The "-o" value: options separated by ",", each "key=value".
void applyOptions(std::string_view options, FoundIds& found) {
  while (true) {
    std::size_t comma = options.find(',');
    std::string_view option = options.substr(0, comma);
    std::size_t equals = option.find('=');
    if (equals != std::string_view::npos) {
      std::string_view key = trimmed(option.substr(0, equals));
      std::string_view value = trimmed(option.substr(equals + 1));
      if (!value.empty()) {
        if (key == "uid" || key == "u") setNumber(found.uid, value);
        if (key == "gid" || key == "g") setNumber(found.gid, value);
      }
    }
    if (comma == std::string_view::npos) return;
    options.remove_prefix(comma + 1);
  }
}

// Applies `value` to the flag whose letter is `flag` ('u', 'g' or 'o'; others are ignored).
void apply(char flag, std::string_view value, FoundIds& found) {
  switch (flag) {
    case 'u':
      setNumber(found.uid, value);
      break;
    case 'g':
      setNumber(found.gid, value);
      break;
    case 'o':
      applyOptions(value, found);
      break;
    default:
      break;
  }
}

bool isOwnerFlag(std::string_view flag) { return flag == "-u" || flag == "-g" || flag == "-o"; }

}  // namespace

FileOwner FileOwner::current() { return FileOwner{::getuid(), ::getgid()}; }

std::uint32_t FileOwner::userGroup(std::uint32_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024, '\0');
  // A user entry may need more room than the system suggests; grow up to 1 MiB and then give up.
  while (true) {
    passwd entry{};
    passwd* result = nullptr;
    int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (error == 0 && result != nullptr) return result->pw_gid;
    if (error != ERANGE || buffer.size() >= (1u << 20)) return ::getgid();
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<FileOwner> FileOwner::parse(const std::vector<std::string>& arguments,
                                          const DefaultGroup& defaultGroup) {
  // Arguments are compared byte by byte. Only ASCII flags and keys ever match, so a non-ASCII
  // character where a flag, key, "=" or digit is expected fails here as it would when compared
  // character by character.
  FoundIds found;
  char waitingFlag = 0;  // the letter of a "-u", "-g" or "-o" whose value comes next
  for (std::string_view argument : arguments) {
    if (waitingFlag != 0) {
      apply(std::exchange(waitingFlag, 0), argument, found);
    } else if (isOwnerFlag(argument)) {
      waitingFlag = argument[1];
    } else if (argument.size() > 2 && argument.front() == '-') {
      if (isOwnerFlag(argument.substr(0, 2))) apply(argument[1], argument.substr(2), found);
    } else {
      apply('o', argument, found);
    }
  }
  if (!found.uid) return std::nullopt;
  return FileOwner{*found.uid, found.gid ? *found.gid : defaultGroup(*found.uid)};
}

}  // namespace varnel
