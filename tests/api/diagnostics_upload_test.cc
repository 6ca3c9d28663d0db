// The diagnostics upload against the fake drive server: signed in when possible, and the one
// anonymous repetition exactly where it is due.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/keychain_token_store.h"
#include "Varnel/diagnostics/diagnostics_payload.h"
#include "Varnel/platform/http/curl_transport.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {
namespace {

// Every field has a fixed value, so separate calls encode alike and a test can compare the body
// the server received with a fresh encoding.
DiagnosticsPayload report() {
  DiagnosticsPayload payload;
  payload.source = DiagnosticsPayload::Source::onboarding;
  payload.system = {"Debian GNU/Linux 12", "6.1.0-18-amd64", "ThinkPad X1"};
  payload.app = {"1.4", "1400", "/Applications/Quillbox.app"};
  // The parse result is dereferenced unchecked, so this literal must stay a date that parseDate
  // accepts.
  payload.report.collectedAt = *APICoding::parseDate("2024-03-01T12:34:56.789Z");
  payload.report.location = {"applications", false};
  payload.report.logsWindowMinutes = 15;
  // The line break has to be escaped inside a JSON string, so the body comparison covers escaping
  // too.
  payload.logs = "line 1\nline 2";
  return payload;
}

// A server and a client whose store holds the server's pair.
struct Connection {
  // Members are built in this order and destroyed in reverse: the client needs the server's
  // address and the store, and is gone before the server stops.
  FakeDriveServer server;
  std::shared_ptr<InMemoryTokenStore> store =
      std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"});
  APIClient client{server.baseURL(), store, std::make_shared<CurlTransport>()};

  // This body runs before any member is destroyed, so the hangs are released while both client and
  // server still exist.
  ~Connection() { server.releaseHangs(); }

  // For each request of the upload, in order: whether it carried "Authorization".
  std::vector<bool> uploadAttempts() const {
    // Filtering by path leaves out "auth/refresh". A call, a refused refresh and an anonymous call
    // are three requests but give {true, false}.
    std::vector<bool> attempts;
    for (const RecordedRequest& request : server.requests()) {
      if (request.path == "diagnostics")
        attempts.push_back(request.headers.contains("Authorization"));
    }
    return attempts;
  }
};

// `times` is how many matching requests get this response before the server goes on to the next
// script or its own handling.
ScriptedAnswer answer(FakeResponse response, int times = 1) {
  ScriptedAnswer scripted;
  scripted.response = std::move(response);
  scripted.times = times;
  return scripted;
}

TEST(DiagnosticsUpload, SignsInWhenItCanAndRepeatsAnonymouslyOnlyWhereDue) {
  using Setup = std::function<void(Connection&)>;
  // `attempts` must not be empty, because a successful case reads its last element to learn how
  // the stored report was sent.
  struct Case {
    const char* what;
    Setup setup;
    std::optional<std::int64_t> failsWithStatus;  // none: returns the server's id
    std::vector<bool> attempts;                   // signed in or not, in order
    std::size_t refreshes;
  } cases[] = {
      {"signed in and taken", [](Connection&) {}, std::nullopt, {true}, 0},
      {"a 500 to the signed-in call ends the upload",
       [](Connection& c) {
         // Just one 500 is scripted, so a wrong second attempt would be accepted and show up in
         // both the attempts and the stored reports.
         c.server.script("POST", "diagnostics", answer(FakeResponse::error(500, "boom")));
       },
       500,
       {true},
       0},
      {"a 401 that the refresh does not cure",
       [](Connection& c) {
         // Two refusals are needed: one for the first call and one for its repetition with the
         // refreshed token. With one, that repetition would succeed and no anonymous call would
         // follow.
         c.server.script("POST", "diagnostics", answer(FakeResponse::error(401, "no"), 2));
       },
       std::nullopt,
       {true, true, false},
       1},
      {"a refused refresh",
       [](Connection& c) {
         // Without a new token there is no second signed-in call; the upload goes straight to the
         // anonymous one.
         c.server.withState([](FakeDriveState& state) {
           state.accessTokenExpired = true;
           state.refreshRefusal = 401;
         });
       },
       std::nullopt,
       {true, false},
       1},
      {"a refresh that fails with another status",
       [](Connection& c) {
         // This differs from the case above in the refresh status alone: a 503 reaches the caller
         // and no anonymous call is made.
         c.server.withState([](FakeDriveState& state) {
           state.accessTokenExpired = true;
           state.refreshRefusal = 503;
         });
       },
       503,
       {true},
       1},
      {"a success answer that does not decode",
       [](Connection& c) {
         // The answer has "identifier" where the client needs "id". A scripted answer stores no
         // report, so the one found later comes from the repetition.
         c.server.script("POST", "diagnostics",
                         answer(FakeResponse::json(201, {{"identifier", "x"}})));
       },
       std::nullopt,
       {true, false},
       0},
      {"a connection dropped half way through the answer",
       [](Connection& c) {
         // The body itself would decode; the cut connection alone makes this attempt fail.
         ScriptedAnswer dropped = answer(FakeResponse::json(201, {{"id", "x"}}));
         dropped.dropsConnection = true;
         c.server.script("POST", "diagnostics", dropped);
       },
       std::nullopt,
       {true, false},
       0},
      {"the anonymous repetition fails too",
       [](Connection& c) {
         // Scripts for the same route are used in order: 401, 401, then 503 for the anonymous
         // call. The caller sees the last status, not the 401.
         c.server.script("POST", "diagnostics", answer(FakeResponse::error(401, "no"), 2));
         c.server.script("POST", "diagnostics", answer(FakeResponse::error(503, "busy")));
       },
       503,
       {true, true, false},
       1},
      {"no tokens: one anonymous call",
       [](Connection& c) { c.store->clear(); },
       std::nullopt,
       {false},
       0},
      {"no tokens: its failure unchanged",
       [](Connection& c) {
         // With no refresh token to use, a 401 leads to no refresh and no repetition.
         c.store->clear();
         c.server.script("POST", "diagnostics", answer(FakeResponse::error(401, "no")));
       },
       401,
       {false},
       0},
  };
  const DiagnosticsPayload payload = report();
  for (const Case& c : cases) {
    // A new connection for each case keeps scripts, tokens, stored reports and the request log
    // from leaking into the next.
    Connection connection;
    c.setup(connection);
    std::optional<std::string> id;
    std::optional<std::int64_t> status;
    try {
      id = connection.client.uploadDiagnostics(payload);
    } catch (const APIError& error) {
      status = error.status;
    }
    // Comparing optionals checks both directions: an unexpected failure and an unexpected success
    // each differ from the expected value.
    EXPECT_EQ(status, c.failsWithStatus) << c.what;
    EXPECT_EQ(connection.uploadAttempts(), c.attempts) << c.what;
    EXPECT_EQ(connection.server.count("POST", "auth/refresh"), c.refreshes) << c.what;
    // The lambda returns a copy, so the reports can be read after withState has ended.
    auto reports =
        connection.server.withState([](FakeDriveState& state) { return state.diagnosticsReports; });
    if (!c.failsWithStatus) {
      // The server took exactly one report, the one whose id came back, from the last attempt.
      ASSERT_EQ(reports.size(), 1u) << c.what;
      EXPECT_EQ(id, reports[0].id) << c.what;
      EXPECT_EQ(reports[0].signedIn, c.attempts.back()) << c.what;
    } else {
      EXPECT_TRUE(reports.empty()) << c.what;
    }
    // Signed-in and anonymous attempts must carry identical bytes; the refresh has a body of its
    // own and is skipped.
    for (const RecordedRequest& request : connection.server.requests()) {
      if (request.path != "diagnostics") continue;
      EXPECT_EQ(request.body, APICoding::encode(payload)) << c.what;  // compact, same each time
      EXPECT_EQ(request.headers.value("Content-Type"), "application/json") << c.what;
    }
  }
}

TEST(DiagnosticsUpload, AFailingTokenStoreMeansOneAnonymousCall) {
  TempDir temp;
  auto secrets = std::make_shared<FileSecretStore>(temp / "secrets");
  auto store = std::make_shared<KeychainTokenStore>(secrets, "app.quillbox", "auth-tokens");
  // Saving comes first, while the folder is still accepted, so that the store holds a pair it then
  // cannot read.
  store->save({"access-1", "refresh-1"});
  ASSERT_EQ(::chmod((temp / "secrets").c_str(), 0755), 0);  // a folder others may read is refused
  // Proves that loading throws. Otherwise the test could pass merely because the store was empty.
  ASSERT_THROW((void)store->load(), KeychainTokenStore::Error);

  FakeDriveServer server;
  APIClient client(server.baseURL(), store, std::make_shared<CurlTransport>());
  std::string id = client.uploadDiagnostics(report());
  std::vector<RecordedRequest> requests = server.requests();
  // Counts requests to any path, so a refresh attempt would fail here as well.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].headers.contains("Authorization"));
  EXPECT_EQ(server.withState([](FakeDriveState& state) { return state.diagnosticsReports[0].id; }),
            id);
}

TEST(DiagnosticsUpload, AReportThatCannotBeWrittenSendsNothing) {
  Connection connection;
  DiagnosticsPayload payload = report();
  // E2 82 starts a three-byte UTF-8 character whose last byte is absent, so the text cannot be
  // written as JSON.
  payload.logs = "cut \xE2\x82";
  EXPECT_THROW(connection.client.uploadDiagnostics(payload), std::invalid_argument);
  EXPECT_EQ(connection.server.requestCount(), 0u);
}

TEST(DiagnosticsUpload, TheServerRefusesAnUnknownTokenAndABodyThatIsNoReport) {
  Connection connection;
  // Building and transmitting the request by hand avoids uploadDiagnostics and its anonymous
  // repetition, so the server's own answer shows.
  HTTPRequest request = connection.client.makeURLRequest(
      Request{"POST", "diagnostics", {}, toBytes(R"({"logs":""})"), {}, {}});
  // 200 stands for any answer that transmit accepts, not for the exact status received.
  auto status = [&](const HTTPRequest& sent) -> std::int64_t {
    try {
      connection.client.transmit(sent);
      return 200;
    } catch (const APIError& error) {
      return error.status;
    }
  };
  EXPECT_EQ(status(request), 400);
  request.headers.set("Authorization", "Bearer access-0");
  // With a complete report as the body, the 401 can only come from the token.
  request.body = toBytes(APICoding::encode(report()));
  EXPECT_EQ(status(request), 401);
}

}  // namespace
}  // namespace varnel::testing
