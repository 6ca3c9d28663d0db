#include "Varnel/upload/part_url_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/upload/upload_error.h"
#include "tests/support/thrown_error.h"
#include "tests/upload/upload_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

std::vector<std::int64_t> numbers(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> list(static_cast<std::size_t>(last - first + 1));
  std::iota(list.begin(), list.end(), first);
  return list;
}

// The real transport, holding every request for part addresses a little longer and counting how
// many are in flight at once.
class ProbingTransport final : public HTTPTransport {
 public:
  explicit ProbingTransport(std::shared_ptr<HTTPTransport> inner) : inner_(std::move(inner)) {}

  HTTPResponse send(const HTTPRequest& request, std::stop_token stop,
                    const ResponseBodyHandler& onBody) override {
    bool probed = request.url.path().ends_with("/parts");
    if (probed) {
      int now = ++inFlight_;
      int seen = mostInFlight_.load();
      while (now > seen && !mostInFlight_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);  // widens the window in which others could start one
    }
    HTTPResponse response = inner_->send(request, std::move(stop), onBody);
    if (probed) --inFlight_;
    return response;
  }

  std::unique_ptr<ResponseStream> stream(const HTTPRequest& request,
                                         std::stop_token stop) override {
    return inner_->stream(request, std::move(stop));
  }

  int mostInFlight() const { return mostInFlight_.load(); }

 private:
  std::shared_ptr<HTTPTransport> inner_;
  std::atomic<int> inFlight_ = 0;
  std::atomic<int> mostInFlight_ = 0;
};

class PartURLProviderTest : public testing::UploadServerFixture {
 protected:
  std::unique_ptr<PartURLProvider> provider(const UploadSession& session, bool canRefresh = true,
                                            std::vector<UploadPartURL> initial = {},
                                            std::shared_ptr<const APIClient> api = nullptr) {
    return std::make_unique<PartURLProvider>(api ? api : api_, session.uploadId,
                                             numbers(1, session.partCount), canRefresh, initial,
                                             session.expiresAt, clock_);
  }

  // The part number a part address leads to.
  static std::int64_t partOf(const Url& url) {
    std::string_view path = url.path();
    return std::stoll(std::string(path.substr(path.rfind('/') + 1)));
  }
};

TEST(PartURLValidity, KeepsAMinuteBeforeExpiryAndNeverMoreThanAnHour) {
  const Date now = Date(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));
  struct Case {
    const char* what;
    std::optional<Date> expiresAt;
    Date validUntil;
  } cases[] = {
      {"expiry in 10 minutes", now + 10min, now + 9min},
      {"expiry in 3 hours", now + 3h, now + 59min},
      {"no expiry", std::nullopt, now + 59min},
      {"expiry in exactly an hour", now + 1h, now + 59min},
      {"expiry in 30 s: already over", now + 30s, now - 30s},
      {"expiry passed", now - 1h, now - 1h - 1min},
  };
  for (const Case& c : cases)
    EXPECT_EQ(partURLValidUntil(c.expiresAt, now), c.validUntil) << c.what;
  EXPECT_EQ(partURLValidUntil(Date::min(), now), Date::min());
  EXPECT_EQ(partURLValidUntil(std::nullopt, Date::max()), Date::max() - 1min);
}

TEST_F(PartURLProviderTest, EightTransfersOf250PartsShareOneRequestOf100AtATime) {
  UploadSession session = openMultipart(250);
  auto probe = std::make_shared<ProbingTransport>(transport_);
  auto probedApi = std::make_shared<APIClient>(
      server_.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
      probe, std::nullopt, std::function<void()>{}, clock_);
  std::unique_ptr<PartURLProvider> urls = provider(session, true, {}, probedApi);

  // A part window of eight: each transfer takes the next part number in order.
  std::atomic<std::int64_t> next = 1;
  std::mutex mutex;
  std::map<std::int64_t, Url> got;
  {
    std::vector<std::jthread> transfers;
    for (int i = 0; i < 8; ++i) {
      transfers.emplace_back([&] {
        for (std::int64_t part = next++; part <= 250; part = next++) {
          Url url = urls->url(part);
          std::lock_guard lock(mutex);
          got.emplace(part, url);
        }
      });
    }
  }

  ASSERT_EQ(got.size(), 250u);
  for (const auto& [part, url] : got) EXPECT_EQ(partOf(url), part);
  std::vector<std::vector<std::int64_t>> requests = partRequests(session.uploadId);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], numbers(1, 100));
  EXPECT_EQ(requests[1], numbers(101, 200));
  EXPECT_EQ(requests[2], numbers(201, 250));
  EXPECT_EQ(probe->mostInFlight(), 1);
}

TEST_F(PartURLProviderTest, AsksForTheWantedPartAndTheLowestOthersWithoutAURL) {
  UploadSession session = openMultipart(250);
  std::unique_ptr<PartURLProvider> urls = provider(session);
  EXPECT_EQ(partOf(urls->url(7)), 7);
  EXPECT_EQ(partOf(urls->url(150)), 150);
  // Valid addresses are reused without asking again.
  EXPECT_EQ(partOf(urls->url(1)), 1);
  EXPECT_EQ(partOf(urls->url(120)), 120);
  EXPECT_EQ(partRequests(session.uploadId),
            (std::vector<std::vector<std::int64_t>>{numbers(1, 100), numbers(101, 200)}));
  EXPECT_EQ(urls->cachedURL(250), std::nullopt);
}

TEST_F(PartURLProviderTest, UsesTheSessionsAddressesAndAsksOnlyWhenAllowed) {
  UploadSession session = openMultipart(5);
  std::vector<UploadPartURL> initial = api_->fetchUploadPartURLs(session.uploadId, {1, 2}).parts;
  server_.clearLog();

  std::unique_ptr<PartURLProvider> single = provider(session, false, initial);
  EXPECT_EQ(partOf(single->url(2)), 2);
  std::optional<UploadError> error = testing::thrownBy<UploadError>([&] { single->url(3); });
  EXPECT_EQ(error, UploadError::sessionUnusable("no URL for part 3"));
  EXPECT_EQ(server_.requestCount(), 0u);

  // A dropped address (storage refused it) is asked for again.
  std::unique_ptr<PartURLProvider> multi = provider(session, true, initial);
  EXPECT_TRUE(multi->cachedURL(1));
  multi->dropURL(1);
  EXPECT_FALSE(multi->cachedURL(1));
  EXPECT_EQ(partOf(multi->url(1)), 1);
  EXPECT_EQ(partRequests(session.uploadId), (std::vector<std::vector<std::int64_t>>{{1, 3, 4, 5}}));
}

TEST_F(PartURLProviderTest, AnAnswerWithoutThePartMakesTheSessionUnusable) {
  UploadSession session = openMultipart(3);
  // A provider that believes in more parts than the session has: the server leaves part 9 out.
  PartURLProvider urls(api_, session.uploadId, {1, 2, 3, 9}, true, {}, session.expiresAt, clock_);
  std::optional<UploadError> error = testing::thrownBy<UploadError>([&] { urls.url(9); });
  EXPECT_EQ(error, UploadError::sessionUnusable("server returned no URL for part 9"));
  EXPECT_EQ(partOf(urls.url(3)), 3);  // what the answer did bring is kept
  EXPECT_EQ(partRequests(session.uploadId).size(), 1u);
}

// Addresses that the server makes valid for less than the minute kept before expiry still serve
// the transfer they were asked for, instead of failing every try with "server returned no URL".
TEST_F(PartURLProviderTest, ShortLivedAddressesServeTheTransferTheyWereAskedFor) {
  UploadSession session = openMultipart(150);
  server_.withState([](testing::FakeDriveState& state) {
    state.uploads.rules.partURLLifetime = std::chrono::seconds(30);
  });
  std::unique_ptr<PartURLProvider> urls = provider(session);

  Url first = urls->url(1);
  EXPECT_EQ(partOf(first), 1);
  EXPECT_EQ(put(first, Bytes(1000, 1)).status, 200);
  EXPECT_FALSE(urls->cachedURL(1));  // never valid for reuse
  // The other addresses of that answer are fresh too, and serve their own transfers.
  EXPECT_EQ(partOf(urls->url(2)), 2);
  EXPECT_EQ(partRequests(session.uploadId).size(), 1u);

  // A second transfer of part 1 (a retry) asks once more, for it and the parts without an address
  // that a transfer could still use (not part 2, whose address went to its transfer).
  EXPECT_EQ(partOf(urls->url(1)), 1);
  std::vector<std::int64_t> again{1, 2};
  for (std::int64_t part : numbers(101, 150)) again.push_back(part);
  EXPECT_EQ(partRequests(session.uploadId).back(), again);

  // Once the server's expiry has passed, a fresh address is asked for.
  clock_->advance(31s);
  server_.withState([](testing::FakeDriveState& state) { state.now += std::chrono::seconds(31); });
  Url third = urls->url(3);
  EXPECT_EQ(partRequests(session.uploadId).size(), 3u);
  EXPECT_EQ(put(third, Bytes(1000, 3)).status, 200);
}

TEST_F(PartURLProviderTest, TheStarterGetsTheRequestsFailureAndWaitersAskOnTheirOwn) {
  UploadSession session = openMultipart(4);
  std::string path = "uploads/" + session.uploadId + "/parts";
  testing::ScriptedAnswer hung{testing::FakeResponse::error(503, "busy"), 0ms, true, false, 1};
  server_.script("POST", path, hung);
  std::unique_ptr<PartURLProvider> urls = provider(session);

  std::optional<APIError> starterError;
  std::jthread starter([&] { starterError = testing::thrownBy<APIError>([&] { urls->url(1); }); });
  while (server_.count("POST", path) == 0) std::this_thread::sleep_for(1ms);
  std::optional<Url> waiterURL;
  std::jthread waiter([&] { waiterURL = urls->url(2); });
  std::this_thread::sleep_for(50ms);  // lets the waiter reach the request in flight
  EXPECT_EQ(server_.count("POST", path), 1u);
  server_.releaseHangs();
  starter.join();
  waiter.join();

  ASSERT_TRUE(starterError);
  EXPECT_EQ(starterError->status, 503);
  ASSERT_TRUE(waiterURL);
  EXPECT_EQ(partOf(*waiterURL), 2);
  EXPECT_EQ(server_.count("POST", path), 2u);
}

TEST_F(PartURLProviderTest, AWaiterThatIsStoppedLeavesAtOnce) {
  UploadSession session = openMultipart(4);
  std::string path = "uploads/" + session.uploadId + "/parts";
  server_.script(
      "POST", path,
      testing::ScriptedAnswer{testing::FakeResponse::error(503, "busy"), 0ms, true, false, 1});
  std::unique_ptr<PartURLProvider> urls = provider(session);
  std::jthread starter([&] {
    try {
      urls->url(1);
    } catch (const APIError&) {
    }
  });
  while (server_.count("POST", path) == 0) std::this_thread::sleep_for(1ms);
  std::stop_source stop;
  std::jthread waiter([&] {
    EXPECT_TRUE(testing::thrownBy<CancellationError>([&] { urls->url(2, stop.get_token()); }));
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(server_.count("POST", path), 1u);
  server_.releaseHangs();
}

}  // namespace
}  // namespace varnel
