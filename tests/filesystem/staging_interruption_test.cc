// Staging files under a storm of signals, on a local file and on a FUSE file system whose every
// read and write is short and every third one answered EINTR: one large write and one large read
// must each complete, byte for byte.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Varnel/filesystem/staging_file.h"
#include "tests/support/interrupting_volume.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

std::atomic<int> signalsReceived = 0;

void countSignal(int) { signalsReceived.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR1 to the thread that made it, over and over, until destroyed. The handler is
// installed without SA_RESTART, so every signal that lands in a system call interrupts it.
class SignalStorm final {
 public:
  SignalStorm() : target_(::pthread_self()) {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous_);
    sender_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::yield();
      }
    });
  }
  ~SignalStorm() {
    sender_.request_stop();
    sender_.join();
    ::sigaction(SIGUSR1, &previous_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

 private:
  pthread_t target_;
  struct sigaction previous_ {};
  std::jthread sender_;
};

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Writes and reads back `size` bytes at `offset` in one call each while signals rain on the
// calling thread, and checks that signals did arrive during them.
void writeAndReadUnderStorm(StagingFile& staging, std::size_t size, std::int64_t offset) {
  Bytes data = pattern(size);
  Bytes read;
  int before = signalsReceived.load();
  {
    SignalStorm storm;
    staging.write(data, offset);
    read = staging.read(offset, static_cast<std::int64_t>(size));
  }
  EXPECT_GT(signalsReceived.load(), before);
  EXPECT_EQ(staging.size(), offset + size);
  EXPECT_TRUE(read == data) << "read " << read.size() << " of " << size << " bytes";
}

TEST(StagingFileInterruptionTest, ALargeLocalWriteCompletesUnderASignalStorm) {
  testing::TempDir temp;
  std::shared_ptr<StagingFile> staging = StagingFile::open(temp / "w-storm", true);
  writeAndReadUnderStorm(*staging, 64 << 20, 3);
}

// Some 400 short transfers through the test file system, a third of them interrupted.
constexpr std::int64_t kFuseFileSize = 256 << 10;

using InterruptingFileSystemTest = testing::InterruptingVolumeTest;

TEST_F(InterruptingFileSystemTest, ShortAndInterruptedTransfersAreCarriedOn) {
  std::shared_ptr<StagingFile> staging = StagingFile::open(mountPoint_ / "file", false);
  writeAndReadUnderStorm(*staging, kFuseFileSize, 0);
  // Across the end of the file: the bytes up to it, gathered from many short reads.
  Bytes whole = pattern(kFuseFileSize);
  EXPECT_TRUE(staging->read(kFuseFileSize, 10).empty());
  EXPECT_EQ(staging->read(kFuseFileSize - 2500, 10'000), Bytes(whole.end() - 2500, whole.end()));
}

}  // namespace
}  // namespace varnel
