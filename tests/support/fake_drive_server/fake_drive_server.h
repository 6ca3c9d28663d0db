// tests/support/fake_drive_server/fake_drive_server.h
//
// A drive server for tests: a real HTTP server on 127.0.0.1 with an ephemeral port, answering the
// REST API below "/api/" from an in-memory account (FakeDriveState). It runs inside the test
// process (one accept thread plus a pool of handler threads) or as the standalone program
// `fake_drive_server`.
//
// Every request is logged (method, raw path, query items in order, header fields, raw body) and
// counted before anything else happens. A test can script the answer to the next requests of a
// route (status, body, header fields, a delay, a hang until released, a connection dropped half way
// through the body, a body that never ends, a body trickled byte by byte), which take precedence
// over the route's own behaviour; "fail N times, then succeed" is a script with `times` = N.
//
// Routes are added per area (auth, nodes, account, shares, keys, change feed, the event stream,
// uploads, diagnostics) by the functions in fake_drive_routes.h; a later area adds one file with
// one more such function. A route's handler runs with the state locked, so handlers never block;
// an answer whose body is produced while it is sent (ChunkedBody) is sent after the lock is
// released. The download addresses that the node routes hand out, and the part addresses of the
// upload routes, lead to the object storage below "/storage/" (fake_storage.h); the event stream
// "sync/events" is played by FakeEventStream, which also announces every change that a request
// makes.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_SERVER_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/http_headers.h"
#include "tests/support/fake_drive_server/chunked_body.h"
#include "tests/support/fake_drive_server/fake_drive_state.h"
#include "tests/support/fake_drive_server/fake_event_stream.h"
#include "tests/support/fake_drive_server/fake_storage.h"
#include "tests/support/gate.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace varnel::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;         // below "/api/", exactly as sent (escapes kept): "nodes/a%2Fb"
  std::string decodedPath;  // the same with escapes decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
  HTTPHeaders headers;
  std::string body;
  int remotePort = 0;  // the client's port: equal ports mean one reused connection

  // The body parsed as JSON; a discarded value when it is no JSON.
  nlohmann::json json() const;
};

// What a route handler sees: the request and the decoded captures of the route's pattern.
struct RouteRequest {
  const RecordedRequest& request;
  std::vector<std::string> captures;  // one per group of the pattern, percent-decoded
};

// An answer of a route or of a script.
struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is produced while it is sent, chunked, in place of `body`.
  std::shared_ptr<ChunkedBody> chunked = nullptr;

  // A JSON answer ("Content-Type: application/json").
  static FakeResponse json(int status, const nlohmann::ordered_json& body);
  // The server's error body {"message": ..., "code": ...} (code left out when empty).
  static FakeResponse error(int status, std::string message, std::string code = "");
};

// A scripted answer for the next requests of one route.
struct ScriptedAnswer {
  FakeResponse response;
  std::chrono::milliseconds delay{0};  // waits this long before answering
  bool hangs = false;                  // waits until releaseHangs() (or the server stops)
  bool dropsConnection = false;        // announces the body's length, sends half of it, then closes
  int times = 1;                       // how many requests it answers; 0: every one from now on
  // Query items (decoded name and value) the request must carry, among others, to be answered.
  std::vector<std::pair<std::string, std::string>> query = {};
  // The body goes chunked, without a length: sent again and again until the client leaves, and
  // with `trickle` one byte at a time, each after that pause.
  bool repeatsForever = false;
  std::chrono::milliseconds trickle{0};
  // After its delay or hang, the route answers the request as it would without a script (what it
  // changes is changed only then); `response` is not used. With `dropsConnection` that answer is
  // cut off half way, as an answer lost after the server acted on the request.
  bool handled = false;
  // With `handled`: changes the route's answer before it is sent, as a hostile server answers
  // otherwise than it acted.
  std::function<void(FakeResponse&)> rewrite = nullptr;
  // With `handled`: the route acts at once (after any delay or hang), and its answer waits until
  // this gate opens, as an answer held on the wire after the server acted on the request.
  std::shared_ptr<Gate> holdsAnswer = nullptr;
};

using RouteHandler = std::function<FakeResponse(const RouteRequest&, FakeDriveState&)>;

class FakeDriveServer final {
 public:
  // A handler thread serves one connection for as long as it stays open, so this bounds the
  // client connections open at once (a connection beyond it waits for a free thread).
  static constexpr std::size_t defaultHandlerThreads = 64;
  // How long an idle kept-alive connection stays open: short, so that the destructor, which waits
  // for the open connections to close, never waits long for a client that keeps one.
  static constexpr int keepAliveSeconds = 1;

  // Starts listening on 127.0.0.1 with a fresh ephemeral port and every route area installed.
  // `handlerThreads` bounds how many connections are served at once (hanging requests hold one).
  // An idle connection stays open for `keepAliveSeconds` of real time, or `keepAlive`: longer for
  // a test that asserts its calls reuse one connection, however slowly a sanitizer build runs
  // between them (and whose clients close their connections before the server goes).
  explicit FakeDriveServer(std::size_t handlerThreads = defaultHandlerThreads,
                           std::chrono::seconds keepAlive = std::chrono::seconds(keepAliveSeconds));
  // Releases hanging requests and stops the server; joins its threads (within about the keep-alive
  // time when a client keeps an idle connection).
  ~FakeDriveServer();

  FakeDriveServer(const FakeDriveServer&) = delete;
  FakeDriveServer& operator=(const FakeDriveServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/api": the API base address.
  Url baseURL() const;

  // Adds a route: `method` and a regular expression over the raw path below "/api/" (the whole
  // path must match). Authenticated routes answer 401 unless the request carries
  // "Authorization: Bearer <token>" with a token the state accepts (acceptsAccessToken). Later
  // routes are tried after earlier ones.
  void addRoute(std::string method, std::string pattern, bool authenticated, RouteHandler handler);

  // Queues `answer` for requests with this method and exact raw path below "/api/" (and the
  // answer's query items, when it names any). Scripts are tried in the order queued.
  void script(std::string method, std::string path, ScriptedAnswer answer);
  // The same for every raw path below "/api/" that the regular expression `pathPattern` matches
  // whole ("nodes/[^/]+" for any node's PATCH).
  void scriptMatching(std::string method, const std::string& pathPattern, ScriptedAnswer answer);
  // Wakes every hanging request; they then answer as scripted.
  void releaseHangs();
  // Drops every queued script: the routes answer as they would without.
  void clearScripts();

  // From now on, each API request without a script fails at random with probability `rate` (0
  // ends it): half of those are answered 503 without being handled, the other half are handled
  // (what they change stays changed) and their connection dropped half way through the answer.
  // The draws come from a generator seeded with `seed`.
  void setRandomFaults(double rate, std::uint64_t seed);

  // Runs `body` with the account state locked.
  template <typename Body>
  auto withState(Body&& body) {
    MutexLock lock(mutex_);
    return body(state_);
  }

  // The objects behind the presigned download addresses and the parts behind the presigned part
  // addresses; its GETs and PUTs have their own logs and are not in the request log below.
  FakeStorage& storage() { return storage_; }

  // The event stream "sync/events": what its connections send. A request that moves the change
  // feed on (a node created, changed, moved, trashed ...) is followed by a "change" event with the
  // feed's new cursor on every open connection, as the real server announces its changes.
  FakeEventStream& events() { return events_; }

  // Announces the change feed's current cursor as a request that changed it would: for tests
  // that change the state directly (withState).
  void announceChange();

  // When the server took each announced change: the feed's cursor after it, and the moment (on
  // the steady clock, CLOCK_MONOTONIC, which other processes of the machine read alike).
  struct ChangeAcceptance {
    std::int64_t cursor;
    std::chrono::steady_clock::time_point acceptedAt;
  };
  std::vector<ChangeAcceptance> changeAcceptances() const;

  // The request log and counters.
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clearLog();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    bool authenticated;
    RouteHandler handler;
  };
  struct Script {
    std::string method;
    std::string path;
    ScriptedAnswer answer;
    std::optional<std::regex> pattern;  // matches the path in place of `path` when present
  };

  enum class Fault { none, unavailable, droppedAnswer };

  void handle(const httplib::Request& request, httplib::Response& response);
  Fault drawFault();
  std::optional<ScriptedAnswer> takeScript(const RecordedRequest& request);
  // `releaseGeneration`: the count of releases when the request was logged; a hang ends at the
  // next one.
  void playScript(const ScriptedAnswer& answer, httplib::Response& response,
                  std::size_t releaseGeneration, const RecordedRequest* request = nullptr);
  void playChunked(const ScriptedAnswer& answer, httplib::Response& response);
  FakeResponse route(const RecordedRequest& request);
  void announceChangeLocked() REQUIRES(mutex_);

  FakeStorage storage_;
  FakeEventStream events_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<bool> listenerEnded_ = false;
  std::thread listener_;

  mutable Mutex mutex_;
  std::condition_variable_any released_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::size_t releaseGeneration_ GUARDED_BY(mutex_) = 0;
  FakeDriveState state_ GUARDED_BY(mutex_);
  std::vector<Route> routes_ GUARDED_BY(mutex_);
  std::vector<Script> scripts_ GUARDED_BY(mutex_);
  std::vector<RecordedRequest> log_ GUARDED_BY(mutex_);
  std::vector<ChangeAcceptance> acceptances_ GUARDED_BY(mutex_);
  double faultRate_ GUARDED_BY(mutex_) = 0;
  std::mt19937_64 faultRandom_ GUARDED_BY(mutex_);
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_SERVER_H_
