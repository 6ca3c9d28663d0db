// Models embedded in JSON of other owners (the database keeps encryption information and completed
// parts as JSON), and what cannot be written.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/completed_part.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/key_bundle.h"

namespace varnel {
namespace {

TEST(JSONValues, ModelsConvertToAndFromJsonValues) {
  FileEncryption encryption{1, "d3JhcHBlZA", 1};
  nlohmann::ordered_json written = APICoding::encodeJSON(encryption);
  EXPECT_EQ(written.dump(), R"({"v":1,"wrappedKey":"d3JhcHBlZA","keyVersion":1})");
  EXPECT_EQ(APICoding::decodeJSON<FileEncryption>(written), encryption);

  // Sorted-key JSON, as another coder keeps it, reads the same.
  nlohmann::json sorted = nlohmann::json::parse(written.dump());
  EXPECT_EQ(sorted.dump(), R"({"keyVersion":1,"v":1,"wrappedKey":"d3JhcHBlZA"})");
  EXPECT_EQ(APICoding::decodeJSON<FileEncryption>(sorted), encryption);

  std::vector<CompletedPart> parts{{1, "\"a\""}, {2, "\"b\""}};
  nlohmann::ordered_json array = APICoding::encodeJSON(parts);
  EXPECT_EQ(array.dump(), R"([{"partNumber":1,"etag":"\"a\""},{"partNumber":2,"etag":"\"b\""}])");
  EXPECT_EQ(APICoding::decodeJSON<std::vector<CompletedPart>>(array), parts);
}

TEST(JSONValues, DecodingJsonValuesChecksLikeDecodingText) {
  nlohmann::json missing = {{"v", 1}, {"wrappedKey", "K"}};
  EXPECT_THROW(APICoding::decodeJSON<FileEncryption>(missing), DecodingError);
  nlohmann::json fraction = {{"v", 1.5}, {"wrappedKey", "K"}, {"keyVersion", 1}};
  EXPECT_THROW(APICoding::decodeJSON<FileEncryption>(fraction), DecodingError);
}

TEST(JSONValues, StringsThatAreNotUtf8CannotBeWritten) {
  FileEncryption broken{1, "\xc3\x28", 1};
  EXPECT_THROW(APICoding::encode(broken), std::invalid_argument);
}

TEST(JSONValues, SolidusAndUnicodeSurviveARoundTrip) {
  // A solidus may come escaped; non-ASCII text comes escaped or raw.
  FileEncryption read = APICoding::decode<FileEncryption>(
      R"({"v":1,"wrappedKey":"a\/b \u00e9\ud83d\ude00 é","keyVersion":1})");
  EXPECT_EQ(read.wrappedKey, "a/b \xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9");
  EXPECT_EQ(APICoding::decode<FileEncryption>(APICoding::encode(read)), read);
}

}  // namespace
}  // namespace varnel
