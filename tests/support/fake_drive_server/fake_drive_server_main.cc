// The fake drive server as a program, for demos and benchmarks: prints its port on the first line
// of standard output, its base address and the valid token pair on standard error, then serves
// until it receives SIGINT or SIGTERM.
//
//   fake_drive_server [--devices N]
//
// With --devices, N - 1 more devices of the account are signed in besides the first session's;
// their access tokens ("access-device-2", ...) follow on standard output, one a line.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/termination_signals.h"

int main(int argc, char** argv) {
  int devices = 1;
  if (argc == 3 && std::strcmp(argv[1], "--devices") == 0) {
    devices = std::atoi(argv[2]);
  }
  if ((argc != 1 && argc != 3) || devices < 1 || devices > 100) {
    std::cerr << "usage: fake_drive_server [--devices N]  (1 <= N <= 100)" << std::endl;
    return 2;
  }
  const sigset_t signals = varnel::testing::blockTerminationSignals();

  varnel::testing::FakeDriveServer server;
  varnel::AuthTokens tokens = server.withState([](auto& state) { return state.tokens; });
  std::vector<std::string> deviceTokens = server.withState([&](auto& state) {
    std::vector<std::string> added;
    for (int device = 2; device <= devices; ++device) added.push_back(state.addDevice());
    return added;
  });
  std::cout << server.port() << std::endl;
  for (const std::string& token : deviceTokens) std::cout << token << std::endl;
  std::cerr << "base URL " << server.baseURL().absoluteString() << "\naccess token "
            << tokens.accessToken << "\nrefresh token " << tokens.refreshToken << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
