#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Varnel/api/api_client.h"
#include "Varnel/api/desktop_auth.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/http/transport_error.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel {
namespace {

using testing::FakeDriveServer;
using testing::FakeDriveState;

// A store whose saves fail, as a locked keychain's would.
class UnwritableTokenStore final : public TokenStore {
 public:
  std::optional<AuthTokens> load() override { return std::nullopt; }
  void save(const AuthTokens&) override { throw std::runtime_error("store is read-only"); }
  void clear() override {}
};

class SignInTest : public ::testing::Test {
 protected:
  APIClient makeClient(std::shared_ptr<TokenStore> store) {
    return APIClient(server_.baseURL(), std::move(store), transport_);
  }

  std::vector<std::string> bodyKeys(const std::string& path) {
    for (const auto& request : server_.requests()) {
      if (request.path != path) continue;
      std::vector<std::string> keys;
      nlohmann::json body = request.json();
      for (const auto& [key, value] : body.items()) keys.push_back(key);
      return keys;
    }
    return {};
  }

  FakeDriveServer server_;
  std::shared_ptr<CurlTransport> transport_ = std::make_shared<CurlTransport>();
  std::shared_ptr<InMemoryTokenStore> store_ = std::make_shared<InMemoryTokenStore>();
  APIClient client_{server_.baseURL(), store_, transport_};
};

TEST_F(SignInTest, SignInAndSignUpSaveTheNewPair) {
  AuthResponse signedIn = client_.signIn("user@example.com", "secret");
  EXPECT_EQ(store_->load(), signedIn.tokens);
  EXPECT_EQ(bodyKeys("auth/sign-in"), (std::vector<std::string>{"email", "password"}));
  EXPECT_EQ(client_.fetchCurrentUser(), signedIn.user);

  AuthResponse signedUp = client_.signUp("New Name", "new@example.com", "secret");
  EXPECT_EQ(signedUp.user.name, "New Name");
  EXPECT_EQ(store_->load(), signedUp.tokens);
  EXPECT_EQ(bodyKeys("auth/sign-up"), (std::vector<std::string>{"email", "name", "password"}));
  EXPECT_TRUE(client_.isSignedIn());
}

TEST_F(SignInTest, ARefusalOrAFailedSaveLeavesNobodySignedIn) {
  server_.script("POST", "auth/sign-in",
                 {testing::FakeResponse::error(401, "Wrong password", "INVALID_CREDENTIALS")});
  EXPECT_THROW(client_.signIn("user@example.com", "wrong"), APIError);
  EXPECT_EQ(store_->load(), std::nullopt);

  APIClient unwritable = makeClient(std::make_shared<UnwritableTokenStore>());
  EXPECT_THROW(unwritable.signIn("user@example.com", "secret"), std::runtime_error);
}

// The server rotates refresh tokens. The stored access token has run out, so the sign-out call
// refreshes first: its body must carry the refresh token of the new pair, which the server then
// revokes, rather than the old one that the refresh already replaced.
TEST_F(SignInTest, SignOutRevokesTheRefreshTokenTheStoreHoldsAfterARefresh) {
  client_.signIn("user@example.com", "secret");
  AuthTokens before = *store_->load();
  server_.withState([](FakeDriveState& state) { state.accessTokenExpired = true; });
  client_.signOut();

  EXPECT_EQ(store_->load(), std::nullopt);
  server_.withState([&](FakeDriveState& state) {
    EXPECT_EQ(state.refreshCount, 1);
    EXPECT_NE(state.tokens.refreshToken, before.refreshToken) << "rotated";
    EXPECT_EQ(state.revokedRefreshTokens, std::vector<std::string>{state.tokens.refreshToken});
    EXPECT_FALSE(state.sessionActive);
  });
}

TEST_F(SignInTest, SignOutAlwaysClearsAndSendsNothingWhenSignedOut) {
  client_.signOut();
  EXPECT_EQ(server_.requestCount(), 0u);

  store_->save({"access-1", "refresh-1"});
  server_.script("POST", "auth/sign-out", {testing::FakeResponse::error(500, "down")});
  EXPECT_NO_THROW(client_.signOut());
  EXPECT_EQ(store_->load(), std::nullopt);

  // No server at all.
  auto unreachable = std::make_shared<InMemoryTokenStore>(AuthTokens{"a", "r"});
  APIClient offline(*Url::parse("http://127.0.0.1:1/api"), unreachable, transport_);
  EXPECT_NO_THROW(offline.signOut());
  EXPECT_EQ(unreachable->load(), std::nullopt);
}

// The whole browser flow: a signed-in client approves a challenge, the browser hands the code back
// in the callback, and the new client trades it with its verifier.
TEST_F(SignInTest, DesktopSignInTradesTheCallbacksCodeWithTheVerifier) {
  client_.signIn("user@example.com", "secret");
  DesktopAuth auth = DesktopAuth::start(server_.baseURL(), "My Mac");
  std::string code = client_.authorizeDesktop(auth.pkce().challenge, "My Mac");
  Url callback = *Url::parse("quillbox://auth/callback?code=" + code + "&state=" + auth.state());

  auto desktopStore = std::make_shared<InMemoryTokenStore>();
  APIClient desktop = makeClient(desktopStore);
  AuthResponse response = auth.completeSignIn(callback, desktop);
  EXPECT_EQ(desktopStore->load(), response.tokens);
  EXPECT_EQ(bodyKeys("auth/desktop/token"), (std::vector<std::string>{"code", "codeVerifier"}));

  // A code is good once, and only with the verifier of its challenge. (The server keeps one
  // session, so the approving client signs in again first.)
  client_.signIn("user@example.com", "secret");
  DesktopAuth other = DesktopAuth::start(server_.baseURL(), "My Mac");
  std::string second = client_.authorizeDesktop(other.pkce().challenge, "My Mac");
  EXPECT_THROW(desktop.exchangeDesktopCode(second, auth.pkce().verifier), APIError);
  EXPECT_THROW(desktop.exchangeDesktopCode(code, auth.pkce().verifier, "1.2"), APIError);
  EXPECT_EQ(server_.requests().back().json()["appVersion"], "1.2");
}

TEST_F(SignInTest, ACallbackThatFailsItsChecksSendsNothing) {
  DesktopAuth auth = DesktopAuth::start(server_.baseURL(), "My Mac");
  Url callback = *Url::parse("quillbox://auth/callback?error=denied&state=" + auth.state());
  EXPECT_THROW(auth.completeSignIn(callback, client_), DesktopAuth::Error);
  EXPECT_EQ(server_.requestCount(), 0u);
}

}  // namespace
}  // namespace varnel
