// A host process of the uploader for the resume tests: runs the uploader's loop on a container
// until it is killed, with the account keys of the tests (writes encrypted) and the real clock.
//
//   upload_runner CONTAINER SERVER_URL PARTS_IN_FLIGHT
//
// Exit status: 2 bad arguments, 4 an error; it never ends by itself otherwise.

#include <iostream>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/store/app_group.h"
#include "Varnel/upload/uploader.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/keys/keys_test_support.h"

namespace {

using namespace varnel;

int run(const std::vector<std::string>& arguments) {
  AppGroup group("test.group", arguments[0]);
  std::optional<Url> server = Url::parse(arguments[1]);
  if (!server) return 2;
  auto clock = std::make_shared<SystemClock>();
  auto transport = std::make_shared<CurlTransport>();
  auto api = std::make_shared<APIClient>(
      *server, std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}), transport,
      std::nullopt, std::function<void()>{}, clock);
  InMemoryKeyStore keys(std::nullopt,
                        varnel::testing::storedKeysWith(varnel::testing::fixedMasterKey(), true));
  auto keyRing = std::make_shared<KeyRing>(keys, *clock);
  Uploader uploader(api, DriveDatabase::open(group, clock), keyRing, group.stagingDirectory(),
                    transport, {}, std::stoi(arguments[2]), {}, {},
                    group.containerURL() / "uploader.lock", clock,
                    Logger("test", "uploader", std::make_shared<StderrLogSink>()));
  uploader.run({});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() != 3) {
    std::cerr << "usage: upload_runner CONTAINER SERVER_URL PARTS_IN_FLIGHT\n";
    return 2;
  }
  try {
    return run(arguments);
  } catch (const std::exception& error) {
    std::cerr << "upload_runner: " << error.what() << '\n';
    return 4;
  }
}
