// A second process of the key tests: one device (or one more process of a device) with its own
// container, talking to the test's fake drive server.
//
//   key_device recover <container> <base URL> <access token> <recovery key> <user id>
//                      <encrypted name> <plain name> <wrapped file key> <file key hex>
//     Unlocks this device with the recovery key, then checks that its key ring decrypts the name
//     and unwraps the file key that the first device made.
//   key_device set-up <container> <base URL> <access token> <user id>
//     Reads its standard input to the end (so that a test can start several at one moment), then
//     sets up the account's keys on this device (its container is also its lock folder).
//   key_device watch <container> <ready notification>
//     Builds a key ring over the container's keys, which must be unlocked, posts the ready
//     notification once it observes keysChanged, and on each keysChanged resets the ring; exits
//     when the ring finds itself locked.
//
// Exit status 0 when everything held; otherwise a status naming the failed step, with the reason
// on standard error.

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/key_manager.h"
#include "Varnel/keys/keychain_key_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/secret_store.h"
#include "Varnel/store/darwin_notifier.h"
#include "tests/keys/keys_test_support.h"

namespace varnel {
namespace {

int fail(int status, const std::string& reason) {
  std::fprintf(stderr, "key_device: %s\n", reason.c_str());
  return status;
}

// One device over the container `folder` (also its lock folder), signed in with `token`.
struct Device {
  Device(const std::filesystem::path& folder, const std::string& url, const std::string& token)
      : store(std::make_shared<FileSecretStore>(folder / "secrets"), testing::kKeyService),
        ring(store, clock),
        api(*Url::parse(url), std::make_shared<InMemoryTokenStore>(AuthTokens{token, "unused"}),
            std::make_shared<CurlTransport>()),
        manager(
            api, store, ring, false,
            [](DarwinNotification notification) { DarwinNotifier::post(notification); }, clock,
            folder) {}

  SystemClock clock;
  KeychainKeyStore store;
  KeyRing ring;
  APIClient api;
  KeyManager manager;
};

int recover(const std::vector<std::string>& args) {
  if (args.size() != 10) return fail(2, "recover takes 9 arguments");
  Device device(args[1], args[2], args[3]);
  try {
    device.manager.recover(args[4], args[5]);
    if (device.manager.status(args[5]) != KeyStatus::ready(KeyState::enabled())) {
      return fail(4, "not ready after recovery");
    }
  } catch (const std::exception& error) {
    return fail(3, std::string("recovery failed: ") + error.what());
  }
  if (device.ring.decryptName(args[6]) != args[7]) return fail(5, "name did not decrypt");
  SymmetricKey fileKey = device.ring.fileKey(FileEncryption{1, args[8], 1});
  if (hexEncode(fileKey.bytes()) != args[9]) return fail(6, "file key did not unwrap");
  return 0;
}

int setUp(const std::vector<std::string>& args) {
  if (args.size() != 5) return fail(2, "set-up takes 4 arguments");
  Device device(args[1], args[2], args[3]);
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  try {
    device.manager.setUp(args[4]);
  } catch (const std::exception& error) {
    return fail(3, std::string("set-up failed: ") + error.what());
  }
  return 0;
}

int watch(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail(2, "watch takes 2 arguments");
  auto secrets = std::make_shared<FileSecretStore>(std::filesystem::path(args[1]) / "secrets");
  KeychainKeyStore store(secrets, testing::kKeyService);
  SystemClock clock;
  KeyRing ring(store, clock);
  NotificationStream changes = DarwinNotifier::observe(DarwinNotification::keysChanged);
  if (!ring.accountKeys()) return fail(3, "the ring is locked before the change");
  DarwinNotifier::post(args[2]);
  Instant deadline = clock.monotonicNow() + std::chrono::seconds(60);
  while (changes.wait(clock, deadline) == NotificationStream::Event::signal) {
    // Other processes may post too; only a ring that finds no keys after a reset has seen ours.
    ring.reset();
    if (!ring.accountKeys()) return 0;
  }
  return fail(4, "no keysChanged that locked the ring");
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return varnel::fail(2, "no command");
  const std::string& command = args.front();
  if (command == "recover") return varnel::recover(args);
  if (command == "watch") return varnel::watch(args);
  if (command == "set-up") return varnel::setUp(args);
  return varnel::fail(2, "unknown command " + command);
}
