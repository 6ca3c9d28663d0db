// Streamed answers of the transport against the fake drive server's held-open event stream.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/http/transport_error.h"
#include "tests/support/closed_port.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/thrown_error.h"

namespace varnel::testing {
namespace {

using Kind = TransportError::Kind;
using Ending = FakeEventStream::Ending;
using namespace std::chrono_literals;

// Whether `condition` holds within five seconds.
bool waitFor(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class ResponseStreamTest : public ::testing::Test {
 protected:
  ~ResponseStreamTest() override { server_.releaseHangs(); }

  HTTPRequest eventsRequest(std::string token = "access-1") const {
    HTTPRequest request(*Url::parse(server_.baseURL().absoluteString() + "/sync/events"));
    request.headers.set("Authorization", "Bearer " + token);
    request.headers.set("Accept", "text/event-stream");
    return request;
  }

  // One exchange with the server, so that a test's real-time bounds do not have to cover the
  // first exchange of a process, which a sanitizer build can make slow (threads start, libraries
  // set up).
  void warmUp() {
    HTTPRequest request(*Url::parse(server_.baseURL().absoluteString() + "/auth/me"));
    transport_.send(request);
  }

  std::unique_ptr<ResponseStream> open(std::stop_token stop = {}) {
    return transport_.stream(eventsRequest(), std::move(stop));
  }

  // Reads until `expected` bytes have come (or the body ends); returns what came.
  static std::string readAtLeast(ResponseStream& stream, std::size_t expected) {
    std::string received;
    Bytes piece;
    while (received.size() < expected && stream.read(piece)) received += toString(piece);
    return received;
  }

  // The kind of the TransportError that reading the rest of `stream` throws.
  static std::optional<Kind> readFailure(ResponseStream& stream) {
    Bytes piece;
    auto error = thrownBy<TransportError>([&] {
      while (stream.read(piece)) {
      }
    });
    return error ? std::optional(error->kind()) : std::nullopt;
  }

  FakeDriveServer server_;
  CurlTransport transport_;
};

TEST_F(ResponseStreamTest, TheHeadComesFirstThenThePiecesAsTheyArriveThenTheCleanEnd) {
  std::unique_ptr<ResponseStream> stream = open();
  // The head is in although no body byte has been sent yet.
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_EQ(stream->head().headers.value("Content-Type"), "text/event-stream");
  EXPECT_TRUE(stream->head().body.empty());
  ASSERT_TRUE(server_.events().waitForOpen());

  for (const std::string piece : {"da", "ta: a\r", "\n\n", ":\n"}) {
    ASSERT_EQ(server_.events().push(piece), 1u);
    EXPECT_EQ(readAtLeast(*stream, piece.size()), piece);
  }
  server_.events().endOpenConnections(Ending::closes);
  Bytes piece = toBytes("old");
  EXPECT_FALSE(stream->read(piece));
  EXPECT_TRUE(piece.empty());
  EXPECT_FALSE(stream->read(piece));

  std::vector<RecordedRequest> log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers.value("Accept"), "text/event-stream");
}

TEST_F(ResponseStreamTest, APlannedConnectionSendsItsPiecesThenEndsAsPlanned) {
  struct Case {
    Ending ending;
    std::optional<Kind> failure;
  } cases[] = {{Ending::closes, std::nullopt}, {Ending::drops, Kind::connectionLost}};
  for (const Case& c : cases) {
    server_.events().planNextConnection({false, {"data: 1\n\n", ": keep-alive\n"}, {}, c.ending});
    std::unique_ptr<ResponseStream> stream = open();
    // Everything sent before the end is read before the end shows.
    EXPECT_EQ(readAtLeast(*stream, 22), "data: 1\n\n: keep-alive\n");
    if (c.failure) {
      EXPECT_EQ(readFailure(*stream), c.failure);
    } else {
      Bytes piece;
      EXPECT_FALSE(stream->read(piece));
    }
  }
}

TEST_F(ResponseStreamTest, KeepAliveCommentsComeAfterEveryQuietSpell) {
  server_.events().planNextConnection({false, {}, 20ms, Ending::staysOpen});
  std::unique_ptr<ResponseStream> stream = open();
  // A reader that falls behind the server gets more than one comment in a piece.
  const std::string received = readAtLeast(*stream, 6);
  EXPECT_GE(received.size(), 6u);
  EXPECT_THAT(received, ::testing::MatchesRegex("(:\n)+"));
}

TEST_F(ResponseStreamTest, ErrorAnswersAndRefusedSessionsComeAsHeadsWithTheirBodies) {
  server_.script("GET", "sync/events", {FakeResponse::error(503, "Unavailable", "BUSY")});
  std::unique_ptr<ResponseStream> busy = open();
  EXPECT_EQ(busy->head().status, 503);
  EXPECT_THAT(readAtLeast(*busy, 1000), ::testing::HasSubstr("Unavailable"));

  std::unique_ptr<ResponseStream> refused =
      transport_.stream(eventsRequest("not-a-token"), std::stop_token{});
  EXPECT_EQ(refused->head().status, 401);
  EXPECT_EQ(server_.events().connectionCount(), 0u);  // neither reached the stream itself
}

TEST_F(ResponseStreamTest, AStopFromAnotherThreadEndsASilentTransferAtOnce) {
  std::stop_source stop;
  std::unique_ptr<ResponseStream> stream = open(stop.get_token());
  ASSERT_TRUE(server_.events().waitForOpen());
  std::promise<std::chrono::steady_clock::time_point> stopped;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stopped.set_value(std::chrono::steady_clock::now());
    stop.request_stop();
  });
  EXPECT_EQ(readFailure(*stream), Kind::cancelled);
  auto took = std::chrono::steady_clock::now() - stopped.get_future().get();
  std::cout << "[          ] a stop ended the silent read after "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  // Far sooner than the idle time-out, which would have ended it otherwise.
  EXPECT_LT(took, 10s);
  // The server sees the connection go.
  EXPECT_TRUE(waitFor([&] { return server_.events().openCount() == 0; }));
}

TEST_F(ResponseStreamTest, AStopEndsTheStreamAlsoWhenBytesAreUnreadOrTheHeadHasNotCome) {
  std::stop_source stop;
  server_.events().planNextConnection({false, {"data: unread\n\n"}, {}, Ending::staysOpen});
  std::unique_ptr<ResponseStream> stream = open(stop.get_token());
  ASSERT_TRUE(server_.events().waitForOpen());
  std::this_thread::sleep_for(50ms);  // the piece is in the stream's buffer by now
  stop.request_stop();
  EXPECT_EQ(readFailure(*stream), Kind::cancelled);

  ScriptedAnswer hang;
  hang.hangs = true;
  server_.script("GET", "sync/events", hang);
  std::stop_source early;
  std::jthread canceller([&] {
    while (server_.count("GET", "sync/events") < 2) std::this_thread::sleep_for(1ms);
    early.request_stop();
  });
  EXPECT_EQ(thrownBy<TransportError>([&] { open(early.get_token()); })->kind(), Kind::cancelled);

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(thrownBy<TransportError>([&] { open(already.get_token()); })->kind(), Kind::cancelled);
  EXPECT_EQ(server_.count("GET", "sync/events"), 2u);
}

TEST_F(ResponseStreamTest, FailuresBeforeTheHeadAreTypedTransportErrors) {
  server_.events().planNextConnection({true, {}, {}, Ending::staysOpen});
  EXPECT_EQ(thrownBy<TransportError>([&] { open(); })->kind(), Kind::connectionLost);
  EXPECT_EQ(server_.events().connectionCount(), 1u);
  // The stream never reuses a connection, so libcurl does not quietly retry the request.
  EXPECT_EQ(server_.count("GET", "sync/events"), 1u);

  EXPECT_EQ(thrownBy<TransportError>([&] {
              transport_.stream(HTTPRequest(closedLoopbackURL()));
            })->kind(),
            Kind::cannotConnect);
  EXPECT_EQ(thrownBy<TransportError>([&] {
              transport_.stream(HTTPRequest(*Url::parse("http://example.com/events")));
            })->kind(),
            Kind::other);
}

TEST_F(ResponseStreamTest, ASilentStreamTimesOutAfterItsIdleTimeOut) {
  warmUp();
  HTTPRequest request = eventsRequest();
  request.idleTimeout = 700ms;
  std::unique_ptr<ResponseStream> stream = transport_.stream(request);
  EXPECT_EQ(readFailure(*stream), Kind::timedOut);
}

// A reader that is busy lets at most the stream's buffer pile up; the transfer waits meanwhile,
// which is not idleness, and every byte arrives in order once the reader comes back.
TEST_F(ResponseStreamTest, ASlowReaderPausesTheTransferWithoutLosingOrTimingOut) {
  warmUp();
  // The whole body goes out with the head, so the transfer has no idle spell before it pauses.
  FakeEventStream::ConnectionPlan plan;
  std::string sent;
  for (int piece = 0; piece < 256; ++piece) {
    plan.pieces.emplace_back(16 * 1024, static_cast<char>('a' + piece % 26));
    sent += plan.pieces.back();
  }
  server_.events().planNextConnection(std::move(plan));
  HTTPRequest request = eventsRequest();
  request.idleTimeout = 1s;
  std::unique_ptr<ResponseStream> stream = transport_.stream(request);
  // The reader stays away until a silent stream, opened now with twice the time-out, has timed
  // out: the transport's own measure of idleness says the paused transfer outlasted its time-out.
  HTTPRequest silent = eventsRequest();
  silent.idleTimeout = 2 * request.idleTimeout;
  EXPECT_EQ(readFailure(*transport_.stream(silent)), Kind::timedOut);
  Bytes piece;
  ASSERT_TRUE(stream->read(piece));
  EXPECT_LE(piece.size(), CurlTransport::kStreamBufferBytes + CURL_MAX_WRITE_SIZE);
  std::string received = toString(piece) + readAtLeast(*stream, sent.size() - piece.size());
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();
}

TEST_F(ResponseStreamTest, AStreamsBodyBoundHoldsToo) {
  HTTPRequest request = eventsRequest();
  request.maxBodyBytes = 10;
  server_.events().planNextConnection({false, {"0123456789", "!"}, {}, Ending::staysOpen});
  std::unique_ptr<ResponseStream> stream = transport_.stream(request);
  EXPECT_EQ(readAtLeast(*stream, 10), "0123456789");
  EXPECT_EQ(readFailure(*stream), Kind::dataLengthExceedsMaximum);
}

}  // namespace
}  // namespace varnel::testing
