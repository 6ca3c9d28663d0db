// The fake drive server as a program, for demos and benchmarks: prints its port on the first line
// of standard output, its base address and the valid token pair on standard error, then serves
// until it receives SIGINT or SIGTERM.

#include <csignal>
#include <iostream>

#include "tests/support/fake_drive_server/fake_drive_server.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  varnel::testing::FakeDriveServer server;
  varnel::AuthTokens tokens = server.withState([](auto& state) { return state.tokens; });
  std::cout << server.port() << std::endl;
  std::cerr << "base URL " << server.baseURL().absoluteString() << "\naccess token "
            << tokens.accessToken << "\nrefresh token " << tokens.refreshToken << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
