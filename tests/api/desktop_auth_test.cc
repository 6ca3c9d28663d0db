/*
 * Covers both halves of a browser sign-in: building the authorize page's URL from fresh random
 * values, and reading the code out of the callback URL that comes back. The state ties the two
 * together, since a callback is accepted only if it repeats the state of the attempt that reads
 * it. An attempt can be rebuilt from its stored parts and must then equal the original.
 */
#include "Varnel/api/desktop_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

namespace varnel {
namespace {

Url url(std::string_view text) {
  std::optional<Url> parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Padding with "=" is not in the alphabet and so fails the check. An empty text passes, which is
// why callers check the length as well.
bool isBase64URL(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(PKCE, MatchesTheExampleOfRFC7636) {
  EXPECT_EQ(PKCE::challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, GeneratesFreshUrlSafeVerifiersWithTheirChallenges) {
  std::unordered_set<PKCE> seen;
  for (int i = 0; i < 50; ++i) {
    PKCE pkce = PKCE::generate();
    // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. The
    // challenge has the same length because it encodes a SHA-256 digest.
    EXPECT_EQ(pkce.verifier.size(), 43u);
    EXPECT_EQ(pkce.challenge.size(), 43u);
    EXPECT_TRUE(isBase64URL(pkce.verifier) && isBase64URL(pkce.challenge)) << pkce.verifier;
    EXPECT_EQ(pkce.challenge, PKCE::challengeOf(pkce.verifier));
    EXPECT_TRUE(seen.insert(pkce).second) << "a verifier came twice";
  }
  // The argument counts bytes, not characters: 16 bytes are 128 bits, which need 22 characters.
  EXPECT_EQ(randomBase64URL(16).size(), 22u);
}

TEST(DesktopAuth, BuildsTheAuthorizePageWithChallengeStateAndDevice) {
  DesktopAuth auth = DesktopAuth::start(url("https://web.example/app"), "My Mac & co/1");
  EXPECT_EQ(auth.state().size(), 22u);
  EXPECT_TRUE(isBase64URL(auth.state()));
  EXPECT_EQ(auth.authorizeURL().absoluteString(),
            "https://web.example/app/desktop/authorize?challenge=" + auth.pkce().challenge +
                "&state=" + auth.state() + "&device=My%20Mac%20%26%20co%2F1");
  EXPECT_NE(DesktopAuth::start(url("https://web.example/app"), "x").state(),
            DesktopAuth::start(url("https://web.example/app"), "x").state());

  // The base differs from the first one by its final slash, yet the objects must be equal and hash
  // alike.
  DesktopAuth restored(auth.pkce(), auth.state(), url("https://web.example/app/"), "My Mac & co/1");
  EXPECT_EQ(restored, auth) << "one \"/\" between the base path and the page either way";
  EXPECT_EQ(std::hash<DesktopAuth>{}(restored), std::hash<DesktopAuth>{}(auth));
}

// The checks run in a fixed order: the callback's shape, then an error, then the state, then the
// code.
TEST(DesktopAuth, ReadsTheCodeFromTheCallbackInTheCheckingOrder) {
  const DesktopAuth auth(PKCE{"verifier", "challenge"}, "S1", url("https://web.example/"), "d");
  using Code = DesktopAuth::Error::Code;
  // The first value of a repeated item counts, so state=S1&state=S2 passes and the reverse order
  // fails. Item names and values are percent-decoded, but "+" stays a plus. An error item counts
  // once it has a "=", even with nothing after it. "callback?" has a query and fails on the state,
  // while "callback" has none and fails on its shape. Scheme, host and path are compared exactly,
  // without decoding or case folding; a port is ignored.
  struct Case {
    const char* callback;
    std::optional<std::string> code;  // none: fails with `error`
    // Rows that expect a code never use these two defaults. Rows that fail without naming a reason
    // still check that the reason is empty.
    Code error = Code::invalidCallback;
    std::string reason = {};
  } cases[] = {
      {"quillbox://auth/callback?code=C1&state=S1", "C1"},
      {"quillbox://auth/callback?state=S1&code=C1#fragment", "C1"},
      {"quillbox://auth/callback?code=C1&state=S1&code=C2", "C1"},
      {"quillbox://auth/callback?code=a%2Fb%20c%3D&state=S1", "a/b c="},
      {"quillbox://auth/callback?code=a+b&state=%53%31", "a+b"},
      {"quillbox://auth/callback?error&state=S1&code=C1", "C1"},
      {"quillbox://auth/callback?%63ode=C1&state=S1", "C1"},
      {"quillbox://auth/callback?error=access_denied&state=wrong", std::nullopt, Code::denied,
       "access_denied"},
      {"quillbox://auth/callback?error=no%20way", std::nullopt, Code::denied, "no way"},
      {"quillbox://auth/callback?error=&code=C1&state=S1", std::nullopt, Code::denied, ""},
      {"quillbox://auth/callback?code=C1&state=S2", std::nullopt, Code::stateMismatch},
      {"quillbox://auth/callback?code=C1", std::nullopt, Code::stateMismatch},
      {"quillbox://auth/callback?code=C1&state", std::nullopt, Code::stateMismatch},
      {"quillbox://auth/callback?code=C1&state=S1&state=S2", "C1"},
      {"quillbox://auth/callback?code=C1&state=S2&state=S1", std::nullopt, Code::stateMismatch},
      {"quillbox://auth/callback?code=C1&state=s1", std::nullopt, Code::stateMismatch},
      {"quillbox://auth/callback?", std::nullopt, Code::stateMismatch},
      {"quillbox://auth/callback?state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://auth/callback?code=&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://auth/callback?code&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://auth/callback?code=%FF&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://auth/callback", std::nullopt, Code::invalidCallback},
      {"quillbox://login/callback?code=C1&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://AUTH/callback?code=C1&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://auth/callback/?code=C1&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://auth/%63allback?code=C1&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox://auth:1/callback?code=C1&state=S1", "C1"},
      {"https://auth/callback?code=C1&state=S1", std::nullopt, Code::invalidCallback},
      {"QUILLBOX://auth/callback?code=C1&state=S1", std::nullopt, Code::invalidCallback},
      {"quillbox:/callback?code=C1&state=S1", std::nullopt, Code::invalidCallback},
      {"/callback?code=C1&state=S1", std::nullopt, Code::invalidCallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback);
    Url callback = url(c.callback);
    try {
      std::string code = auth.authorizationCode(callback);
      // Wrapping the code in an optional makes a row that expects a failure fail here if a code is
      // returned after all.
      EXPECT_EQ(std::optional(code), c.code);
    } catch (const DesktopAuth::Error& error) {
      EXPECT_FALSE(c.code.has_value()) << error.what();
      EXPECT_EQ(error.code(), c.error);
      EXPECT_EQ(error.reason(), c.reason);
    }
  }
}

}  // namespace
}  // namespace varnel
