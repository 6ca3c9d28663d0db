// Varnel/cache/range_downloader.cc

#include "Varnel/cache/range_downloader.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Varnel/cache/chunk_store.h"
#include "Varnel/cache/range_fetcher_error.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/platform/base/byte_buffer.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {
namespace {

// The server hands out at most this many URLs per request.
constexpr std::size_t kBatchGroupSize = 100;
// A cached URL is handed out only with more validity left than this.
constexpr std::chrono::seconds kMinimumValidity{60};
// A flush asks again for cached URLs that expire within this.
constexpr std::chrono::seconds kRefreshHorizon{300};
// Stored bytes are read from the connection up to this many at a time: a chunk's 4 MiB in reads
// of 16 KiB would cost 256 wake-ups and system calls.
constexpr std::size_t kReceivePieceBytes = 256 * 1024;

// One caller waiting for the URL of a node. Guarded by the downloader's mutex.
struct Waiter {
  bool done = false;
  std::optional<DownloadURL> url;
  std::exception_ptr error;
};
using WaiterList = std::vector<std::shared_ptr<Waiter>>;

// The waiters of one node, in arrival order.
struct NodeWaiters {
  std::string id;
  WaiterList waiters;
};

// Parses a non-negative decimal number that makes up all of `text`.
std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

// Whether a "Content-Range" value names exactly bytes [start, start + length) of an object of
// `total` bytes: "bytes <first>-<last>/<complete length>", the complete length also "*" (a
// server that does not know it; the range itself still has to match).
bool contentRangeMatches(std::string_view value, std::int64_t start, std::int64_t length,
                         std::int64_t total) {
  if (!startsWithIgnoringCase(value, "bytes ")) return false;
  value.remove_prefix(6);
  std::size_t dash = value.find('-');
  std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  std::optional<std::int64_t> first = parseCount(value.substr(0, dash));
  std::optional<std::int64_t> last = parseCount(value.substr(dash + 1, slash - dash - 1));
  std::string_view complete = value.substr(slash + 1);
  bool completeMatches = complete == "*" || parseCount(complete) == total;
  return first == start && last == start + length - 1 && completeMatches;
}

// Collects the bytes into a buffer of exactly the range's length, sized once (its memory is
// kept from earlier uses).
template <typename Buffer>
class BufferSink final : public RangeSink {
 public:
  BufferSink(Buffer& buffer, std::int64_t length) : buffer_(buffer), length_(length) {}
  void restart() override {
    buffer_.resize(static_cast<std::size_t>(length_));
    filled_ = 0;
  }
  // The receiver never hands over more than the range.
  void take(ByteView piece) override {
    std::memcpy(buffer_.data() + filled_, piece.data(), piece.size());
    filled_ += piece.size();
  }

 private:
  Buffer& buffer_;
  const std::int64_t length_;
  std::size_t filled_ = 0;
};

// Opens the stored bytes of one cache chunk as they stream in, into `plain`.
class DecryptingSink final : public RangeSink {
 public:
  DecryptingSink(const ContentCipher& cipher, std::int64_t index, ByteBuffer& plain)
      : cipher_(cipher), index_(index), plain_(plain) {}
  void restart() override {
    opener_.reset();  // before its output buffer changes
    const CipherRange range =
        ContentCipher::blockCipherRange(cipher_.size(), index_, ChunkStore::chunkSize);
    plain_.resize(static_cast<std::size_t>(range.cipherLength()) -
                  static_cast<std::size_t>(ContentCipher::tagLength *
                                           (range.lastChunk - range.firstChunk + 1)));
    opener_.emplace(cipher_, index_, ChunkStore::chunkSize, plain_);
  }
  void take(ByteView piece) override {
    try {
      opener_->take(piece);
    } catch (const E2ECryptoError&) {
      throw RangeFetcherError::integrity();
    }
  }
  // The chunk's plaintext, once every stored byte has come: `plain` is cut to its length.
  void finish() {
    if (!opener_) throw RangeFetcherError::integrity();  // no answer carried the bytes
    try {
      plain_.resize(opener_->finish());
    } catch (const E2ECryptoError&) {
      throw RangeFetcherError::integrity();
    }
  }

 private:
  const ContentCipher& cipher_;
  const std::int64_t index_;
  ByteBuffer& plain_;
  std::optional<ContentCipher::BlockOpener> opener_;
};

// Opens the stored pieces of one cache chunk as they stream in, each into `scratch`, and hands
// each piece's plaintext to `out` once it has opened: a piece that does not open never reaches it.
class PieceOpeningSink final : public RangeSink {
 public:
  PieceOpeningSink(const ContentCipher& cipher, std::int64_t index, ByteBuffer& scratch,
                   RangeSink& out)
      : cipher_(cipher), index_(index), scratch_(scratch), out_(out) {}
  void restart() override {
    opener_.reset();  // before its output buffer changes
    range_ = ContentCipher::blockCipherRange(cipher_.size(), index_, ChunkStore::chunkSize);
    scratch_.resize(static_cast<std::size_t>(ContentCipher::chunkSize));
    out_.restart();
    beginPiece(range_.firstChunk);
  }
  void take(ByteView stored) override {
    while (!stored.empty()) {
      if (!opener_) throw RangeFetcherError::integrity();  // more than the chunk's pieces
      const std::size_t length = std::min(left_, stored.size());
      checkOpen([&] { opener_->take(stored.first(length)); });
      left_ -= length;
      stored = stored.subspan(length);
      if (left_ == 0) endPiece();
    }
  }
  // Throws unless every piece of the chunk has come and opened.
  void finish() const {
    if (opener_ || range_.lastChunk < range_.firstChunk) throw RangeFetcherError::integrity();
  }

 private:
  void beginPiece(std::int64_t piece) {
    piece_ = piece;
    checkOpen([&] { opener_.emplace(cipher_, piece, ContentCipher::chunkSize, scratch_); });
    left_ = static_cast<std::size_t>(opener_->range().cipherLength());
  }
  void endPiece() {
    std::size_t length = 0;
    checkOpen([&] { length = opener_->finish(); });
    opener_.reset();
    out_.take(ByteView(scratch_.data(), length));
    if (piece_ < range_.lastChunk) beginPiece(piece_ + 1);
  }
  // Runs a step of the cipher, whose failures are the stored bytes' fault.
  template <typename Step>
  static void checkOpen(Step step) {
    try {
      step();
    } catch (const E2ECryptoError&) {
      throw RangeFetcherError::integrity();
    }
  }

  const ContentCipher& cipher_;
  const std::int64_t index_;
  ByteBuffer& scratch_;
  RangeSink& out_;
  CipherRange range_{.firstChunk = 0, .lastChunk = -1};  // none until an answer begins
  std::int64_t piece_ = 0;
  std::size_t left_ = 0;  // stored bytes of the current piece still to come
  std::optional<ContentCipher::BlockOpener> opener_;
};

// Takes in the body of one ranged GET as it streams and hands only the requested bytes to its
// sink. Decides on the answer's head when the first piece arrives (or when the answer had no
// body), so that a wrong answer ends the transfer at once.
class RangeReceiver {
 public:
  RangeReceiver(std::int64_t start, std::int64_t length, std::int64_t total, RangeSink& sink)
      : start_(start), length_(length), total_(total), sink_(sink) {}

  void take(const HTTPResponse& head, ByteView piece) {
    if (!began_) begin(head);
    if (head.status == 206) {
      received_ += static_cast<std::int64_t>(piece.size());
      if (received_ > length_) throw RangeFetcherError::shortRead(length_, received_);
      sink_.take(piece);
    } else if (head.status == 200) {
      keepSlice(piece);
    }
  }

  // Checks that a completed answer with status 200 or 206 brought the requested bytes.
  void finish(const HTTPResponse& response) {
    if (!began_) begin(response);
    std::int64_t expected = response.status == 206 ? length_ : total_;
    if (received_ != expected) throw RangeFetcherError::shortRead(expected, received_);
  }

 private:
  void begin(const HTTPResponse& head) {
    began_ = true;
    if (head.status != 200 && head.status != 206) return;
    std::int64_t expected = head.status == 206 ? length_ : total_;
    if (head.status == 206) {
      std::optional<std::string_view> range = head.headers.value("Content-Range");
      if (!range || !contentRangeMatches(*range, start_, length_, total_)) {
        throw RangeFetcherError::http(206);
      }
    }
    // An announced length that is wrong fails before a byte is read.
    if (auto announced = head.headers.value("Content-Length")) {
      std::optional<std::int64_t> count = parseCount(*announced);
      if (count && *count != expected) throw RangeFetcherError::shortRead(expected, *count);
    }
    sink_.restart();
  }

  // Of a piece of the whole object at offset `received_`, keeps what lies in the range.
  void keepSlice(ByteView piece) {
    std::int64_t pieceStart = received_;
    received_ += static_cast<std::int64_t>(piece.size());
    if (received_ > total_) throw RangeFetcherError::shortRead(total_, received_);
    std::int64_t from = std::max(pieceStart, start_);
    std::int64_t to = std::min(received_, start_ + length_);
    if (from < to) sink_.take(piece.subspan(from - pieceStart, to - from));
  }

  std::int64_t start_;
  std::int64_t length_;
  std::int64_t total_;
  bool began_ = false;
  std::int64_t received_ = 0;  // body bytes seen so far
  RangeSink& sink_;
};

// The stored bytes of cache chunk `index` of `file`. Throws E2ECryptoError::invalidInput for an
// index outside the file's chunks.
CipherRange chunkCipherRange(const RemoteFile& file, std::int64_t index) {
  constexpr std::int64_t chunk = ChunkStore::chunkSize;
  if (index < 0 || index > std::numeric_limits<std::int64_t>::max() / chunk) {
    throw E2ECryptoError::invalidInput("invalid plaintext range");
  }
  const std::int64_t plainStart = index * chunk;
  const std::int64_t plainEnd =
      plainStart < file.size ? plainStart + std::min(file.size - plainStart, chunk) : plainStart;
  return ContentCipher::cipherRange(file.size, plainStart, plainEnd);
}

std::chrono::milliseconds idleTimeoutOf(std::chrono::nanoseconds timeout) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(timeout));
}

}  // namespace

struct RangeDownloader::State {
  State(std::shared_ptr<APIClient> api, std::shared_ptr<KeyRing> keyRing,
        std::shared_ptr<HTTPTransport> session, std::chrono::nanoseconds requestTimeout,
        std::chrono::nanoseconds batchWindow, std::shared_ptr<const Clock> clock, Logger logger)
      : api(std::move(api)),
        keyRing(std::move(keyRing)),
        session(std::move(session)),
        requestTimeout(idleTimeoutOf(requestTimeout)),
        batchWindow(batchWindow),
        clock(std::move(clock)),
        logger(std::move(logger)) {}

  std::shared_ptr<APIClient> api;
  std::shared_ptr<KeyRing> keyRing;
  std::shared_ptr<HTTPTransport> session;
  std::chrono::milliseconds requestTimeout;
  std::chrono::nanoseconds batchWindow;
  std::shared_ptr<const Clock> clock;
  Logger logger;

  mutable Mutex mutex;
  std::condition_variable_any changed;  // a waiter was resumed, or a flush was scheduled
  std::unordered_map<std::string, DownloadURL> urls GUARDED_BY(mutex);  // by version id
  std::vector<NodeWaiters> waiters GUARDED_BY(mutex);                   // in arrival order
  bool batchScheduled GUARDED_BY(mutex) = false;

  // Every member above is set before the thread starts, and it is stopped and joined first.
  std::jthread flusher;

  // One flush (see the header); `stop` ends its requests.
  void flush(std::stop_token stop);
  void runFlusher(std::stop_token stop);
  std::vector<std::string> takeIdsToAsk(std::vector<NodeWaiters>& taken);
  void dropCachedURL(const std::string& versionId, const Url& used);
  std::optional<Url> cachedURL(const RemoteFile& file) const REQUIRES(mutex);
};

RangeDownloader::RangeDownloader(std::shared_ptr<APIClient> api, std::shared_ptr<KeyRing> keyRing,
                                 std::shared_ptr<HTTPTransport> session,
                                 std::chrono::nanoseconds requestTimeout,
                                 std::chrono::nanoseconds batchWindow,
                                 std::shared_ptr<const Clock> clock, Logger logger)
    : state_(std::make_unique<State>(std::move(api), std::move(keyRing), std::move(session),
                                     requestTimeout, batchWindow, std::move(clock),
                                     std::move(logger))) {
  state_->flusher = std::jthread(
      [state = state_.get()](std::stop_token stop) { state->runFlusher(std::move(stop)); });
}

RangeDownloader::~RangeDownloader() {
  state_->flusher.request_stop();
  state_->flusher.join();
}

void RangeDownloader::State::runFlusher(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      MutexLock lock(mutex);
      if (!changed.wait(lock, stop, [&]() REQUIRES(mutex) { return batchScheduled; })) return;
    }
    // A stopped sleep still flushes, so that the window's waiters are answered.
    static_cast<void>(clock->sleepUntil(deadlineAfter(*clock, batchWindow), stop));
    flush(stop);
  }
}

std::vector<std::string> RangeDownloader::State::takeIdsToAsk(std::vector<NodeWaiters>& taken) {
  MutexLock lock(mutex);
  batchScheduled = false;
  taken.swap(waiters);
  if (taken.empty()) return {};
  std::vector<std::string> ids;
  std::unordered_set<std::string> listed;
  for (const NodeWaiters& node : taken) {
    if (listed.insert(node.id).second) ids.push_back(node.id);
  }
  Date now = clock->now();
  Date horizon = now + kRefreshHorizon;
  for (auto entry = urls.begin(); entry != urls.end();) {
    const DownloadURL& url = entry->second;
    if (url.expiresAt <= now && !listed.contains(url.id)) {
      // Expired and not wanted: the version may no longer exist; asking for it again at every
      // flush would only grow the batches.
      entry = urls.erase(entry);
      continue;
    }
    if (url.expiresAt < horizon && listed.insert(url.id).second) ids.push_back(url.id);
    ++entry;
  }
  return ids;
}

void RangeDownloader::State::flush(std::stop_token stop) {
  std::vector<NodeWaiters> taken;
  std::vector<std::string> ids = takeIdsToAsk(taken);
  if (taken.empty()) return;

  std::unordered_map<std::string, DownloadURL> results;  // by node id
  std::exception_ptr lastError;
  for (std::size_t first = 0; first < ids.size(); first += kBatchGroupSize) {
    std::vector<std::string> group(
        ids.begin() + static_cast<std::ptrdiff_t>(first),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kBatchGroupSize)));
    try {
      std::vector<DownloadURL> answer = api->fetchDownloadURLs(group, stop);
      MutexLock lock(mutex);
      for (DownloadURL& url : answer) {
        urls.insert_or_assign(url.versionId, url);
        results.insert_or_assign(url.id, std::move(url));
      }
    } catch (const std::exception& error) {
      logger.error(std::string("download address batch of ") + std::to_string(group.size()) +
                   " ids failed: " + error.what());
      lastError = std::current_exception();
    }
  }

  MutexLock lock(mutex);
  for (NodeWaiters& node : taken) {
    auto found = results.find(node.id);
    for (auto& waiter : node.waiters) {
      waiter->done = true;
      if (found != results.end()) {
        waiter->url = found->second;
      } else {
        waiter->error =
            lastError ? lastError : std::make_exception_ptr(RangeFetcherError::notFound());
      }
    }
  }
  // This thread lets go of the waiters and the error before a woken caller can look at them, so
  // that the caller's own release, whenever it comes, is the last.
  taken.clear();
  lastError = nullptr;
  changed.notify_all();
}

std::optional<Url> RangeDownloader::State::cachedURL(const RemoteFile& file) const {
  auto found = urls.find(file.versionId);
  if (found == urls.end() || found->second.expiresAt - kMinimumValidity <= clock->now()) {
    return std::nullopt;
  }
  return found->second.url;
}

void RangeDownloader::State::dropCachedURL(const std::string& versionId, const Url& used) {
  MutexLock lock(mutex);
  // Another caller may have cached a fresh URL meanwhile; only the stale one goes.
  auto found = urls.find(versionId);
  if (found != urls.end() && found->second.url == used) urls.erase(found);
}

Url RangeDownloader::presignedURL(const RemoteFile& file, std::stop_token stop) {
  State& state = *state_;
  MutexLock lock(state.mutex);
  if (std::optional<Url> cached = state.cachedURL(file)) return *cached;

  auto waiter = std::make_shared<Waiter>();
  auto node = std::find_if(state.waiters.begin(), state.waiters.end(),
                           [&](const NodeWaiters& entry) { return entry.id == file.id; });
  if (node == state.waiters.end()) {
    state.waiters.push_back(NodeWaiters{file.id, {}});
    node = std::prev(state.waiters.end());
  }
  node->waiters.push_back(waiter);
  if (!state.batchScheduled) {
    state.batchScheduled = true;
    state.changed.notify_all();
  }

  if (!state.changed.wait(lock, stop, [&] { return waiter->done; })) {
    // Leave the waiters, unless a flush has taken them already (it then answers nobody).
    for (auto entry = state.waiters.begin(); entry != state.waiters.end(); ++entry) {
      std::erase(entry->waiters, waiter);
      if (entry->waiters.empty()) {
        state.waiters.erase(entry);
        break;
      }
    }
    throw CancellationError();
  }
  if (waiter->error) std::rethrow_exception(waiter->error);
  if (waiter->url->versionId != file.versionId) {
    throw RangeFetcherError::versionChanged(waiter->url->versionId);
  }
  return waiter->url->url;
}

void RangeDownloader::flushURLBatch() { state_->flush({}); }

std::size_t RangeDownloader::waitingCount() const {
  MutexLock lock(state_->mutex);
  std::size_t count = 0;
  for (const NodeWaiters& node : state_->waiters) count += node.waiters.size();
  return count;
}

Bytes RangeDownloader::fetchRange(const RemoteFile& file, std::int64_t start, std::int64_t length,
                                  std::int64_t total, std::stop_token stop) {
  Bytes bytes;
  BufferSink sink(bytes, length);
  fetchRangeTo(file, start, length, total, sink, std::move(stop));
  return bytes;
}

void RangeDownloader::fetchRangeInto(const RemoteFile& file, std::int64_t start,
                                     std::int64_t length, std::int64_t total, ByteBuffer& out,
                                     std::stop_token stop) {
  BufferSink sink(out, length);
  fetchRangeTo(file, start, length, total, sink, std::move(stop));
}

void RangeDownloader::fetchRangeTo(const RemoteFile& file, std::int64_t start, std::int64_t length,
                                   std::int64_t total, RangeSink& sink, std::stop_token stop) {
  if (start < 0 || length < 0 || total < 0 || start > total - length) {
    throw std::invalid_argument("byte range outside the stored object");
  }
  if (length == 0) {
    sink.restart();
    return;
  }
  State& state = *state_;
  for (bool retryAllowed = true;; retryAllowed = false) {
    Url url = presignedURL(file, stop);
    if (!isPermittedURL(url)) {
      throw TransportError(TransportError::Kind::other,
                           "refused URL: only https, or http to this machine, is allowed");
    }
    HTTPRequest request(url);
    request.headers.set(
        "Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1));
    request.idleTimeout = state.requestTimeout;
    request.followsRedirects = true;
    request.receiveBufferBytes = kReceivePieceBytes;
    RangeReceiver receiver(start, length, total, sink);
    HTTPResponse response = state.session->send(
        request, stop,
        [&](const HTTPResponse& head, ByteView piece) { receiver.take(head, piece); });
    switch (response.status) {
      case 200:
      case 206:
        receiver.finish(response);
        return;
      case 400:
      case 401:
      case 403:
        if (!retryAllowed) throw RangeFetcherError::http(response.status);
        state.dropCachedURL(file.versionId, url);
        continue;
      case 404:
        throw RangeFetcherError::notFound();
      default:
        throw RangeFetcherError::http(response.status);
    }
  }
}

Bytes RangeDownloader::fetchDecryptedChunk(const RemoteFile& file, const FileEncryption& enc,
                                           std::int64_t index, std::stop_token stop) {
  ByteBuffer plain;
  fetchDecryptedChunkInto(file, enc, index, plain, std::move(stop));
  return Bytes(plain.begin(), plain.end());
}

void RangeDownloader::fetchDecryptedChunkInto(const RemoteFile& file, const FileEncryption& enc,
                                              std::int64_t index, ByteBuffer& plain,
                                              std::stop_token stop) {
  State& state = *state_;
  if (!state.keyRing) throw KeyRingError::locked();
  const CipherRange range = chunkCipherRange(file, index);
  ContentCipher cipher(file.size, state.keyRing->fileKey(enc));
  // The stored bytes are opened as they arrive, straight into `plain`: they are never collected.
  DecryptingSink sink(cipher, index, plain);
  fetchRangeTo(file, range.cipherStart, range.cipherLength(), cipher.cipherSize(), sink,
               std::move(stop));
  sink.finish();
}

void RangeDownloader::fetchChunkTo(const RemoteFile& file, std::int64_t index, RangeSink& sink,
                                   ByteBuffer& scratch, std::stop_token stop) {
  if (!file.enc) {
    const std::int64_t start = index * ChunkStore::chunkSize;
    fetchRangeTo(file, start, ChunkStore::chunkLength(index, file.size), file.size, sink,
                 std::move(stop));
    return;
  }
  State& state = *state_;
  if (!state.keyRing) throw KeyRingError::locked();
  const CipherRange range = chunkCipherRange(file, index);
  ContentCipher cipher(file.size, state.keyRing->fileKey(*file.enc));
  PieceOpeningSink opening(cipher, index, scratch, sink);
  fetchRangeTo(file, range.cipherStart, range.cipherLength(), cipher.cipherSize(), opening,
               std::move(stop));
  opening.finish();
}

}  // namespace varnel
