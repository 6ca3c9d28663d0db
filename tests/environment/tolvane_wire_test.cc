/*
 * Checks the JSON messages, one per line, that carry mount and unmount requests and their replies.
 * Requests decode to one of two calls or to an invalid request that keeps the id when it can be
 * read, so that a reply can still name it. Encoding and decoding are tested against each other and
 * against fixed text, which pins the order of the keys.
 */
#include "Varnel/environment/tolvane_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

using TolvaneWire::InvalidRequest;
using TolvaneWire::MountCall;
using TolvaneWire::Reply;
using TolvaneWire::Request;
using TolvaneWire::UnmountCall;

// Key order and surrounding spaces do not matter, and negative ids are allowed. The last request
// holds the largest values that fit, 2^63 - 1 for the id and 2^32 - 1 for the user.
TEST(TolvaneWireRequest, DecodesBothMethods) {
  EXPECT_EQ(TolvaneWire::decodeRequest(R"({"id":7,"method":"mount","uid":1000,"gid":100})"),
            (std::variant<Request, InvalidRequest>(Request{7, MountCall{1000, 100}})));
  EXPECT_EQ(TolvaneWire::decodeRequest(R"( {"method":"unmount","id":-3} )"),
            (std::variant<Request, InvalidRequest>(Request{-3, UnmountCall{}})));
  EXPECT_EQ(TolvaneWire::decodeRequest(
                R"({"id":9223372036854775807,"method":"mount","uid":4294967295,"gid":0})"),
            (std::variant<Request, InvalidRequest>(
                Request{9223372036854775807, MountCall{4294967295u, 0}})));
}

// The id survives when it is an integer that fits 64 signed bits and the line is a readable
// object; 9223372036854775808 is one too large. Numbers must be integers in range: 4294967296 is
// 2^32, one above the largest user id, and 1000.0 is refused for being written as a fraction.
// Unknown keys are refused as well, such as a uid on unmount.
TEST(TolvaneWireRequest, AnythingElseIsInvalidAndKeepsAUsableId) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"("mount")", std::nullopt},
      {R"({"method":"unmount"})", std::nullopt},
      {R"({"id":"1","method":"unmount"})", std::nullopt},
      {R"({"id":1.5,"method":"unmount"})", std::nullopt},
      {R"({"id":9223372036854775808,"method":"unmount"})", std::nullopt},
      {R"({"id":null,"method":"unmount"})", std::nullopt},
      {R"({"id":1,"method":"unmount")", std::nullopt},
      {"{\"id\":1,\"method\":\"mo\xffnt\"}", std::nullopt},
      {R"({"id":2,"method":"fly"})", 2},
      {R"({"id":3,"method":"Unmount"})", 3},
      {R"({"id":4})", 4},
      {R"({"id":5,"method":"mount","uid":1000})", 5},
      {R"({"id":6,"method":"mount","uid":-1,"gid":0})", 6},
      {R"({"id":7,"method":"mount","uid":4294967296,"gid":0})", 7},
      {R"({"id":8,"method":"mount","uid":"1000","gid":100})", 8},
      {R"({"id":9,"method":"mount","uid":1000.0,"gid":100})", 9},
      {R"({"id":10,"method":"unmount","uid":1000})", 10},
      {R"({"id":11,"method":"mount","uid":1,"gid":1,"force":true})", 11},
      {R"({"id":12,"method":["unmount"]})", 12},
      // A NUL byte anywhere makes the whole line invalid, whatever comes before it.
      {std::string(R"({"id":13,"method":"unmount"})") + '\0' + "garbage", std::nullopt},
      {std::string(R"({"id":14,"method":"unmount"})") + '\0', std::nullopt},
      {std::string("{\"id\":15,\"method\":\"un\0mount\"}"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TolvaneWire::decodeRequest(c.line),
              (std::variant<Request, InvalidRequest>(InvalidRequest{c.id})))
        << c.line;
  }
}

TEST(TolvaneWireRequest, EncodedRequestsDecodeToThemselves) {
  for (const Request& request :
       {Request{1, MountCall{501, 20}}, Request{-9, UnmountCall{}}, Request{0, MountCall{}}}) {
    std::string line = TolvaneWire::encodeRequest(request);
    // A line break inside a message would split it in two for a reader that goes line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(TolvaneWire::decodeRequest(line), (std::variant<Request, InvalidRequest>(request)));
  }
  // The round trip above would pass with any key order, so the exact text is pinned here.
  EXPECT_EQ(TolvaneWire::encodeRequest(Request{3, MountCall{1, 2}}),
            R"({"id":3,"method":"mount","uid":1,"gid":2})");
}

TEST(TolvaneWireReply, EncodesIdThenErrorCompactly) {
  // Success is written as an explicit null; the key is not left out.
  EXPECT_EQ(TolvaneWire::encodeReply(Reply{5, std::nullopt}), R"({"id":5,"error":null})");
  EXPECT_EQ(TolvaneWire::encodeReply(Reply{std::nullopt, "invalid request"}),
            R"({"id":null,"error":"invalid request"})");
  // Quotes and the line break are escaped, which keeps the reply on one line, while the arrow
  // stays as plain UTF-8.
  EXPECT_EQ(TolvaneWire::encodeReply(Reply{1, "a \"quoted\"\nline → on"}),
            R"({"id":1,"error":"a \"quoted\"\nline → on"})");
}

TEST(TolvaneWireReply, DecodesWhatIsEncodedAndRejectsOtherShapes) {
  for (const Reply& reply : {Reply{5, std::nullopt}, Reply{std::nullopt, "invalid request"},
                             Reply{-1, "Couldn't mount Quillbox: timed out."}}) {
    EXPECT_EQ(TolvaneWire::decodeReply(TolvaneWire::encodeReply(reply)), reply);
  }
  // A reply needs exactly the keys "id" and "error" with fitting types. Anything else gives
  // nullopt instead of an exception, and a missing error is not taken for success.
  for (const char* line : {"", "{}", R"({"id":1})", R"({"id":1,"error":3})",
                           R"({"id":"1","error":null})", R"({"id":1,"error":null,"x":0})"}) {
    EXPECT_EQ(TolvaneWire::decodeReply(line), std::nullopt) << line;
  }
}

}  // namespace
}  // namespace varnel
