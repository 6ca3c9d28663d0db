/*
 * Drives blocking `send` calls through the transport and checks the answer, the kind of error
 * thrown, or what the server logged. Fixture tests first script an answer for a path on a local
 * fake server, then send a request for that path, since the answer must be in place before the
 * call. The server's request log is the evidence for what went over the wire, for connection reuse
 * (equal remote ports) and for calls that must never arrive. Answers that break HTTP itself come
 * from a small socket server that writes raw bytes.
 */
#include "Varnel/platform/http/curl_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Varnel/platform/http/transport_error.h"
#include "tests/support/closed_port.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel::testing {
namespace {

using Kind = TransportError::Kind;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so the request log, the counts and the
// transport's connections start afresh every time.
class CurlTransportTest : public ::testing::Test {
 protected:
  // A destructor's body runs before the members are destroyed, so answers scripted to hang are let
  // go while the server and the transport both still exist.
  ~CurlTransportTest() override { server_.releaseHangs(); }

  // `path` comes without a leading slash, because one is added here: "echo" becomes the base URL
  // plus "/echo". The text must parse, as the result is dereferenced directly.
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
    // Only a TransportError is turned into a kind. An exception of another type leaves this method
    // and fails the test by itself.
    try {
      transport_.send(request, stop);
    } catch (const TransportError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no transport error";
    // ADD_FAILURE records the failure but does not return, so a value is still needed. A test that
    // expects `Kind::other` fails all the same, through the recorded failure.
    return Kind::other;
  }

  // Idle connections stay open between calls, so the tests that see one connection reused do not
  // depend on how fast the calls follow each other. The transport, destroyed first, closes them.
  FakeDriveServer server_{FakeDriveServer::defaultHandlerThreads, std::chrono::seconds(60)};
  // Must stay declared after `server_`, because members are destroyed in reverse order of
  // declaration.
  CurlTransport transport_;
};

TEST_F(CurlTransportTest, ReturnsStatusHeadersAndBodyWithRepeatedFieldsKept) {
  script("echo", {FakeResponse{201, "hello", {{"X-Repeat", "one"}, {"x-repeat", "two"}}}});
  HTTPResponse response = transport_.send(request("echo"));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(toString(response.body), "hello");
  // Lookup ignores case, so both spellings are found under a third one, in the order they were
  // sent.
  EXPECT_THAT(response.headers.values("X-REPEAT"), ::testing::ElementsAre("one", "two"));
  // The script sets no such field; the server derives it from the five bytes of "hello".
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
  // libcurl can add an Expect header to requests with a body, and a form Content-Type to a POST,
  // without being asked. Neither may reach the server.
  EXPECT_FALSE(log[0].headers.contains("Expect"));
  EXPECT_EQ(log[1].body, "");
  EXPECT_FALSE(log[1].headers.contains("Content-Type"));
}

TEST_F(CurlTransportTest, StreamsTheAnswerBodyToTheHandler) {
  std::string large(3 * 1024 * 1024, 'x');
  // A period of 7 shares no factor with power-of-two block sizes, so two neighbouring blocks of 16
  // KiB swapped by mistake would break the pattern, which a body of equal bytes would hide.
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
  // More than one call shows that the body is handed over in parts and not gathered first. With a
  // handler set, the response's own body stays empty.
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(response.body.empty());
}

// One handle, and its connection, serves calls with and without a receive buffer of their own in
// turn: the buffer grows and shrinks between calls, and every body arrives whole (under
// AddressSanitizer a buffer smaller than a read would show here).
TEST_F(CurlTransportTest, CallsWithAndWithoutALargeReceiveBufferShareOneHandle) {
  std::string large(3 * 1024 * 1024, 'x');
  for (std::size_t index = 0; index < large.size(); index += 5) large[index] = 'q';
  // The last value, 0, lets this one scripted answer serve all four calls below.
  script("large", {FakeResponse{200, large, {}}, 0ms, false, false, 0});
  // An empty optional sets no buffer size on the request. The order goes from none to 256 KiB,
  // back to none, then to 1 MiB, so a size left over from the call before would meet a call that
  // did not ask for it.
  for (std::optional<std::size_t> buffer :
       {std::optional<std::size_t>(), std::optional<std::size_t>(256 * 1024),
        std::optional<std::size_t>(), std::optional<std::size_t>(1024 * 1024)}) {
    HTTPRequest get = request("large");
    get.receiveBufferBytes = buffer;
    std::string received;
    transport_.send(get, {},
                    [&](const HTTPResponse&, ByteView piece) { received += toString(piece); });
    EXPECT_EQ(received, large) << buffer.value_or(0);
  }
  std::vector<RecordedRequest> log = server_.requests();
  ASSERT_EQ(log.size(), 4u);
  // Equal client ports mean that all four requests came over one TCP connection.
  for (const RecordedRequest& entry : log) EXPECT_EQ(entry.remotePort, log[0].remotePort);
}

TEST_F(CurlTransportTest, StreamsTheRequestBodyFromTheSourceWithAndWithoutLength) {
  for (bool announcesLength : {true, false}) {
    // Without this the second round would find two requests in the log, and the check for exactly
    // one would fail.
    server_.clearLog();
    script("upload", {FakeResponse{200, "", {}}}, "PUT");
    std::string content(200'000, 'a');
    std::size_t offset = 0;
    HTTPRequest put = request("upload", "PUT");
    // Each call fills at most 1000 bytes, however large the buffer, so the 200,000 bytes take 200
    // calls. Once `offset` reaches the end the source returns 0, which is the only sign of the
    // body's end when no length was announced.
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

// The handler's own exception type must come out of `send`, not a TransportError. The second call
// shows that an aborted transfer leaves the transport usable.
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
  EXPECT_EQ(failureKind(HTTPRequest(closedLoopbackURL())), Kind::cannotConnect);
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
  // The deadline is a point in time, not a duration, so it is set just before the call; time spent
  // in between would count against it.
  slow.deadline = std::chrono::steady_clock::now() + 200ms;
  EXPECT_EQ(failureKind(slow), Kind::timedOut);
}

// A body cut short must surface as an error and not as a shorter response.
TEST_F(CurlTransportTest, AConnectionDroppedMidBodyIsConnectionLost) {
  script("cut", {FakeResponse{200, std::string(10'000, 'c'), {}}, 0ms, false, true});
  EXPECT_EQ(failureKind(request("cut")), Kind::connectionLost);
}

TEST_F(CurlTransportTest, AStopRequestCancelsAWaitingCall) {
  script("hang", {FakeResponse{200, "", {}}, 0ms, true});
  std::stop_source stop;
  // Declared after `stop`, so the thread is joined before the stop source it refers to is
  // destroyed.
  std::jthread stopper([&] {
    // The call is waiting once the server has logged the request.
    while (server_.requestCount() == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  EXPECT_EQ(failureKind(request("hang"), stop.get_token()), Kind::cancelled);

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(failureKind(request("hang"), already.get_token()), Kind::cancelled);
  // Still the one request of the first call: a token that is already stopped ends the call before
  // anything reaches the server.
  EXPECT_EQ(server_.requestCount(), 1u);
}

// A server on 127.0.0.1 that answers one connection with raw bytes, HTTP or not, then closes it.
class RawServer final {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the thread does, so a client may connect as soon as the constructor returns,
  // even if accept has not been called yet.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { serveOne(); });
  }
  ~RawServer() {
    // Wakes a thread still blocked in accept, which the join would otherwise wait for without end.
    // The descriptor is closed only after the join, so the thread never uses a closed or reused
    // number.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  Url url() const { return *Url::parse("http://127.0.0.1:" + std::to_string(port_) + "/"); }

 private:
  void serveOne() {
    int connection = accept(listener_, nullptr, nullptr);
    // Reached when the destructor shuts the listener down before a client has connected.
    if (connection < 0) return;
    // What the client asks is read but ignored. MSG_NOSIGNAL matters because a client may give up
    // on a bad header midway, and the SIGPIPE would then end the test process.
    char request[4096];
    (void)!recv(connection, request, sizeof request, 0);
    (void)!send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    // Ending only the sending side tells the client that the answer is over. Reading on until the
    // client closes avoids a reset, which closing with unread input can cause and which could
    // discard the answer before it is read.
    shutdown(connection, SHUT_WR);
    while (recv(connection, request, sizeof request, 0) > 0) {
    }
    close(connection);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  // Started last in the constructor, because it reads `listener_` and `answer_` without a lock.
  std::jthread thread_;
};

TEST(CurlTransportBadAnswers, AnAnswerThatIsNoValidHttpIsABadServerResponseThatSaysWhy) {
  std::string manyFields = "HTTP/1.1 200 OK\r\n";
  // 400 fields of about 1,015 bytes make roughly 406,000 bytes, past the 256 KiB total (262,144),
  // while each line stays far below the limit for a single line.
  for (int field = 0; field < 400; ++field) {
    manyFields += "X-Field-" + std::to_string(field) + ": " + std::string(1000, 'f') + "\r\n";
  }
  struct Case {
    const char* what;
    std::string answer;
    std::string detail;
  } cases[] = {
      {"a header line past libcurl's limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200'000, 'a') + "\r\nContent-Length: 0\r\n\r\n",
       "header line of the answer longer than 100 KiB"},
      {"too many header bytes", manyFields + "Content-Length: 0\r\n\r\n",
       "header of the answer longer than 256 KiB"},
      {"a status line of another protocol", "HTTQ/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "malformed status line"},
      {"no status line at all", "hello there\r\n\r\n", "malformed status line"},
      {"a status code that is no number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
       "malformed status line"},
  };
  CurlTransport transport;
  for (const Case& c : cases) {
    // Each case needs its own server, as one serves a single connection. The transport is shared,
    // so it also has to work on after every failure.
    RawServer server(c.answer);
    try {
      transport.send(HTTPRequest(server.url()));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), Kind::badServerResponse) << c.what << ": " << error.what();
      EXPECT_THAT(error.detail(), ::testing::StartsWith(c.detail)) << c.what;
    }
  }
}

// The bound is inclusive: with 1000 allowed, 1000 bytes pass and 1001 fail. It holds for error
// statuses and for streamed bodies too.
TEST_F(CurlTransportTest, ABodyPastTheRequestsBoundFailsAsSoonAsTheCountPassesIt) {
  struct Case {
    const char* what;
    std::size_t bodyLength;
    int status;
    bool streamed;  // through a body handler
    bool fails;
  } cases[] = {
      {"at the bound", 1000, 200, false, false},
      {"one byte past it", 1001, 200, false, true},
      {"an error answer past it", 1001, 500, false, true},
      {"to a handler, at the bound", 1000, 200, true, false},
      {"to a handler, past it", 1001, 200, true, true},
  };
  for (const Case& c : cases) {
    script("bounded", {FakeResponse{c.status, std::string(c.bodyLength, 'b'), {}}});
    HTTPRequest bounded = request("bounded");
    bounded.maxBodyBytes = 1000;
    std::size_t handed = 0;
    ResponseBodyHandler handler = [&](const HTTPResponse&, ByteView piece) {
      handed += piece.size();
    };
    try {
      HTTPResponse response =
          transport_.send(bounded, {}, c.streamed ? handler : ResponseBodyHandler{});
      EXPECT_FALSE(c.fails) << c.what;
      // Without a handler the bytes are in `response.body` and `handed` is 0; with one it is the
      // other way round. The sum fits both cases.
      EXPECT_EQ(response.body.size() + handed, c.bodyLength) << c.what;
    } catch (const TransportError& error) {
      EXPECT_TRUE(c.fails) << c.what;
      EXPECT_EQ(error.kind(), Kind::dataLengthExceedsMaximum) << c.what;
      EXPECT_EQ(error.detail(), "answer body longer than 1000 bytes") << c.what;
      // A handler may have received pieces before the failure, but never more bytes than the
      // bound.
      EXPECT_LE(handed, 1000u) << c.what;
    }
  }
}

TEST_F(CurlTransportTest, AnEndlessBodyEndsAtTheBoundAndATrickleAtTheDeadline) {
  // 64 pieces of 64 KiB reach the 4 MiB bound exactly, so the next byte ends the call.
  ScriptedAnswer endless{FakeResponse{200, std::string(64 * 1024, 'e'), {}}};
  endless.repeatsForever = true;
  script("endless", endless);
  HTTPRequest bounded = request("endless");
  bounded.maxBodyBytes = 4 * 1024 * 1024;
  EXPECT_EQ(failureKind(bounded), Kind::dataLengthExceedsMaximum);

  ScriptedAnswer trickle{FakeResponse{200, "{\"items\":[]}", {}}};
  trickle.repeatsForever = true;
  trickle.trickle = 50ms;
  script("trickle", trickle);
  HTTPRequest slow = request("trickle");
  slow.deadline = std::chrono::steady_clock::now() + 500ms;
  EXPECT_EQ(failureKind(slow), Kind::timedOut);
  // The five seconds are slack for slow machines; what matters is that a body that never ends does
  // not hold the call.
  EXPECT_LT(std::chrono::steady_clock::now(), *slow.deadline + 5s);
}

TEST_F(CurlTransportTest, RefusesSchemesOtherThanHttpsAndPlainHttpBeyondLoopback) {
  for (const char* text : {"file:///etc/passwd", "ftp://127.0.0.1/file", "http://example.com/api",
                           "http://10.0.0.1/api", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(text);
    // `Kind::other` sets a refusal by rule apart from `Kind::cannotConnect`, which stands for an
    // attempt that failed.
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

  // This target is on the loopback server, so the redirect is permitted and followed.
  script("moved", {FakeResponse{302, "", {{"Location", url("target").absoluteString()}}}, 0ms,
                   false, false, 0});
  script("target", {FakeResponse{200, "arrived", {}}, 0ms, false, false, 0});
  HTTPRequest moved = request("moved");
  moved.followsRedirects = true;
  EXPECT_EQ(toString(transport_.send(moved).body), "arrived");
  // `followsRedirects` is still true, yet the 302 itself comes back. The target's count stays at
  // the 1 of the previous call, so the token was not passed on.
  moved.headers.set("Authorization", "Bearer secret");
  EXPECT_EQ(transport_.send(moved).status, 302);
  EXPECT_EQ(server_.count("GET", "target"), 1u);
}

}  // namespace
}  // namespace varnel::testing
