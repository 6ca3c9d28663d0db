// One process of the product calling the API while its access token has run out: it opens the
// token store and the lock file of a container, waits for the end of its standard input (so that
// all workers start together), then calls GET "auth/me" from several threads at once. Exits 0 when
// every call succeeded with the account's user, 1 otherwise.
// Usage: token_refresh_worker <container folder> <API base URL> <threads>.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/keychain_token_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/secret_store.h"

namespace {

void waitForTheStart() {
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: token_refresh_worker <container> <base URL> <threads>\n");
    return 2;
  }
  const std::filesystem::path container = argv[1];
  std::optional<Url> baseURL = Url::parse(argv[2]);
  const int threads = std::atoi(argv[3]);
  if (!baseURL || threads <= 0) return 2;

  auto tokens = std::make_shared<KeychainTokenStore>(
      std::make_shared<FileSecretStore>(container / "secrets"), "app.quillbox", "auth-tokens");
  APIClient client(*baseURL, tokens, std::make_shared<CurlTransport>(), container / "auth.lock");
  waitForTheStart();

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&] {
        try {
          if (client.fetchCurrentUser().id.empty()) ++failures;
        } catch (const std::exception& error) {
          std::fprintf(stderr, "token_refresh_worker: %s\n", error.what());
          ++failures;
        }
      });
    }
  }
  return failures == 0 ? 0 : 1;
}
