// One device of the pairing demo: a process with its own container (its secret store holds its
// device key and account keys) that talks to a drive server as one device of the account.
//
//   pairing_device CONTAINER URL TOKEN USER-ID COMMAND [ARGUMENTS]
//
//   set-up                   sets up the account's end-to-end keys on this device
//   make-file NAME TEXT OUT  makes a file as this device would upload it: NAME encrypted with the
//                            account's name key, TEXT encrypted with a new file key, and that key
//                            wrapped with the account's keys; writes the three to OUT (JSON)
//   request CODE-FILE [OTHER-CODE-FILE]
//                            asks to be paired, shows the short code (also written to CODE-FILE),
//                            confirms it when it matches the one in OTHER-CODE-FILE (the code the
//                            other screen shows), or, without it, when the user answers "y"
//                            (otherwise cancels), and polls until the other device approved; then
//                            shows the key status
//   approve CODE-FILE [OTHER-CODE-FILE]
//                            waits for another device's request, answers it and shows the short
//                            code (also written to CODE-FILE); approves when the code matches
//                            the one in OTHER-CODE-FILE (the code the other screen shows), or,
//                            without it, when the user answers "y"; otherwise denies
//   open FILE [NAME TEXT]    opens a file of make-file with this device's keys and shows its name
//                            and text; with NAME and TEXT, fails unless they are what it holds
//   status                   shows this device's key status
//
// Polling (the caller's part of pairing) asks every 100 ms for at most 60 s. A request that ends
// otherwise than approved (a failed step, SIGINT or SIGTERM) is cancelled first: withdrawn at the
// server, and its approver trusted no more. Exit status 0 on success, 1 when a step failed or the
// program was stopped (the reason on standard error), 2 for a wrong command line.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/key_manager.h"
#include "Varnel/keys/keychain_key_store.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/secret_store.h"
#include "Varnel/store/darwin_notifier.h"
#include "demo/error_sentence.h"
#include "demo/host_termination.h"
#include "tests/support/termination_signals.h"

namespace varnel {
namespace {

constexpr const char* kUsage =
    "usage: pairing_device CONTAINER URL TOKEN USER-ID COMMAND [ARGUMENTS]\n"
    "  set-up                             set up the account's keys on this device\n"
    "  make-file NAME TEXT OUT            write an encrypted file made on this device to OUT\n"
    "  request CODE-FILE [OTHER-CODE-FILE]  ask to be paired and wait for the approval\n"
    "  approve CODE-FILE [OTHER-CODE-FILE]  answer another device's request and approve it\n"
    "  open FILE [NAME TEXT]              open a file of make-file with this device's keys\n"
    "  status                             show this device's key status\n";
constexpr const char* kKeyService = "app.quillbox.keys";
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::seconds kPatience{60};

struct UsageError {
  std::string text;
};
struct StepFailure {
  std::string text;
};

// The services of one device process, built as the product's processes build them.
struct Device {
  Device(const std::filesystem::path& container, const std::string& url, const std::string& token)
      : secrets(std::make_shared<FileSecretStore>(container / "secrets")),
        store(secrets, kKeyService),
        ring(store, clock),
        api(*Url::parse(url), std::make_shared<InMemoryTokenStore>(AuthTokens{token, ""}),
            std::make_shared<CurlTransport>()),
        manager(
            api, store, ring, false,
            [](DarwinNotification notification) { DarwinNotifier::post(notification); }, clock,
            prepared(container)) {}

  // The container, made when missing: its lock files are made in it.
  static std::filesystem::path prepared(const std::filesystem::path& container) {
    std::filesystem::create_directories(container);
    return container;
  }

  SystemClock clock;
  std::shared_ptr<FileSecretStore> secrets;
  KeychainKeyStore store;
  KeyRing ring;
  APIClient api;
  KeyManager manager;
};

// Calls `poll` until it answers a value, pausing between calls; fails after kPatience.
template <typename Poll>
auto pollUntil(const std::string& what, Poll&& poll) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    if (auto answer = poll()) return *answer;
    if (std::chrono::steady_clock::now() > deadline) throw StepFailure{"gave up waiting " + what};
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string statusText(const KeyStatus& status) {
  switch (status.kind()) {
    case KeyStatus::Kind::notSetUp:
      return "not set up";
    case KeyStatus::Kind::ready:
      return "ready (" + status.state()->rawValue + ")";
    case KeyStatus::Kind::needsApproval:
      return "needs approval";
    case KeyStatus::Kind::disputed:
      return "disputed: the server's keys are not the ones this device holds";
  }
  return "unknown";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void makeFile(Device& device, const std::vector<std::string>& args) {
  if (args.size() != 3) throw UsageError{"make-file takes NAME TEXT OUT"};
  NewFileKey fileKey = device.ring.newFileKey();
  const std::string& text = args[1];
  ContentCipher cipher(static_cast<std::int64_t>(text.size()), fileKey.key);
  nlohmann::ordered_json file{{"encryptedName", device.ring.encryptName(args[0]).encryptedName},
                              {"encryption", APICoding::encodeJSON(fileKey.encryption)},
                              {"size", text.size()},
                              {"content", base64URLEncode(cipher.sealChunk(asBytes(text), 0))}};
  replaceFileAtomically(args[2], file.dump(2) + "\n");
  std::cout << "Made \"" << args[0] << "\" with a new file key." << std::endl;
}

void openFile(Device& device, const std::vector<std::string>& args) {
  if (args.size() != 1 && args.size() != 3) throw UsageError{"open takes FILE [NAME TEXT]"};
  nlohmann::json file = nlohmann::json::parse(readFile(args[0]));
  std::optional<std::string> name =
      device.ring.decryptName(file["encryptedName"].get<std::string>());
  if (!name) throw StepFailure{"the name does not open with this device's keys"};
  SymmetricKey key = device.ring.fileKey(APICoding::decodeJSON<FileEncryption>(file["encryption"]));
  std::optional<Bytes> content = base64URLDecode(file["content"].get<std::string>());
  if (!content) throw StepFailure{"the content is not base64url"};
  ContentCipher cipher(file["size"].get<std::int64_t>(), key);
  Bytes plain = cipher.openChunk(*content, 0);
  std::string text(plain.begin(), plain.end());
  std::cout << "Opened \"" << *name << "\": " << text << std::endl;
  if (args.size() == 3 && (*name != args[1] || text != args[2])) {
    throw StepFailure{"the file holds something else"};
  }
}

// Whether the user confirms that the other device shows `code`.
bool confirmed(const std::string& code, const std::vector<std::string>& args) {
  if (args.size() == 2) {
    std::string other =
        pollUntil("for the other device's code", [&]() -> std::optional<std::string> {
          if (!std::filesystem::exists(args[1])) return std::nullopt;
          std::string text = readFile(args[1]);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          return text;
        });
    std::cout << "The other device shows " << other << "." << std::endl;
    return other == code;
  }
  std::cout << "Does the other device show " << code << "? [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  return answer == "y" || answer == "Y";
}

// The pairing this device asked for and has not ended yet, for the ending by a signal.
struct OpenRequest {
  std::mutex mutex;
  std::optional<PairingRequester> requester;

  void set(const std::optional<PairingRequester>& value) {
    std::lock_guard lock(mutex);
    requester = value;
  }
  std::optional<PairingRequester> get() {
    std::lock_guard lock(mutex);
    return requester;
  }
};

void request(Device& device, const std::string& userId, const std::vector<std::string>& args,
             OpenRequest& open) {
  if (args.size() != 1 && args.size() != 2) throw UsageError{"request takes CODE-FILE [OTHER]"};
  PairingRequester requester = device.manager.startPairing();
  open.set(requester);
  std::cout << "Asked to be paired. Approve this device on one that has your keys." << std::endl;
  bool shown = false;
  try {
    pollUntil("for the approval", [&]() -> std::optional<bool> {
      PairingProgress progress = device.manager.pairingProgress(requester, userId);
      if (progress.kind() == PairingProgress::Kind::approved) return true;
      if (progress.kind() == PairingProgress::Kind::confirm && !shown) {
        std::cout << "Code: " << *progress.sas() << std::endl;
        replaceFileAtomically(args[0], *progress.sas() + "\n");
        shown = true;
        if (!confirmed(*progress.sas(), args))
          throw StepFailure{"the codes differ: request cancelled"};
        requester.confirmCode();
      }
      open.set(requester);
      return std::nullopt;
    });
  } catch (...) {
    // Whatever ended it, the pairing is over: nothing its approver serves is taken up later.
    open.set(std::nullopt);
    device.manager.cancelPairing(requester);
    throw;
  }
  open.set(std::nullopt);
  std::cout << "Approved. Key status: " << statusText(device.manager.status(userId)) << std::endl;
}

void approve(Device& device, const std::vector<std::string>& args) {
  if (args.size() != 1 && args.size() != 2) throw UsageError{"approve takes CODE-FILE [OTHER]"};
  PairingRequest request = pollUntil("for a request", [&]() -> std::optional<PairingRequest> {
    std::vector<PairingRequest> open = device.manager.openPairingRequests();
    if (open.empty()) return std::nullopt;
    return open.front();
  });
  std::cout << "Request from " << displayName(request) << "." << std::endl;
  PairingApproval approval = device.manager.respondToPairing(request);
  std::string code = pollUntil("for the reveal", [&]() -> std::optional<std::string> {
    return device.manager.approvalProgress(approval).sas();
  });
  std::cout << "Code: " << code << std::endl;
  replaceFileAtomically(args[0], code + "\n");
  if (!confirmed(code, args)) {
    device.manager.denyPairing(approval.request.id);
    throw StepFailure{"the codes differ: request denied"};
  }
  device.manager.approvePairing(approval);
  std::cout << "Approved the new device." << std::endl;
}

void run(const std::vector<std::string>& argv, std::stop_token stopped) {
  if (argv.size() < 5) throw UsageError{"too few arguments"};
  Device device(argv[0], argv[1], argv[2]);
  OpenRequest open;
  // SIGINT or SIGTERM: the open request, if any, is cancelled before the program ends.
  std::stop_callback onSignal(stopped, [&] {
    std::optional<PairingRequester> requester = open.get();
    if (requester) device.manager.cancelPairing(*requester);
    std::cerr << "pairing_device: stopped" << (requester ? "; the request was cancelled" : "")
              << std::endl;
    std::_Exit(1);
  });
  const std::string& userId = argv[3];
  const std::string& command = argv[4];
  std::vector<std::string> args(argv.begin() + 5, argv.end());
  if (command == "set-up") {
    device.manager.setUp(userId);
    std::cout << "Set up end-to-end encryption on this device." << std::endl;
  } else if (command == "make-file") {
    makeFile(device, args);
  } else if (command == "request") {
    request(device, userId, args, open);
  } else if (command == "approve") {
    approve(device, args);
  } else if (command == "open") {
    openFile(device, args);
  } else if (command == "status") {
    std::cout << "Key status: " << statusText(device.manager.status(userId)) << std::endl;
  } else {
    throw UsageError{"unknown command " + command};
  }
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and only the watch sees them.
  varnel::TerminationWatch termination(varnel::testing::blockTerminationSignals());
  try {
    varnel::run(std::vector<std::string>(argv + 1, argv + argc), termination.token());
    return 0;
  } catch (const varnel::UsageError& error) {
    std::cerr << "pairing_device: " << error.text << "\n" << varnel::kUsage;
    return 2;
  } catch (const varnel::StepFailure& error) {
    std::cerr << "pairing_device: " << error.text << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "pairing_device: " << varnel::errorSentence(error, argc > 2 ? argv[2] : "")
              << std::endl;
    return 1;
  }
}
