// tests/upload/uploader_execution_fixture.h
//
// An uploader whose attempts run to their end against the fake drive server: its notifications
// and cache seeds recorded, its upload limit settable, sessions cut into small parts, and a way to
// run an attempt while the manual clock is carried through the short waits it sleeps (retry
// delays, pacing), as the time of a real run would pass.

#ifndef TESTS_UPLOAD_UPLOADER_EXECUTION_FIXTURE_H_
#define TESTS_UPLOAD_UPLOADER_EXECUTION_FIXTURE_H_

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "Varnel/crypto/content_cipher.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/upload/uploader_fixture.h"

namespace varnel::testing {

class UploaderExecutionFixture : public UploaderFixture {
 protected:
  static constexpr std::int64_t MiB = 1'048'576;

  explicit UploaderExecutionFixture(
      const std::optional<std::filesystem::path>& container = std::nullopt)
      : UploaderFixture(container) {
    // Every file above 1 MiB goes in parts of 1 MiB of plaintext.
    server_.withState([](FakeDriveState& state) {
      state.uploads.rules.multipartThreshold = MiB;
      state.uploads.rules.partSize = MiB;
      state.uploads.rules.firstPartURLs = 2;
    });
  }

  std::unique_ptr<Uploader> makeExecutingUploader(int maxConcurrentParts = 4) {
    return std::make_unique<Uploader>(
        api_, database_, keyRing_, group_.stagingDirectory(), transport_,
        [this] {
          DriveSettings settings;
          settings.uploadLimitBytesPerSecond = uploadLimit_.load();
          return settings;
        },
        maxConcurrentParts,
        [this](const std::filesystem::path& file, const std::string& versionId, std::stop_token) {
          std::lock_guard lock(mutex_);
          seeded_.emplace_back(contentOf(file), versionId);
        },
        [log = notifications_](DarwinNotification notification) { log->add(notification); },
        group_.containerURL() / "uploader.lock", clock_, Logger("test", "uploader", log_));
  }

  // Runs `attempt` on a thread and carries the manual clock through each wait it sleeps of at most
  // 10 s (retry delays, pacing; not the 60-second idle time-out of a part); returns when it has
  // returned.
  template <typename Attempt>
  void runAdvancing(Attempt attempt) {
    std::atomic<bool> done = false;
    std::future<void> running = std::async(std::launch::async, [&] {
      struct MarkDone {
        std::atomic<bool>& flag;
        ~MarkDone() { flag = true; }
      } mark{done};
      attempt();
    });
    while (!done) {
      if (!clock_->waitForSleepers(1, std::chrono::milliseconds(20))) continue;
      std::vector<std::chrono::nanoseconds> waits = clock_->pendingSleeps();
      if (waits.empty()) continue;
      if (waits.front() > std::chrono::seconds(10)) continue;
      clock_->advance(waits.front());
    }
    running.get();
  }

  // The upload of `row` as the loop runs it, with the clock carried through its short waits.
  void uploadAdvancing(Uploader& uploader, const UploadRecord& row) {
    runAdvancing([&] { uploader.upload(row, {}); });
  }

  // The session the server opened for `uploadId`.
  FakeUpload sessionOnServer(const std::string& uploadId) {
    return server_.withState(
        [&](FakeDriveState& state) { return state.uploads.sessions.at(uploadId); });
  }

  // The one session the server opened last.
  FakeUpload lastSession() {
    return server_.withState([](FakeDriveState& state) {
      std::optional<FakeUpload> newest;
      for (const auto& [id, upload] : state.uploads.sessions) {
        if (!newest || upload.expiresAt >= newest->expiresAt) newest = upload;
      }
      return *newest;
    });
  }

  // The plaintext of the object the server stored for `session` (decrypted with the file key of
  // the session's encryption header when it has one).
  Bytes storedPlaintext(const FakeUpload& session) {
    std::optional<Bytes> object = storedObject(session.versionId);
    if (!object) return {};
    if (!session.enc) return *object;
    ContentCipher cipher(session.size, keyRing_->fileKey(*session.enc));
    return cipher.decrypt(*object, 0);
  }

  // The object stored under `versionId`, fetched as any client would.
  std::optional<Bytes> storedObject(const std::string& versionId) {
    HTTPRequest request(*Url::parse("http://127.0.0.1:" + std::to_string(server_.port()) +
                                    "/storage/n/" + versionId + "?expires=9000000000"));
    HTTPResponse response = transport_->send(request);
    if (response.status != 200) return std::nullopt;
    return response.body;
  }

  static std::string patternText(std::int64_t size, int seed) {
    std::string text(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>((i * 131 + i / 4093 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return text;
  }

  static Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

  std::atomic<std::int64_t> uploadLimit_ = 0;
  std::shared_ptr<NotificationLog> notifications_ = std::make_shared<NotificationLog>();
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seeded_;  // guarded by mutex_
};

}  // namespace varnel::testing

#endif  // TESTS_UPLOAD_UPLOADER_EXECUTION_FIXTURE_H_
