// The fake drive server as a program, for demos and benchmarks: prints its port on the first line
// of standard output, its base address and the valid token pair on standard error, then serves
// until it receives SIGINT or SIGTERM. What the server would e-mail (the code a key reset asks
// for) goes to standard output too, a line "e-mail to <address>: ..." each, as it is sent: the
// program has no mail to send it by.
//
//   fake_drive_server [--devices N] [--faults RATE]
//
// With --devices, N - 1 more devices of the account are signed in besides the first session's;
// their access tokens ("access-device-2", ...) follow the port on standard output, one a line. With
// --faults, SIGUSR1 starts random failures of that rate (503 answers and dropped connections, see
// FakeDriveServer::setRandomFaults) and SIGUSR2 ends them, so that a run can set up its account
// first.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/termination_signals.h"

namespace {

// The whole of `text` as a number into `value`; false when it is not one.
template <typename T>
bool parseWhole(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 1;
  double faults = 0;
  bool valid = argc % 2 == 1;
  for (int index = 1; valid && index + 1 < argc; index += 2) {
    std::string_view value = argv[index + 1];
    if (std::strcmp(argv[index], "--devices") == 0) {
      valid = parseWhole(value, devices);
    } else if (std::strcmp(argv[index], "--faults") == 0) {
      valid = parseWhole(value, faults);
    } else {
      valid = false;
    }
  }
  if (!valid || devices < 1 || devices > 100 || !(faults >= 0 && faults <= 1)) {
    std::cerr << "usage: fake_drive_server [--devices N] [--faults RATE]  (1 <= N <= 100, "
                 "0 <= RATE <= 1)"
              << std::endl;
    return 2;
  }
  sigset_t signals = varnel::testing::blockTerminationSignals();
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  varnel::testing::FakeDriveServer server;
  varnel::AuthTokens tokens = server.withState([](auto& state) { return state.tokens; });
  std::vector<std::string> deviceTokens = server.withState([&](auto& state) {
    std::vector<std::string> added;
    for (int device = 2; device <= devices; ++device) added.push_back(state.addDevice());
    return added;
  });
  // The program serves clients on the real clock: its addresses expire and its dates run by it.
  auto setNow = [&server] {
    server.withState([](auto& state) {
      state.now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    });
  };
  setNow();
  std::jthread clock([&setNow](std::stop_token stop) {
    varnel::Mutex mutex;
    std::condition_variable_any stopped;
    varnel::MutexLock lock(mutex);
    while (!stop.stop_requested()) {
      stopped.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
      setNow();
    }
  });
  std::cout << server.port() << std::endl;
  for (const std::string& token : deviceTokens) std::cout << token << std::endl;
  // After the lines above, which scripts read by their position.
  server.withState([](auto& state) {
    state.mailbox = [](const std::string& text) { std::cout << text << std::endl; };
  });
  std::cerr << "base URL " << server.baseURL().absoluteString() << "\naccess token "
            << tokens.accessToken << "\nrefresh token " << tokens.refreshToken << std::endl;
  for (int received = 0; sigwait(&signals, &received) == 0;) {
    if (received == SIGUSR1) {
      server.setRandomFaults(faults, static_cast<std::uint64_t>(getpid()));
    } else if (received == SIGUSR2) {
      server.setRandomFaults(0, 0);
    } else {
      break;
    }
  }
  return 0;
}
