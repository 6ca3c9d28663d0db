/*
 * Checks which names pass as a single portable folder entry: 1 to 255 characters, with separators,
 * spaces, control characters and non-ASCII bytes refused, as are "." and "..", though "..."
 * passes.
 */
#include "Varnel/platform/base/portable_file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

using namespace std::string_literals;

TEST(PortableFileName, AcceptsOnlyNamesThatStayOneEntryOfTheirFolder) {
  struct Case {
    // A std::string keeps the NUL inside "nul\0byte"s; a C string would end at "nul".
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"app.quillbox.db-changed", true},
      {"4QXRW7LKM2.app.quillbox", true},
      {"a", true},
      {"Under_score-9", true},
      {"...", true},
      {std::string(255, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape", false},
      {"a/b", false},
      {"/absolute", false},
      {"with space", false},
      {"trailing ", false},
      {"na\xC3\xAFve", false},
      {"line\nbreak", false},
      {"nul\0byte"s, false},
      {"star*", false},
      {std::string(256, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPortableFileName(c.name), c.accepted) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace varnel
