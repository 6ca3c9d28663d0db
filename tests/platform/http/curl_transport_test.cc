#include "Varnel/platform/http/curl_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Varnel/platform/http/transport_error.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel::testing {
namespace {

using Kind = TransportError::Kind;
using namespace std::chrono_literals;

class CurlTransportTest : public ::testing::Test {
 protected:
  ~CurlTransportTest() override { server_.releaseHangs(); }

  Url url(const std::string& path) const {
    return *Url::parse(server_.baseURL().absoluteString() + "/" + path);
  }

  HTTPRequest request(const std::string& path, std::string method = "GET") const {
    HTTPRequest request(url(path));
    request.method = std::move(method);
    return request;
  }

  void script(const std::string& path, ScriptedAnswer answer, std::string method = "GET") {
    server_.script(std::move(method), path, std::move(answer));
  }

  // The kind of the TransportError that `send` throws; fails the test when it throws none.
  Kind failureKind(const HTTPRequest& request, std::stop_token stop = {}) {
    try {
      transport_.send(request, stop);
    } catch (const TransportError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no transport error";
    return Kind::other;
  }

  FakeDriveServer server_;
  CurlTransport transport_;
};

TEST_F(CurlTransportTest, ReturnsStatusHeadersAndBodyWithRepeatedFieldsKept) {
  script("echo", {FakeResponse{201, "hello", {{"X-Repeat", "one"}, {"x-repeat", "two"}}}});
  HTTPResponse response = transport_.send(request("echo"));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(toString(response.body), "hello");
  EXPECT_THAT(response.headers.values("X-REPEAT"), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(response.headers.value("content-length"), "5");
}

TEST_F(CurlTransportTest, SendsMethodHeadersAndBodyExactlyAndNoFormContentType) {
  script("items", {FakeResponse{204, "", {}}}, "PATCH");
  HTTPRequest patch = request("items", "PATCH");
  patch.headers.set("X-Custom", "value");
  patch.body = toBytes("{\"a\":1}");
  transport_.send(patch);
  script("bare", {FakeResponse{200, "", {}}}, "POST");
  transport_.send(request("bare", "POST"));

  std::vector<RecordedRequest> log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(log[0].body, "{\"a\":1}");
  EXPECT_EQ(log[0].headers.value("X-Custom"), "value");
  EXPECT_FALSE(log[0].headers.contains("Expect"));
  EXPECT_EQ(log[1].body, "");
  EXPECT_FALSE(log[1].headers.contains("Content-Type"));
}

TEST_F(CurlTransportTest, StreamsTheAnswerBodyToTheHandler) {
  std::string large(3 * 1024 * 1024, 'x');
  for (std::size_t index = 0; index < large.size(); index += 7) large[index] = 'y';
  script("large", {FakeResponse{200, large, {}}});
  std::string received;
  int chunks = 0;
  HTTPResponse response =
      transport_.send(request("large"), {}, [&](const HTTPResponse& head, ByteView chunk) {
        EXPECT_EQ(head.status, 200);
        received += toString(chunk);
        ++chunks;
      });
  EXPECT_EQ(received, large);
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(response.body.empty());
}

TEST_F(CurlTransportTest, StreamsTheRequestBodyFromTheSourceWithAndWithoutLength) {
  for (bool announcesLength : {true, false}) {
    server_.clearLog();
    script("upload", {FakeResponse{200, "", {}}}, "PUT");
    std::string content(200'000, 'a');
    std::size_t offset = 0;
    HTTPRequest put = request("upload", "PUT");
    put.bodySource = [&](std::span<std::uint8_t> buffer) {
      std::size_t length =
          std::min(buffer.size(), std::min<std::size_t>(1000, content.size() - offset));
      std::memcpy(buffer.data(), content.data() + offset, length);
      offset += length;
      return length;
    };
    if (announcesLength) put.bodyLength = static_cast<std::int64_t>(content.size());
    transport_.send(put);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].body, content) << announcesLength;
  }
}

TEST_F(CurlTransportTest, AnExceptionOfTheBodyHandlerReachesTheCallerAndTheNextCallWorks) {
  script("large", {FakeResponse{200, std::string(100'000, 'z'), {}}});
  EXPECT_THROW(
      transport_.send(request("large"), {},
                      [](const HTTPResponse&, ByteView) { throw std::logic_error("stop"); }),
      std::logic_error);
  script("small", {FakeResponse{200, "ok", {}}});
  EXPECT_EQ(toString(transport_.send(request("small")).body), "ok");
}

TEST_F(CurlTransportTest, ReusesTheConnectionForSequentialCalls) {
  script("again", {FakeResponse{200, "ok", {}}, 0ms, false, false, 0});
  for (int call = 0; call < 5; ++call) transport_.send(request("again"));
  std::vector<RecordedRequest> log = server_.requests();
  ASSERT_EQ(log.size(), 5u);
  for (const RecordedRequest& entry : log) EXPECT_EQ(entry.remotePort, log[0].remotePort);
}

TEST_F(CurlTransportTest, ARefusedPortIsCannotConnect) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);  // bound but never listening, and now closed: nothing accepts on this port
  HTTPRequest refused(
      *Url::parse("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
  EXPECT_EQ(failureKind(refused), Kind::cannotConnect);
}

TEST_F(CurlTransportTest, AServerSilentPastTheIdleTimeOutIsTimedOut) {
  script("slow", {FakeResponse{200, "late", {}}, 0ms, true});
  HTTPRequest slow = request("slow");
  slow.idleTimeout = 300ms;
  EXPECT_EQ(failureKind(slow), Kind::timedOut);
}

TEST_F(CurlTransportTest, TheTotalDeadlineEndsACallThatIsNotIdle) {
  script("slow", {FakeResponse{200, "late", {}}, 0ms, true});
  HTTPRequest slow = request("slow");
  slow.deadline = std::chrono::steady_clock::now() + 200ms;
  EXPECT_EQ(failureKind(slow), Kind::timedOut);
}

TEST_F(CurlTransportTest, AConnectionDroppedMidBodyIsConnectionLost) {
  script("cut", {FakeResponse{200, std::string(10'000, 'c'), {}}, 0ms, false, true});
  EXPECT_EQ(failureKind(request("cut")), Kind::connectionLost);
}

TEST_F(CurlTransportTest, AStopRequestCancelsAWaitingCall) {
  script("hang", {FakeResponse{200, "", {}}, 0ms, true});
  std::stop_source stop;
  std::jthread stopper([&] {
    // The call is waiting once the server has logged the request.
    while (server_.requestCount() == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  EXPECT_EQ(failureKind(request("hang"), stop.get_token()), Kind::cancelled);

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(failureKind(request("hang"), already.get_token()), Kind::cancelled);
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(CurlTransportTest, RefusesSchemesOtherThanHttpsAndPlainHttpBeyondLoopback) {
  for (const char* text : {"file:///etc/passwd", "ftp://127.0.0.1/file", "http://example.com/api",
                           "http://10.0.0.1/api", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureKind(HTTPRequest(*Url::parse(text))), Kind::other);
  }
}

TEST_F(CurlTransportTest, RefusesARedirectToAForbiddenAddressAndNeverRedirectsABearerCall) {
  for (const char* location : {"ftp://127.0.0.1/x", "http://example.com/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(location);
    script("moved", {FakeResponse{302, "", {{"Location", location}}}});
    HTTPRequest moved = request("moved");
    moved.followsRedirects = true;
    EXPECT_EQ(failureKind(moved), Kind::other);
  }

  script("moved", {FakeResponse{302, "", {{"Location", url("target").absoluteString()}}}, 0ms,
                   false, false, 0});
  script("target", {FakeResponse{200, "arrived", {}}, 0ms, false, false, 0});
  HTTPRequest moved = request("moved");
  moved.followsRedirects = true;
  EXPECT_EQ(toString(transport_.send(moved).body), "arrived");
  moved.headers.set("Authorization", "Bearer secret");
  EXPECT_EQ(transport_.send(moved).status, 302);
  EXPECT_EQ(server_.count("GET", "target"), 1u);
}

}  // namespace
}  // namespace varnel::testing
