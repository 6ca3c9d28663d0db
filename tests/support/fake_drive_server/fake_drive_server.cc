#include "tests/support/fake_drive_server/fake_drive_server.h"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "Varnel/platform/base/mutex.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

constexpr std::string_view kPrefix = "/api/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes; `plusIsSpace` for query components. A malformed escape stays as written.
std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    if (c == '%' && index + 2 < text.size() && hexValue(text[index + 1]) >= 0 &&
        hexValue(text[index + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[index + 1]) * 16 + hexValue(text[index + 2]));
      index += 2;
    } else if (c == '+' && plusIsSpace) {
      decoded += ' ';
    } else {
      decoded += c;
    }
  }
  return decoded;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view item = query.substr(0, end);
    std::size_t equals = item.find('=');
    std::string name = percentDecode(item.substr(0, equals), true);
    std::string value =
        equals == std::string_view::npos ? "" : percentDecode(item.substr(equals + 1), true);
    items.emplace_back(std::move(name), std::move(value));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return items;
}

RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.starts_with(kPrefix)) {
    path.remove_prefix(kPrefix.size());
  } else {
    // Outside the API: keep the whole path so that no route matches it.
    recorded.path = "!";
  }
  recorded.path += std::string(path);
  recorded.decodedPath = percentDecode(recorded.path, false);
  if (question != std::string_view::npos) recorded.query = parseQuery(target.substr(question + 1));
  for (const auto& [name, value] : request.headers) recorded.headers.add(name, value);
  // httplib adds fields of its own to what it received; they are not part of the request.
  recorded.headers.remove("REMOTE_ADDR");
  recorded.headers.remove("REMOTE_PORT");
  recorded.headers.remove("LOCAL_ADDR");
  recorded.headers.remove("LOCAL_PORT");
  recorded.body = request.body;
  recorded.remotePort = request.remote_port;
  return recorded;
}

// Sends `body` chunked, as it produces it.
void sendChunked(std::shared_ptr<ChunkedBody> body, const std::string& contentType,
                 httplib::Response& response) {
  response.set_chunked_content_provider(
      contentType,
      [body](std::size_t, httplib::DataSink& sink) {
        std::string piece;
        switch (body->next(piece)) {
          case ChunkedBody::Step::piece:
            // An empty chunk would end the body; a body never asks for one, but be sure.
            return piece.empty() || sink.write(piece.data(), piece.size());
          case ChunkedBody::Step::end:
            sink.done();
            return true;
          case ChunkedBody::Step::drop:
            break;
        }
        return false;  // closes the connection without the last chunk
      },
      [body](bool) { body->finished(); });
}

void writeResponse(const FakeResponse& answer, httplib::Response& response) {
  response.status = answer.status;
  std::string contentType = "text/plain";
  for (const auto& [name, value] : answer.headers) {
    if (equalsIgnoringASCIICase(name, "Content-Type")) {
      contentType = value;
    } else {
      response.set_header(name, value);
    }
  }
  if (answer.chunked) {
    sendChunked(answer.chunked, contentType, response);
  } else {
    response.set_content(answer.body, contentType);
  }
}

// A scripted body that never ends or that trickles: the body again and again (or once), with a
// pause before every byte when it trickles. `waitOrStop` sleeps and says whether to go on.
class ScriptedStreamBody final : public ChunkedBody {
 public:
  ScriptedStreamBody(std::string body, bool repeats, std::chrono::milliseconds trickle,
                     std::function<bool(std::chrono::milliseconds)> waitOrStop)
      : body_(std::move(body)),
        repeats_(repeats),
        trickle_(trickle),
        waitOrStop_(std::move(waitOrStop)) {}

  Step next(std::string& piece) override {
    if (offset_ == body_.size()) {
      if (!repeats_ || body_.empty()) return Step::end;
      offset_ = 0;
    }
    if (trickle_.count() == 0) {
      piece.assign(body_, offset_);
      offset_ = body_.size();
      return Step::piece;
    }
    if (!waitOrStop_(trickle_)) return Step::drop;
    piece.assign(1, body_[offset_++]);
    return Step::piece;
  }

 private:
  const std::string body_;
  const bool repeats_;
  const std::chrono::milliseconds trickle_;
  const std::function<bool(std::chrono::milliseconds)> waitOrStop_;
  std::size_t offset_ = 0;
};

}  // namespace

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeResponse FakeResponse::json(int status, const nlohmann::ordered_json& body) {
  return FakeResponse{status, body.dump(), {{"Content-Type", "application/json"}}};
}

FakeResponse FakeResponse::error(int status, std::string message, std::string code) {
  nlohmann::ordered_json body{{"message", std::move(message)}};
  if (!code.empty()) body["code"] = std::move(code);
  return json(status, body);
}

FakeDriveServer::FakeDriveServer(std::size_t handlerThreads, std::chrono::seconds keepAlive)
    : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [handlerThreads] { return new httplib::ThreadPool(handlerThreads); };
  // Keep connections open for the next request, as a real server does, so clients reuse them.
  server_->set_keep_alive_max_count(100'000);
  server_->set_keep_alive_timeout(keepAlive.count());
  // Without it the header and the body go out in two segments, and the second waits for the
  // client's delayed acknowledgement (tens of milliseconds per request).
  server_->set_tcp_nodelay(true);
  // A client of the tests may stall for seconds on a busy machine (sanitizers, parallel suites):
  // the library's default of 5 s would cut a large answer or upload there and then.
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_->Get("/storage/.*", [this](const httplib::Request& request, httplib::Response& response) {
    storage_.serve(request, response,
                   withState([](const FakeDriveState& state) { return state.now; }));
  });
  server_->Put(
      "/storage/uploads/.*", [this](const httplib::Request& request, httplib::Response& response) {
        storage_.servePart(request, response,
                           withState([](const FakeDriveState& state) { return state.now; }));
      });
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  installAuthRoutes(*this);
  installNodeRoutes(*this);
  installUploadRoutes(*this);
  installAccountRoutes(*this);
  installShareRoutes(*this);
  installKeyRoutes(*this);
  installChangeFeedRoutes(*this);
  installSyncEventRoutes(*this);
  installDiagnosticsRoutes(*this);
  // The library parses "Range" headers with regular expressions it builds on first use, as
  // function-local statics, and passes their guard later with a load ThreadSanitizer does not see
  // (the library is not instrumented; the matchers it runs are this program's instrumented copies).
  // Two handler threads that took their first ranged GETs at once (the two chunks of one read)
  // were reported as racing on the expressions' matchers. Built here, before any handler thread
  // starts, every use is ordered after the construction in a way the sanitizer sees.
  httplib::Ranges unused;
  (void)httplib::detail::parse_range_header("bytes=0-0", unused);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake drive server: cannot bind 127.0.0.1");
  state_.storageBaseURL = "http://127.0.0.1:" + std::to_string(port_) + "/storage/";
  listener_ = std::thread([this] {
    // The handler threads start from this one and inherit its mask: a write to a client that has
    // gone then fails with EPIPE instead of killing the process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_->listen_after_bind();
    listenerEnded_ = true;
  });
  // A stop before the accept loop runs would be lost, and the destructor would wait forever.
  while (!server_->is_running() && !listenerEnded_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (listenerEnded_) {
    listener_.join();
    throw std::runtime_error("fake drive server: cannot listen");
  }
}

FakeDriveServer::~FakeDriveServer() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  storage_.stop();
  events_.stop();
  server_->stop();
  listener_.join();
}

Url FakeDriveServer::baseURL() const {
  return *Url::parse("http://127.0.0.1:" + std::to_string(port_) + "/api");
}

void FakeDriveServer::addRoute(std::string method, std::string pattern, bool authenticated,
                               RouteHandler handler) {
  MutexLock lock(mutex_);
  routes_.push_back(
      Route{std::move(method), std::regex(pattern), authenticated, std::move(handler)});
}

void FakeDriveServer::script(std::string method, std::string path, ScriptedAnswer answer) {
  MutexLock lock(mutex_);
  scripts_.push_back(Script{std::move(method), std::move(path), std::move(answer), std::nullopt});
}

void FakeDriveServer::scriptMatching(std::string method, const std::string& pathPattern,
                                     ScriptedAnswer answer) {
  MutexLock lock(mutex_);
  scripts_.push_back(
      Script{std::move(method), pathPattern, std::move(answer), std::regex(pathPattern)});
}

void FakeDriveServer::clearScripts() {
  MutexLock lock(mutex_);
  scripts_.clear();
}

void FakeDriveServer::releaseHangs() {
  {
    MutexLock lock(mutex_);
    ++releaseGeneration_;
  }
  released_.notify_all();
}

std::vector<RecordedRequest> FakeDriveServer::requests() const {
  MutexLock lock(mutex_);
  return log_;
}

std::size_t FakeDriveServer::requestCount() const {
  MutexLock lock(mutex_);
  return log_.size();
}

std::size_t FakeDriveServer::count(std::string_view method, std::string_view path) const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& entry) {
    return entry.method == method && entry.path == path;
  }));
}

void FakeDriveServer::clearLog() {
  MutexLock lock(mutex_);
  log_.clear();
}

void FakeDriveServer::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded = record(request);
  // A hang waits for the first release after the request was logged: a test that sees it in the
  // log and releases it at once must not leave it waiting for a release that never comes.
  std::size_t releaseGeneration = 0;
  {
    MutexLock lock(mutex_);
    log_.push_back(recorded);
    releaseGeneration = releaseGeneration_;
  }
  if (std::optional<ScriptedAnswer> answer = takeScript(recorded)) {
    playScript(*answer, response, releaseGeneration, &recorded);
    return;
  }
  switch (drawFault()) {
    case Fault::none:
      writeResponse(route(recorded), response);
      return;
    case Fault::unavailable:
      writeResponse(FakeResponse::error(503, "Service Unavailable"), response);
      return;
    case Fault::droppedAnswer: {
      ScriptedAnswer dropped{route(recorded)};
      dropped.dropsConnection = true;
      playScript(dropped, response, releaseGeneration);
      return;
    }
  }
}

void FakeDriveServer::setRandomFaults(double rate, std::uint64_t seed) {
  MutexLock lock(mutex_);
  faultRate_ = rate;
  faultRandom_.seed(seed);
}

FakeDriveServer::Fault FakeDriveServer::drawFault() {
  MutexLock lock(mutex_);
  if (faultRate_ <= 0) return Fault::none;
  double draw = std::uniform_real_distribution<double>(0, 1)(faultRandom_);
  if (draw >= faultRate_) return Fault::none;
  return draw < faultRate_ / 2 ? Fault::unavailable : Fault::droppedAnswer;
}

std::optional<ScriptedAnswer> FakeDriveServer::takeScript(const RecordedRequest& request) {
  MutexLock lock(mutex_);
  auto carriesQuery = [&](const Script& script) {
    return std::all_of(
        script.answer.query.begin(), script.answer.query.end(), [&](const auto& item) {
          return std::find(request.query.begin(), request.query.end(), item) != request.query.end();
        });
  };
  auto found = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& script) {
    const bool pathMatches = script.pattern ? std::regex_match(request.path, *script.pattern)
                                            : script.path == request.path;
    return script.method == request.method && pathMatches && carriesQuery(script);
  });
  if (found == scripts_.end()) return std::nullopt;
  ScriptedAnswer answer = found->answer;
  if (found->answer.times > 0 && --found->answer.times == 0) scripts_.erase(found);
  return answer;
}

void FakeDriveServer::playScript(const ScriptedAnswer& answer, httplib::Response& response,
                                 std::size_t releaseGeneration, const RecordedRequest* request) {
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  if (answer.hangs) {
    MutexLock lock(mutex_);
    released_.wait(lock, [&]() REQUIRES(mutex_) {
      return stopping_ || releaseGeneration_ != releaseGeneration;
    });
  }
  if (answer.handled && request) {
    ScriptedAnswer routed{route(*request)};
    routed.dropsConnection = answer.dropsConnection;
    if (answer.rewrite) answer.rewrite(routed.response);
    if (answer.holdsAnswer) answer.holdsAnswer->wait();
    playScript(routed, response, releaseGeneration);
    return;
  }
  if (answer.repeatsForever || answer.trickle.count() > 0) {
    playChunked(answer, response);
    return;
  }
  if (!answer.dropsConnection) {
    writeResponse(answer.response, response);
    return;
  }
  response.status = answer.response.status;
  for (const auto& [name, value] : answer.response.headers) response.set_header(name, value);
  auto body = std::make_shared<std::string>(answer.response.body);
  response.set_content_provider(
      body->size(), "application/octet-stream",
      [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(body->data(), body->size() / 2);
        return false;  // ends the connection half way through the announced body
      });
}

void FakeDriveServer::playChunked(const ScriptedAnswer& answer, httplib::Response& response) {
  FakeResponse streamed = answer.response;
  streamed.chunked = std::make_shared<ScriptedStreamBody>(
      answer.response.body, answer.repeatsForever, answer.trickle,
      [this](std::chrono::milliseconds pause) {
        MutexLock lock(mutex_);
        return !released_.wait_for(lock, pause, [&]() REQUIRES(mutex_) { return stopping_; });
      });
  writeResponse(streamed, response);
}

FakeResponse FakeDriveServer::route(const RecordedRequest& request) {
  MutexLock lock(mutex_);
  for (const Route& candidate : routes_) {
    std::smatch match;
    if (candidate.method != request.method ||
        !std::regex_match(request.path, match, candidate.pattern)) {
      continue;
    }
    std::string_view authorization = request.headers.value("Authorization").value_or("");
    if (candidate.authenticated && (!authorization.starts_with("Bearer ") ||
                                    !state_.acceptsAccessToken(authorization.substr(7)))) {
      return FakeResponse::error(401, "Unauthorized", "UNAUTHORIZED");
    }
    RouteRequest routed{request, {}};
    for (std::size_t group = 1; group < match.size(); ++group) {
      routed.captures.push_back(percentDecode(match[group].str(), false));
    }
    const std::int64_t feedBefore = state_.changeFeed.cursor();
    FakeResponse answer = candidate.handler(routed, state_);
    if (state_.changeFeed.cursor() != feedBefore) announceChangeLocked();
    return answer;
  }
  return FakeResponse::error(404, "Not found", "NOT_FOUND");
}

void FakeDriveServer::announceChange() {
  MutexLock lock(mutex_);
  announceChangeLocked();
}

void FakeDriveServer::announceChangeLocked() {
  const std::int64_t cursor = state_.changeFeed.cursor();
  acceptances_.push_back(ChangeAcceptance{cursor, std::chrono::steady_clock::now()});
  events_.pushEvent("change", "{\"cursor\":" + std::to_string(cursor) + "}");
}

std::vector<FakeDriveServer::ChangeAcceptance> FakeDriveServer::changeAcceptances() const {
  MutexLock lock(mutex_);
  return acceptances_;
}

}  // namespace varnel::testing
