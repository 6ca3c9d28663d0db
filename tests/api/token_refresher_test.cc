/*
 * Drives token refresh through APIClient against a fake drive server, from many threads and from
 * separate processes. The fixture's server starts with its access token expired, so a signed-in
 * call is refused first and leads to a refresh, which replaces the pair in the store. The server's
 * counters and request log show how many refreshes took place and which token a call carried. The
 * store and the sign-out counter show what the client made of the outcome.
 */
#include "Varnel/api/token_refresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/keychain_token_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/http/transport_error.h"
#include "tests/api/api_test_support.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/gated_processes.h"
#include "tests/support/manual_clock.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriveServer;
using testing::FakeDriveState;

const AuthTokens kFirstPair{"access-1", "refresh-1"};
// What the server hands out on the first refresh from kFirstPair.
const AuthTokens kSecondPair{"access-2", "refresh-2"};

// Runs `calls` at once on separate threads and returns what each threw (none for success).
std::vector<std::exception_ptr> runTogether(int count, const std::function<void()>& call) {
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::exception_ptr> failures(count);
  // Holds every thread back until all of them have arrived, which makes the calls overlap.
  std::latch start(count);
  {
    // The threads are joined where this block ends, so the results are complete before they are
    // returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          call();
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
  }
  return failures;
}

// Rethrows the failure to learn its type: true for Error and classes derived from it. A null
// pointer, meaning the call succeeded, gives false, so a missing failure does not pass for the
// expected one.
template <typename Error>
bool isA(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const Error&) {
    return true;
  } catch (...) {
  }
  return false;
}

// What a failure says never quotes a token.
void expectNoTokenIn(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    for (const char* token : {"access-1", "refresh-1", "access-2", "refresh-2"}) {
      EXPECT_EQ(std::string(error.what()).find(token), std::string::npos) << error.what();
    }
  }
}

class TokenRefresherTest : public ::testing::Test {
 protected:
  TokenRefresherTest() {
    server_.withState([](FakeDriveState& state) { state.accessTokenExpired = true; });
  }

  std::unique_ptr<APIClient> makeClient(std::optional<std::filesystem::path> lockFile = {},
                                        std::shared_ptr<const Clock> clock = nullptr) {
    // Clients made here share one store and transport. The sign-out callback may run on whichever
    // thread is calling, hence the atomic counter, and it captures the fixture, so a client must
    // not outlive the test.
    return std::make_unique<APIClient>(
        server_.baseURL(), store_, transport_, std::move(lockFile), [this] { ++signOuts_; },
        clock ? clock : std::make_shared<SystemClock>());
  }

  int refreshCount() {
    return server_.withState([](FakeDriveState& state) { return state.refreshCount; });
  }

  FakeDriveServer server_;
  std::shared_ptr<InMemoryTokenStore> store_ = std::make_shared<InMemoryTokenStore>(kFirstPair);
  std::shared_ptr<CurlTransport> transport_ = std::make_shared<CurlTransport>();
  std::atomic<int> signOuts_{0};
};

// Two real processes sharing one container, ten threads each, all with the expired token: one
// refresh in all, and every call goes through with the new token.
TEST_F(TokenRefresherTest, TwoProcessesOfTenThreadsRefreshExactlyOnce) {
  testing::TempDir container;
  KeychainTokenStore shared(std::make_shared<FileSecretStore>(container / "secrets"),
                            "app.quillbox", "auth-tokens");
  // Saved before the workers start, because they read their tokens from this folder and not from
  // the fixture's store.
  shared.save(kFirstPair);
  server_.clearLog();
  // Each worker opens the container and then reads its standard input to the end. Being let go
  // together makes the two processes compete for the same refresh.
  testing::GatedProcesses workers(
      TOKEN_REFRESH_WORKER, 2,
      {container.path().string(), server_.baseURL().absoluteString(), "10"});
  workers.release();
  EXPECT_EQ(workers.waitAll(), (std::vector<int>{0, 0}));

  EXPECT_EQ(refreshCount(), 1);
  EXPECT_EQ(shared.load(), kSecondPair);
  // Calls may first go out with access-1 and be refused, so the number of those is left open. With
  // access-2 there must be one call per thread: 2 processes of 10 threads make 20.
  std::size_t withNewToken = 0;
  for (const auto& request : server_.requests()) {
    if (request.path != "auth/me") continue;
    std::string authorization(request.headers.value("Authorization").value_or(""));
    EXPECT_TRUE(authorization == "Bearer access-1" || authorization == "Bearer access-2");
    if (authorization == "Bearer access-2") ++withNewToken;
  }
  EXPECT_EQ(withNewToken, 20u);
}

TEST_F(TokenRefresherTest, ConcurrentRefreshesInOneProcessShareOneCall) {
  auto client = makeClient();
  std::vector<AuthTokens> results(10);
  // Gives each thread a result slot of its own, in order of completion.
  std::atomic<int> next{0};
  // All ten name access-1 as stale. One that comes too late to join the refresh finds access-2
  // stored and takes that, so the count stays at one either way.
  auto failures =
      runTogether(10, [&] { results[next++] = client->refresher().refresh("access-1", *client); });
  for (const auto& failure : failures) EXPECT_FALSE(failure);
  for (const auto& result : results) EXPECT_EQ(result, kSecondPair);
  EXPECT_EQ(refreshCount(), 1);
  EXPECT_EQ(store_->load(), kSecondPair);
}

// A caller that joined a refresh in flight and is then stopped gives up at once; the refresh goes
// on and its starter still gets the new pair.
TEST_F(TokenRefresherTest, AStoppedJoinerStopsWaitingWhileTheRefreshCompletes) {
  auto client = makeClient();
  User user = server_.withState([](FakeDriveState& state) { return state.user; });
  // A valid refresh answer that the server holds back until releaseHangs, which keeps the refresh
  // in flight while the joiner is tested.
  testing::ScriptedAnswer hanging{testing::modelResponse(AuthResponse{user, kSecondPair})};
  hanging.hangs = true;
  server_.script("POST", "auth/refresh", hanging);
  auto starter = std::async(std::launch::async,
                            [&] { return client->refresher().refresh("access-1", *client); });
  // Once the request has reached the server the refresh is surely running, so the next caller
  // joins it and does not start its own. The 1 ms wait also paces the loop.
  while (server_.count("POST", "auth/refresh") == 0) {
    ASSERT_NE(starter.wait_for(1ms), std::future_status::ready) << "the refresh ended unheld";
  }

  std::stop_source stopped;
  // Requested before the joiner begins, so a stop that has already happened must be noticed as
  // well.
  stopped.request_stop();
  auto joiner = std::async(std::launch::async, [&] {
    client->refresher().refresh("access-1", *client, stopped.get_token());
  });
  // Noted before the hang is released, since afterwards the joiner could have ended just because
  // the refresh did. The release in turn comes before the assertion: leaving the test early would
  // block in the futures' destructors while the starter still waited for its answer.
  bool joinerEnded = joiner.wait_for(testing::kPatience) == std::future_status::ready;
  server_.releaseHangs();
  ASSERT_TRUE(joinerEnded) << "the stopped joiner waited for the refresh";
  try {
    joiner.get();
    ADD_FAILURE() << "no error";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::cancelled);
  }

  EXPECT_EQ(starter.get(), kSecondPair);
  EXPECT_EQ(store_->load(), kSecondPair);
  EXPECT_EQ(server_.count("POST", "auth/refresh"), 1u);
}

TEST_F(TokenRefresherTest, TakesAStoredPairOtherThanTheStaleOneWithoutACall) {
  auto client = makeClient();
  store_->save(kSecondPair);
  EXPECT_EQ(client->refresher().refresh("access-1", *client), kSecondPair);
  EXPECT_EQ(server_.requestCount(), 0u);

  // Without a stale token, a stored pair is always refreshed.
  server_.withState([](FakeDriveState& state) {
    // Brings the server in step with the store, which got this pair without any refresh. The count
    // is therefore still 0, and the 1 expected below comes from refreshSession alone.
    state.tokens = kSecondPair;
    state.tokenGeneration = 2;
    state.accessTokenExpired = false;
  });
  client->refreshSession();
  EXPECT_EQ(refreshCount(), 1);
  AuthTokens current = server_.withState([](FakeDriveState& state) { return state.tokens; });
  EXPECT_NE(current, kSecondPair);
  EXPECT_EQ(store_->load(), current);
}

TEST_F(TokenRefresherTest, NothingStoredMeansNotSignedInAndNothingSent) {
  auto client = makeClient();
  store_->clear();
  EXPECT_THROW(client->refresher().refresh(std::nullopt, *client), APIClientError);
  EXPECT_THROW(client->refreshSession(), APIClientError);
  EXPECT_EQ(server_.requestCount(), 0u);
  // An empty store is not a refused session, so the sign-out callback stays silent.
  EXPECT_EQ(signOuts_, 0);
}

// A refused refresh token signs out once, however many callers wait for that refresh.
TEST_F(TokenRefresherTest, ARefusedRefreshTokenClearsTheStoreAndSignsOutOnce) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    store_->save(kFirstPair);
    signOuts_ = 0;
    server_.withState([&](FakeDriveState& state) {
      // A fresh state drops the refresh count and refusal of the round before, so the expected
      // count of one holds for each status.
      state = FakeDriveState();
      state.accessTokenExpired = true;
      state.refreshRefusal = status;
    });
    auto client = makeClient();
    auto failures = runTogether(10, [&] { client->fetchCurrentUser(); });
    for (const auto& failure : failures) {
      // A caller that arrives after the store was cleared fails as not signed in, which is an
      // APIClientError too, so the check does not need all ten to join the same refresh.
      EXPECT_TRUE(isA<APIClientError>(failure));
      expectNoTokenIn(failure);
    }
    EXPECT_EQ(store_->load(), std::nullopt);
    EXPECT_EQ(signOuts_, 1);
    // The server counts the refused attempt as well.
    EXPECT_EQ(refreshCount(), 1);
  }
}

TEST_F(TokenRefresherTest, OtherRefreshFailuresKeepTheTokens) {
  // Neither failure says anything about whether the refresh token is still good, so the pair has
  // to stay and nobody is signed out.
  struct Case {
    const char* name;
    testing::ScriptedAnswer answer;
    std::function<bool(const std::exception_ptr&)> expected;
  } cases[] = {
      {"connection dropped",
       {testing::FakeResponse::error(200, "x"), 0ms, false, true},
       isA<TransportError>},
      {"server error",
       {testing::FakeResponse::error(500, "down")},
       [](const std::exception_ptr& failure) {
         try {
           std::rethrow_exception(failure);
         } catch (const APIError& error) {
           // The error has to arrive with the server's own status, not turned into a sign-in
           // error.
           return error.status == 500;
         } catch (...) {
           return false;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient();
    server_.script("POST", "auth/refresh", c.answer);
    std::exception_ptr failure;
    try {
      client->fetchCurrentUser();
    } catch (...) {
      failure = std::current_exception();
    }
    EXPECT_TRUE(c.expected(failure));
    expectNoTokenIn(failure);
    EXPECT_EQ(store_->load(), kFirstPair);
    EXPECT_EQ(signOuts_, 0);
  }
  // The next 401 tries again and succeeds.
  EXPECT_EQ(makeClient()->fetchCurrentUser().id, "user-1");
  // The scripted answers stood in for the real refresh, so refresh-1 was not used up and still
  // earns the second pair.
  EXPECT_EQ(store_->load(), kSecondPair);
}

// Another process holds "auth.lock" for good: the refresh gives up after the lock's 30 seconds,
// sends nothing, and the tokens stay.
TEST_F(TokenRefresherTest, ALockHeldPastTheDeadlineFailsTheRefresh) {
  testing::TempDir container;
  auto holder = testing::holdLockInAnotherProcess(container / "auth.lock");
  auto clock = std::make_shared<testing::ManualClock>();
  // The manual clock goes in through the client, as the lock wait inside the refresh has to sleep
  // on it.
  auto client = makeClient(container / "auth.lock", clock);
  auto call = std::async(std::launch::async, [&] { client->fetchCurrentUser(); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  // Stops one poll interval early to show that the refresh is still waiting; the last interval
  // then reaches the deadline exactly.
  clock->advance(TokenRefresher::lockTimeout - FileLock::pollInterval);
  ASSERT_TRUE(clock->waitForSleepers(1)) << "still waiting just before the deadline";
  clock->advance(FileLock::pollInterval);
  try {
    call.get();
    FAIL() << "no error";
  } catch (const FileLock::Error& error) {
    EXPECT_EQ(error, FileLock::Error::timedOut());
  }
  // The lock comes before the request, so a refresh that fails to get it leaves refresh-1 unspent
  // and the stored pair usable for a later try.
  EXPECT_EQ(refreshCount(), 0);
  EXPECT_EQ(store_->load(), kFirstPair);
}

}  // namespace
}  // namespace varnel
