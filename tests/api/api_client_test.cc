/*
 * Checks the client at two levels: some tests only build a request and inspect its URL, fields and
 * limits, while the others run calls against a fake server in this process. The fixture's client
 * shares its token store and manual clock with the test, so a change to either is seen by the
 * client's next call. An answer has to be scripted before the call that should receive it.
 * Afterwards the server's log shows how many requests arrived and in which order, which tells a
 * call refused before sending from one that failed after it.
 */
#include "Varnel/api/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/http_date.h"
#include "Varnel/platform/http/transport_error.h"
#include "tests/api/api_test_support.h"
#include "tests/support/peak_memory.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

using APIClientTest = APIClientFixture;

Request get(std::string path, std::vector<QueryItem> query = {}) {
  return Request::bare("GET", std::move(path), std::move(query));
}

// The base must parse, because the result is dereferenced unchecked. The token store starts empty,
// which is enough for tests that build a request and never send it.
APIClient clientWithBase(const std::string& base) {
  return APIClient(*Url::parse(base), std::make_shared<InMemoryTokenStore>(),
                   std::make_shared<CurlTransport>());
}

TEST(MakeURLRequestTest, AppendsThePathAndTheQueryOnlyWhenThereAreItems) {
  struct Case {
    std::string base;
    Request request;
    std::string url;
  };
  // The base and the path are joined by exactly one slash, whether or not the base ends in one,
  // and a slash ending the path is kept. In a path, "%2F" stays as it is because it is already a
  // valid escape, while the "%" of "z%zz" becomes "%25" because no two hex digits follow it. In a
  // query, "+" must become "%2B" and é becomes its two UTF-8 bytes, "%C3%A9". An item without a
  // value is written as its bare name, with no "=".
  const Case cases[] = {
      {"https://drive.example.com/api", get("auth/me"), "https://drive.example.com/api/auth/me"},
      {"https://drive.example.com/api/", get("auth/me"), "https://drive.example.com/api/auth/me"},
      {"https://drive.example.com", get("nodes/"), "https://drive.example.com/nodes/"},
      {"https://d.example/api", get("search", {{"q", "a&b=c d+é"}, {"limit", "5"}}),
       "https://d.example/api/search?q=a%26b%3Dc%20d%2B%C3%A9&limit=5"},
      {"https://d.example/api", get("odd?x#y z%zz"), "https://d.example/api/odd%3Fx%23y%20z%25zz"},
      {"https://d.example/api", get("nodes/a%2Fb"), "https://d.example/api/nodes/a%2Fb"},
      {"https://d.example/api", get("flags", {{"bare", std::nullopt}}),
       "https://d.example/api/flags?bare"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(clientWithBase(test.base).makeURLRequest(test.request).url.absoluteString(),
              test.url);
  }
}

TEST(MakeURLRequestTest, SetsAcceptThenExtraFieldsThenTheBodysContentType) {
  APIClient client = clientWithBase("https://d.example/api");
  Request request = get("sync/events");
  // Field names match without regard to case, so this lower-case "accept" replaces the default
  // value instead of adding a second one. The content type given here holds only while the request
  // has no body.
  request.headers = {{"accept", "text/event-stream"}, {"Content-Type", "text/plain"}};
  HTTPRequest http = client.makeURLRequest(request);
  EXPECT_EQ(http.method, "GET");
  EXPECT_EQ(http.idleTimeout, 60s);
  EXPECT_EQ(http.headers.values("Accept"), (std::vector<std::string_view>{"text/event-stream"}));
  EXPECT_EQ(http.headers.value("Content-Type"), "text/plain");
  EXPECT_FALSE(http.body);

  // Once there is a body, its JSON content type replaces the "text/plain" set above. The
  // single-element list proves that the old value is gone and not merely followed by the new one.
  request.body = toBytes("{}");
  http = client.makeURLRequest(request);
  EXPECT_EQ(http.headers.values("content-type"),
            (std::vector<std::string_view>{"application/json"}));
  EXPECT_EQ(http.body, toBytes("{}"));
}

TEST_F(APIClientTest, AnAuthenticatedCallCarriesTheBearerToken) {
  EXPECT_TRUE(client_.isSignedIn());
  User user = client_.send<User>(get("auth/me"), true);
  EXPECT_EQ(user.email, "user@example.com");
  RecordedRequest sent = lastRequest();
  EXPECT_EQ(sent.headers.value("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent.headers.value("Accept"), "application/json");
}

// Clearing the shared store signs the existing client out at once. The zero request count shows
// that the missing tokens are noticed before anything is sent.
TEST_F(APIClientTest, WithoutStoredTokensAnAuthenticatedCallSendsNothing) {
  store_->clear();
  EXPECT_FALSE(client_.isSignedIn());
  auto error = thrownBy<APIClientError>([&] { client_.perform(get("auth/me"), true); });
  EXPECT_EQ(error, APIClientError::notSignedIn());
  EXPECT_EQ(server_.requestCount(), 0u);
}

// The same exception from load() is treated in two ways: isSignedIn() swallows it and answers
// false, while perform() lets it through unchanged, so a broken store is not reported as
// notSignedIn.
TEST_F(APIClientTest, AFailingStoreCountsAsSignedOutAndItsErrorPassesThrough) {
  struct FailingStore final : TokenStore {
    std::optional<AuthTokens> load() override { throw std::runtime_error("store broken"); }
    void save(const AuthTokens&) override {}
    void clear() override {}
  };
  APIClient client(server_.baseURL(), std::make_shared<FailingStore>(),
                   std::make_shared<CurlTransport>());
  EXPECT_FALSE(client.isSignedIn());
  EXPECT_THROW(client.perform(get("auth/me"), true), std::runtime_error);
  EXPECT_EQ(server_.requestCount(), 0u);
}

// The store still holds a refresh token here, so a refresh would be possible; it is the call's
// unauthenticated flag that rules it out.
TEST_F(APIClientTest, A401ToAnUnauthenticatedCallIsReturnedWithoutRefresh) {
  auto error = thrownBy<APIError>([&] { client_.perform(get("auth/me"), false); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 401);
  EXPECT_EQ(server_.count("POST", "auth/refresh"), 0u);
}

TEST_F(APIClientTest, A401IsRepairedByOneRefreshAndTheSameRequestSentAgain) {
  // Only the access token is stale. The refresh token still matches the server's, so the expected
  // log is the refused call, the refresh, and then the same path with the new token. The new pair
  // must also reach the store, or the next call would start with the expired token again.
  store_->save(AuthTokens{"expired", "refresh-1"});
  client_.send<User>(get("auth/me"), true);
  std::vector<RecordedRequest> log = server_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].headers.value("Authorization"), "Bearer expired");
  EXPECT_EQ(log[1].path, "auth/refresh");
  EXPECT_EQ(log[1].json(), nlohmann::json({{"refreshToken", "refresh-1"}}));
  EXPECT_EQ(log[2].path, "auth/me");
  EXPECT_EQ(log[2].headers.value("Authorization"), "Bearer access-2");
  EXPECT_EQ(store_->load(), (AuthTokens{"access-2", "refresh-2"}));
}

TEST_F(APIClientTest, ASecond401IsNotSignedInOnKeyPathsAndTheAPIErrorElsewhere) {
  for (std::string path : {"keys/bundle", "auth/me"}) {
    SCOPED_TRACE(path);
    server_.clearLog();
    // Each round starts from the tokens the server currently accepts, since the previous round's
    // refresh replaced them. With a stale refresh token the refresh itself would fail, and the
    // second 401 would never be reached.
    store_->save(server_.withState([](FakeDriveState& state) { return state.tokens; }));
    server_.script("GET", path, {FakeResponse::error(401, "no"), 0ms, false, false, 2});
    if (path.starts_with("keys/")) {
      auto error = thrownBy<APIClientError>([&] { client_.perform(get(path), true); });
      EXPECT_EQ(error, APIClientError::notSignedIn());
    } else {
      auto error = thrownBy<APIError>([&] { client_.perform(get(path), true); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->status, 401);
    }
    // Two GETs and one refresh show that the client gives up after the second 401 and does not
    // loop between refreshing and sending.
    EXPECT_EQ(server_.count("GET", path), 2u);
    EXPECT_EQ(server_.count("POST", "auth/refresh"), 1u);
  }
}

TEST_F(APIClientTest, AnErrorStatusBecomesAnAPIErrorWithTheHeadersRetryAfter) {
  // The body contradicts the response on purpose: the HTTP status 503 wins over the body's 200,
  // and the header's 120 seconds win over the body's 5. The message and the code still come from
  // the body.
  server_.script(
      "GET", "busy",
      {FakeResponse{503,
                    R"({"message":"busy","code":"RATE_LIMITED","status":200,"retryAfter":5})",
                    {{"Content-Type", "application/json"}, {"retry-after", "120"}}}});
  auto error = thrownBy<APIError>([&] { client_.perform(get("busy"), false); });
  EXPECT_EQ(error, APIError(503, "busy", DriveErrorCode("RATE_LIMITED"), 120s));

  // Moving the manual clock shows that a Retry-After date is measured against the injected clock:
  // one minute after its present time must give 60 seconds, whatever the system time is. The HTML
  // body holds no usable message, so the text comes from the status.
  clock_->advance(1h);
  Date inOneMinute = clock_->now() + 60s;
  server_.script("GET", "gateway",
                 {FakeResponse{502,
                               "<html><body>Bad gateway</body></html>",
                               {{"Content-Type", "text/html"},
                                {"Retry-After", formatHTTPDate(inOneMinute)}}}});
  error = thrownBy<APIError>([&] { client_.perform(get("gateway"), false); });
  EXPECT_EQ(error, APIError(502, "bad gateway", std::nullopt, 60s));

  // With an empty body, no header and a status that has no text of its own here, the message falls
  // back to the general "client error".
  server_.script("GET", "empty", {FakeResponse{418, "", {}}});
  error = thrownBy<APIError>([&] { client_.perform(get("empty"), false); });
  EXPECT_EQ(error, APIError(418, "client error", std::nullopt, std::nullopt));
}

TEST_F(APIClientTest, AnUndecodableSuccessIsInvalidResponseNamingThePath) {
  // The bodies fail at different stages: nothing to parse, text that is not JSON, and valid JSON
  // that does not fit a User. All arrive with status 200, so the failure is the client's reading
  // and not an APIError.
  for (std::string body : {"", "not json", R"({"id":1})"}) {
    server_.script("GET", "auth/me", {FakeResponse{200, body, {}}});
    auto error = thrownBy<APIClientError>([&] { client_.send<User>(get("auth/me"), true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), APIClientError::Kind::invalidResponse);
    EXPECT_THAT(error->text(), ::testing::StartsWith("auth/me: ")) << body;
  }
}

TEST_F(APIClientTest, TransportFailuresPassThroughUnchanged) {
  // The connection is cut during the body. Although the status was 200, the caller must see the
  // transport's own error and not an invalidResponse made from a partial body.
  server_.script("GET", "cut", {FakeResponse{200, std::string(5000, 'x'), {}}, 0ms, false, true});
  auto error = thrownBy<TransportError>([&] { client_.perform(get("cut"), true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TransportError::Kind::connectionLost);
}

TEST_F(APIClientTest, ARequestsDeadlineEndsACallToAServerThatNeverAnswers) {
  ScriptedAnswer hanging;
  hanging.hangs = true;
  // The server holds this request open until the fixture's destructor releases it, so only the
  // client can end the call.
  server_.script("GET", "auth/me", hanging);
  Request request = get("auth/me");
  request.deadline = std::chrono::steady_clock::now() + 300ms;
  // A deadline set on the request is passed on exactly, in place of the default one.
  EXPECT_EQ(client_.makeURLRequest(request).deadline, request.deadline);
  auto error = thrownBy<TransportError>([&] { client_.perform(request, true); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TransportError::Kind::timedOut);
  // Ended by the deadline, not by the 60-second idle time-out.
  EXPECT_LT(std::chrono::steady_clock::now(), *request.deadline + 30s);
}

TEST(APIClientLimitsTest, EveryCallIsBoundedButTheEventStream) {
  APIClient client = clientWithBase("https://d.example/api");
  // The deadline is computed from the steady clock while the request is built, so readings taken
  // before and after that call bracket it without assuming how fast the machine is.
  auto before = std::chrono::steady_clock::now();
  HTTPRequest http = client.makeURLRequest(get("nodes"));
  EXPECT_EQ(http.maxBodyBytes, APIClientLimits{}.maxAnswerBytes);
  EXPECT_EQ(APIClientLimits{}.maxAnswerBytes, 8u * 1024 * 1024);
  ASSERT_TRUE(http.deadline);
  EXPECT_GE(*http.deadline, before + 5min);
  EXPECT_LE(*http.deadline, std::chrono::steady_clock::now() + 5min);
}

// What a broken or hostile server can do to one call: an answer that never ends, also as an
// error whose message never ends, and a body trickled one byte every half second. Each ends at a
// bound, in bounded memory.
TEST_F(APIClientTest, HostileAnswersEndInBoundedTimeAndMemory) {
  // The JSON opens a string that is never closed, so however much arrives the value stays
  // incomplete and only the size bound can stop the reading.
  ScriptedAnswer endlessJSON{FakeResponse{200,
                                          R"({"id":"n1","name":")" + std::string(65536, 'n'),
                                          {{"Content-Type", "application/json"}}}};
  endlessJSON.repeatsForever = true;
  ScriptedAnswer endlessMessage{FakeResponse{500, R"({"message":")" + std::string(65536, 'm'), {}}};
  endlessMessage.repeatsForever = true;
  ScriptedAnswer trickled{FakeResponse{200, R"({"used":1,"limit":2})", {}}};
  trickled.repeatsForever = true;
  // At one byte per half second, only about three bytes arrive within the 1.5 second total. The
  // size bound is therefore out of reach, and because bytes keep coming the 60-second idle
  // time-out would not fire either.
  trickled.trickle = 500ms;
  APIClientLimits defaults;
  APIClientLimits shortTotal;
  shortTotal.totalTimeout = 1500ms;  // the default is minutes; the rule is the same
  struct Case {
    const char* what;
    ScriptedAnswer answer;
    APIClientLimits limits;
    TransportError::Kind kind;
  } cases[] = {
      {"an endless answer", endlessJSON, defaults, TransportError::Kind::dataLengthExceedsMaximum},
      {"an endless error message", endlessMessage, defaults,
       TransportError::Kind::dataLengthExceedsMaximum},
      {"a trickled answer", trickled, shortTotal, TransportError::Kind::timedOut},
  };
  for (const Case& c : cases) {
    // Limits are fixed when a client is constructed, so each case needs its own client; the token
    // store and the clock stay the fixture's.
    APIClient client(server_.baseURL(), store_, std::make_shared<CurlTransport>(), std::nullopt, {},
                     clock_, c.limits);
    server_.script("GET", "me/storage", c.answer);
    // The meter has to exist before the call, as growth is counted from here. The allowance below
    // starts from 24 MiB, three times the default 8 MiB answer bound.
    PeakMemoryMeter meter;
    auto start = std::chrono::steady_clock::now();
    auto error = thrownBy<TransportError>([&] { client.fetchStorageUsage(); });
    auto took = std::chrono::steady_clock::now() - start;
    std::int64_t growth = meter.growth();
    std::cout << "[          ] " << c.what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, peak resident size grew by " << growth / 1024 << " KiB\n";
    ASSERT_TRUE(error) << c.what;
    // The kind says which bound ended the call: the answer's size, or the short total time-out.
    // How long it took is printed only; a loaded machine may take any time to read the bytes.
    EXPECT_EQ(error->kind(), c.kind) << c.what;
    // The body up to the bound, grown geometrically, and the server's pieces in this process;
    // an unbounded client grows by gigabytes in that time.
    EXPECT_LT(growth, PeakMemoryMeter::allowance(std::int64_t{24} << 20)) << c.what;
  }
}

TEST_F(APIClientTest, ErrorTextsTakenFromABodyAreCutShort) {
  std::string longMessage;
  while (longMessage.size() < 100'000) longMessage += "\u00e9";  // é: two bytes in UTF-8
  server_.script("GET", "fail", {FakeResponse::error(500, longMessage)});
  auto apiError = thrownBy<APIError>([&] { client_.perform(get("fail"), false); });
  ASSERT_TRUE(apiError);
  EXPECT_EQ(apiError->status, 500);
  // The limit includes the closing "...". The message holds nothing but two-byte characters, so an
  // ending of a whole é before the dots shows that none was split.
  EXPECT_LE(apiError->message.size(), APIClient::kMaxErrorTextBytes);
  EXPECT_THAT(apiError->message, ::testing::StartsWith("\u00e9\u00e9"));
  EXPECT_THAT(apiError->message, ::testing::EndsWith("\u00e9..."));

  // A decoding error quotes the token it failed on, which a server can make as long as it likes.
  server_.script("GET", "auth/me", {FakeResponse{200, "[\"" + std::string(1'000'000, 'x'), {}}});
  auto clientError = thrownBy<APIClientError>([&] { client_.send<User>(get("auth/me"), true); });
  ASSERT_TRUE(clientError);
  EXPECT_THAT(clientError->text(), ::testing::StartsWith("auth/me: "));
  // The 9 is the length of "auth/me: ". The limit applies to the quoted detail alone, so the path
  // in front is never cut.
  EXPECT_LE(clientError->text().size(), 9 + APIClient::kMaxErrorTextBytes);
}

TEST(CutErrorTextTest, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  // The three dots count towards maxBytes, so a limit of 8 leaves 5 bytes of text. "1234éxyz" has
  // 9 bytes and its fifth is the first half of é, hence "1234...". Of three € signs only one fits
  // in 5 bytes. A limit of 3 leaves room for the dots alone.
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string expected;
  } cases[] = {
      {"", 8, ""},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345..."},
      {"1234\u00e9xyz", 8, "1234..."},  // é would be split: it goes whole
      {"12345\u00e9xyz", 8, "12345..."},
      {"\u20ac\u20ac\u20ac", 8, "\u20ac..."},  // € is three bytes
      {"abcd", 3, "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutErrorText(c.text, c.maxBytes), c.expected) << c.text;
  }
}

TEST_F(APIClientTest, RefusesABaseAddressOrAServerGivenAddressThatIsNotHttpsOrLoopback) {
  // Plain HTTP is accepted for loopback only, and a loopback host does not make another scheme
  // acceptable, as the FTP case shows.
  for (const char* base : {"http://example.com/api", "ftp://127.0.0.1/api", "file:///tmp/api"}) {
    APIClient client(*Url::parse(base), store_, std::make_shared<CurlTransport>());
    auto error = thrownBy<TransportError>([&] { client.perform(get("auth/me"), true); });
    ASSERT_TRUE(error) << base;
    EXPECT_EQ(error->kind(), TransportError::Kind::other) << base;
  }
  server_.script("GET", "nodes/n1/download",
                 {FakeResponse::json(200, {{"id", "n1"},
                                           {"versionId", "v1"},
                                           {"url", "http://storage.example.com/n1"},
                                           {"expiresAt", "2024-01-01T00:15:00Z"}})});
  // Fetching succeeds, because the address inside an answer is not checked when it is read. The
  // refusal comes when that address is used, and the count of one request belongs to this fetch.
  DownloadURL download = client_.fetchDownloadURL("n1", DownloadDisposition::inline_);
  auto error = thrownBy<TransportError>([&] { client_.session().send(HTTPRequest(download.url)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TransportError::Kind::other);
  EXPECT_EQ(server_.requestCount(), 1u);
}

// The stored pair stays as it was, so a direct caller has to save the returned tokens itself. The
// refresh token travels in the body, and no bearer token is sent with it.
TEST_F(APIClientTest, RefreshTokensPostsTheRefreshTokenWithoutSavingTheAnswer) {
  AuthTokens tokens = client_.refreshTokens("refresh-1");
  EXPECT_EQ(tokens, (AuthTokens{"access-2", "refresh-2"}));
  EXPECT_EQ(store_->load(), (AuthTokens{"access-1", "refresh-1"}));
  RecordedRequest sent = lastRequest();
  EXPECT_EQ(sent.body, R"({"refreshToken":"refresh-1"})");
  EXPECT_FALSE(sent.headers.contains("Authorization"));
}

}  // namespace
}  // namespace varnel::testing
