// Varnel/cache/range_downloader.cc

#include "Varnel/cache/range_downloader.h"

#include <stdexcept>

namespace varnel {

struct RangeDownloader::State {};

RangeDownloader::RangeDownloader(std::shared_ptr<APIClient>, std::shared_ptr<KeyRing>,
                                 std::shared_ptr<HTTPTransport>, std::chrono::nanoseconds,
                                 std::chrono::nanoseconds, std::shared_ptr<const Clock>, Logger)
    : state_(std::make_unique<State>()) {}

RangeDownloader::~RangeDownloader() = default;

Bytes RangeDownloader::fetchDecryptedChunk(const RemoteFile&, const FileEncryption&, std::int64_t,
                                           std::stop_token) {
  throw std::logic_error("RangeDownloader::fetchDecryptedChunk is not built yet");
}

Bytes RangeDownloader::fetchRange(const RemoteFile&, std::int64_t, std::int64_t, std::int64_t,
                                  std::stop_token) {
  throw std::logic_error("RangeDownloader::fetchRange is not built yet");
}

Url RangeDownloader::presignedURL(const RemoteFile&, std::stop_token) {
  throw std::logic_error("RangeDownloader::presignedURL is not built yet");
}

void RangeDownloader::flushURLBatch() {}

}  // namespace varnel
