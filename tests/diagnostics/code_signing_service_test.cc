/*
 * Checks the signing service used where the platform offers no code signing, and the text built
 * from a status number. That text function is run against two services, one with no messages at
 * all and one fake that knows a single status, so both forms of its result are covered.
 */
#include "Varnel/diagnostics/code_signing_service.h"

#include <gtest/gtest.h>

#include <map>

#include "Varnel/models/api_coding.h"

namespace varnel {
namespace {

TEST(UnavailableCodeSigning, ReportsEveryBundleAsUncheckedAndInventsNoFact) {
  UnavailableCodeSigning service;
  for (const char* bundle :
       {"/Applications/Quillbox.app",
        "/Applications/Quillbox.app/Contents/Extensions/Brakken.appex", "/no/such/bundle.appex"}) {
    DiagnosticsDetails::Signature signature = service.signature(bundle);
    DiagnosticsDetails::Signature expected;
    expected.path = bundle;
    expected.error = "code signing is not available on this platform";
    EXPECT_EQ(signature, expected) << bundle;
    // The whole string is compared, so key order and the written-out false flags are part of what
    // this test holds fixed.
    EXPECT_EQ(
        APICoding::encode(signature),
        std::string(R"({"path":")") + bundle +
            R"(","valid":false,"developerID":false,"notarized":false,)"
            R"("hardenedRuntime":false,"error":"code signing is not available on this platform"})");
  }
  EXPECT_EQ(service.message(-67062), std::nullopt);
  EXPECT_EQ(securityErrorText(-67062, service), "-67062");
}

// A service that knows the messages of some statuses, as the platform's would.
class KnownMessages final : public CodeSigningService {
 public:
  DiagnosticsDetails::Signature signature(const std::filesystem::path&) const override {
    return {};
  }
  // An unknown status gives nullopt, not an empty string; the text function then falls back to the
  // bare number.
  std::optional<std::string> message(std::int32_t status) const override {
    auto found = messages_.find(status);
    if (found == messages_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::int32_t, std::string> messages_{{-67062, "code object is not signed at all"}};
};

TEST(SecurityErrorText, GivesTheMessageAndTheStatusOrTheStatusAlone) {
  KnownMessages service;
  EXPECT_EQ(securityErrorText(-67062, service), "code object is not signed at all (-67062)");
  EXPECT_EQ(securityErrorText(-1, service), "-1");
  // The largest 32-bit value has no entry in the map, so it must come back as plain digits without
  // brackets.
  EXPECT_EQ(securityErrorText(2147483647, service), "2147483647");
}

}  // namespace
}  // namespace varnel
