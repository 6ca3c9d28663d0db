// FileOwner::parse on arbitrary mount arguments (the input split at NUL bytes): it never fails,
// and a user or group named after any arguments always wins over them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Varnel/filesystem/file_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varnel::FileOwner;
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  auto group = [](std::uint32_t uid) { return uid ^ 0x5a5a5a5au; };
  std::optional<FileOwner> owner = FileOwner::parse(arguments, group);
  if (owner != FileOwner::parse(arguments, group)) std::abort();

  // An empty argument first takes the value of a flag left waiting, if any; it sets nothing.
  std::vector<std::string> overridden = arguments;
  overridden.insert(overridden.end(), {"", "-g", "9", "-u", "4294967295"});
  if (FileOwner::parse(overridden, group) != FileOwner{4294967295u, 9}) std::abort();
  return 0;
}
