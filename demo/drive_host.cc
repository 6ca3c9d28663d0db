// The drive's host process for demos and end-to-end runs against a drive server: one device of
// an account, with its own container (database, staging files, chunk cache, secret store holding
// its tokens and keys). It builds what the product's host processes build, each with its
// collaborators through its constructor, and serves the drive under a real mount through the test
// FUSE volume. The same program plays "another device" of the account (without a mount) and the
// holder of a share link.
//
//   drive_host [--server URL] --container DIR COMMAND [ARGUMENTS]
//
//   sign-up NAME EMAIL    signs up (the password is the first line of standard input)
//   sign-in EMAIL         signs in (the same)
//   adopt TOKEN USER-ID   takes an access token the server gave this device (the fake server's
//                         other devices) for the account USER-ID
//   set-up KEY-FILE       sets up the account's keys; writes the recovery key to KEY-FILE (0600).
//                         Run again after a failure, it completes that same set-up
//   recover KEY-FILE      recovers the account's keys on this device with the key in KEY-FILE
//   sign-out              signs out and removes this device's keys of the account; keys of
//                         another account, set aside when a sign-in named another user, stay
//                         (it says so, and how to remove them)
//   reset-code            asks the server to e-mail a code for resetting the account's keys
//   reset CODE [--yes]    resets the account's keys with the e-mailed CODE and removes this
//                         device's keys of the account (then set-up makes new ones). Every file
//                         sealed before becomes unreadable on every device, and the recovery key
//                         of before useless: it asks to type "reset" on a terminal first, and
//                         without one runs only with --yes
//   serve MOUNT-POINT     serves the drive at MOUNT-POINT until it is unmounted or the program
//                         gets SIGINT or SIGTERM (which also end it at once while it starts);
//                         prints "mounted" once it serves. Killed (as root), it leaves no
//                         application waiting: a guard process ends its FUSE session, which
//                         fails what waits for it; the next serve takes the dead mount over
//   put LOCAL PATH        writes the local file LOCAL to the drive at PATH and uploads it
//   mkdir PATH            makes a folder at PATH
//   cat PATH              writes the content of the file at PATH, as the server stores it (fetched
//                         and decrypted), to standard output
//   ls [PATH]             lists the folder at PATH (the root by default), one name a line
//   sums                  prints "SHA-256  PATH" of every file of the drive, as the server
//                         stores it (fetched and decrypted), in the form of sha256sum; a file
//                         that cannot be read or decrypted prints "unreadable  PATH"
//   download-url PATH     prints the presigned address of the stored (encrypted) object of the
//                         file at PATH, for a comparison with a plain download
//   link PATH             makes a link to the folder or file at PATH and prints its URL
//   open-link URL         as a holder of URL only: prints the shared item's name and the names
//                         of the items below it (no container is used)
//
// Every command but open-link and the sign-ins pulls the server's changes first. Those that need
// the account's keys wait up to 60 s, saying so on standard error, while the server cannot be
// reached or answers that it is busy; any other failure (a fault of the container's secret store
// among them) ends them at once. Options:
//   --server URL          the API's base address (default http://127.0.0.1:8080/api/v1/)
//   --web URL             the web application's address in links (default http://127.0.0.1:8081/)
//   --upload-delay S      seconds from a file's close until its upload is due (default 0.5)
//   --cache-mib N         the chunk cache's limit in MiB (default 1024)
//
// Exit status: 0 success, 1 a step failed (the reason on standard error), 2 wrong command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/api_client_error.h"
#include "Varnel/api/keychain_token_store.h"
#include "Varnel/api/retry_policy.h"
#include "Varnel/cache/cache_policy.h"
#include "Varnel/cache/chunk_store.h"
#include "Varnel/cache/range_fetcher.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/recovery_key.h"
#include "Varnel/crypto/share_link.h"
#include "Varnel/environment/mount_history.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/keys/key_manager.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/keys/keychain_key_store.h"
#include "Varnel/keys/stored_account_keys.h"
#include "Varnel/models/api_error.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/openssl/sha256.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/secret_store.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/sharing/share_maintainer.h"
#include "Varnel/sharing/share_sealer.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/sync/sync_engine.h"
#include "Varnel/upload/uploader.h"
#include "demo/error_sentence.h"
#include "demo/host_termination.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/termination_signals.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: drive_host [--server URL] [--web URL] [--upload-delay S] [--cache-mib N]\n"
    "                  --container DIR COMMAND [ARGUMENTS]\n"
    "  sign-up NAME EMAIL | sign-in EMAIL   (password on the first line of standard input)\n"
    "  adopt TOKEN USER-ID\n"
    "  set-up KEY-FILE | recover KEY-FILE | sign-out | reset-code | reset CODE [--yes]\n"
    "  serve MOUNT-POINT\n"
    "  put LOCAL PATH | mkdir PATH | cat PATH | ls [PATH] | sums | link PATH\n"
    "  download-url PATH\n"
    "  open-link URL\n";
constexpr const char* kKeyService = "app.quillbox.keys";
constexpr const char* kTokenService = "app.quillbox.auth";
constexpr std::chrono::seconds kUploadPatience{300};
constexpr std::chrono::seconds kStartPatience{60};
constexpr std::chrono::milliseconds kRetryPause{250};
constexpr std::chrono::milliseconds kUploadPoll{2};
// How often a serving host looks at the sign-in when no notification came.
constexpr std::chrono::seconds kSignInCheck{1};
constexpr std::int64_t kMaxCacheMiB = std::numeric_limits<std::int64_t>::max() / 1'048'576;
// A day: longer delays are no demo's, and every delay must fit the clocks' durations.
constexpr double kMaxUploadDelay = 86'400;
// What a reset costs, said wherever one is offered and before one is made.
constexpr std::string_view kResetCost =
    "a reset makes every file sealed before it unreadable on every device, for good, and the "
    "recovery key of before useless";
// Each command with the number of arguments it takes and how they are written.
struct CommandForm {
  std::string_view name;
  std::size_t minArguments;
  std::size_t maxArguments;
  std::string_view arguments;
};
constexpr std::array<CommandForm, 17> kCommands = {{
    {"sign-up", 2, 2, "NAME EMAIL"},
    {"sign-in", 1, 1, "EMAIL"},
    {"adopt", 2, 2, "TOKEN USER-ID"},
    {"set-up", 1, 1, "KEY-FILE"},
    {"recover", 1, 1, "KEY-FILE"},
    {"sign-out", 0, 0, "no arguments"},
    {"reset-code", 0, 0, "no arguments"},
    {"reset", 1, 2, "CODE [--yes]"},
    {"serve", 1, 1, "MOUNT-POINT"},
    {"put", 2, 2, "LOCAL PATH"},
    {"mkdir", 1, 1, "PATH"},
    {"cat", 1, 1, "PATH"},
    {"ls", 0, 1, "[PATH]"},
    {"sums", 0, 0, "no arguments"},
    {"link", 1, 1, "PATH"},
    {"download-url", 1, 1, "PATH"},
    {"open-link", 1, 1, "URL"},
}};

struct UsageError {
  std::string text;
};
struct StepFailure {
  std::string text;
};

struct Flags {
  std::string server = "http://127.0.0.1:8080/api/v1/";
  std::string web = "http://127.0.0.1:8081/";
  std::filesystem::path container;
  double uploadDelay = 0.5;
  std::int64_t cacheMiB = 1024;
  std::string command;
  std::vector<std::string> arguments;
};

// All of `text` as a number of type T; nothing when it is not one (or has more after it).
template <typename T>
std::optional<T> parsedNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stopped, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stopped != end) return std::nullopt;
  return value;
}

std::int64_t cacheMiBFrom(const std::string& text) {
  std::optional<std::int64_t> value = parsedNumber<std::int64_t>(text);
  if (!value || *value < 1) {
    throw UsageError{"--cache-mib takes a whole number of MiB (at least 1), got '" + text + "'"};
  }
  if (*value > kMaxCacheMiB) {
    throw UsageError{"--cache-mib takes at most " + std::to_string(kMaxCacheMiB) + " MiB, got '" +
                     text + "'"};
  }
  return *value;
}

double uploadDelayFrom(const std::string& text) {
  std::optional<double> value = parsedNumber<double>(text);
  if (!value || !std::isfinite(*value) || *value < 0 || *value > kMaxUploadDelay) {
    throw UsageError{"--upload-delay takes a number of seconds from 0 to 86400, got '" + text +
                     "'"};
  }
  return *value;
}

// An address of `flag`'s: absolute http or https with a host; the API's only where this host may
// send requests (https, or plain http to this machine).
std::string addressFrom(const std::string& flag, const std::string& text, bool api) {
  std::optional<Url> url = Url::parse(text);
  bool usable = url && (url->scheme() == "https" || url->scheme() == "http") &&
                !url->host().empty() && (!api || isPermittedURL(*url));
  if (!usable) {
    throw UsageError{flag +
                     (api ? " takes the API's address (https://..., or http:// to this "
                            "machine), got '"
                          : " takes the web application's address (http:// or https://), "
                            "got '") +
                     text + "'"};
  }
  return text;
}

Flags parseFlags(const std::vector<std::string>& argv) {
  Flags flags;
  std::size_t index = 0;
  auto value = [&](const std::string& name) -> std::string {
    if (index + 1 >= argv.size()) throw UsageError{name + " needs a value"};
    return argv[++index];
  };
  for (; index < argv.size() && argv[index].starts_with("--"); ++index) {
    const std::string& flag = argv[index];
    if (flag == "--server") {
      flags.server = addressFrom(flag, value(flag), /*api=*/true);
    } else if (flag == "--web") {
      flags.web = addressFrom(flag, value(flag), /*api=*/false);
    } else if (flag == "--container") {
      flags.container = value(flag);
    } else if (flag == "--upload-delay") {
      flags.uploadDelay = uploadDelayFrom(value(flag));
    } else if (flag == "--cache-mib") {
      flags.cacheMiB = cacheMiBFrom(value(flag));
    } else {
      throw UsageError{"unknown option " + flag};
    }
  }
  if (index >= argv.size()) throw UsageError{"no command"};
  flags.command = argv[index];
  auto form = std::find_if(kCommands.begin(), kCommands.end(),
                           [&](const CommandForm& form) { return form.name == flags.command; });
  if (form == kCommands.end()) throw UsageError{"unknown command '" + flags.command + "'"};
  flags.arguments.assign(argv.begin() + static_cast<std::ptrdiff_t>(index) + 1, argv.end());
  // Before anything is asked of the account: a mistyped command line says so, whatever the
  // account's state.
  if (flags.arguments.size() < form->minArguments || flags.arguments.size() > form->maxArguments ||
      (flags.command == "reset" && flags.arguments.size() == 2 && flags.arguments[1] != "--yes")) {
    throw UsageError{flags.command + " takes " + std::string(form->arguments)};
  }
  if (flags.container.empty() && flags.command != "open-link") {
    throw UsageError{"--container is required"};
  }
  return flags;
}

Url parseUrl(const std::string& text) {
  std::optional<Url> url = Url::parse(text);
  if (!url) throw UsageError{"not an address: " + text};
  return *url;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StepFailure{"cannot read " + path.string()};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string firstLine(std::string text) {
  std::size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

Logger stderrLogger(const std::string& category) {
  return Logger("drive-host", category, std::make_shared<StderrLogSink>());
}

// The key store as the host's key ring sees it: the container's own, except that while `hold` is
// in force it shows neither account keys nor the record of an account without encryption, so that
// a ring reset meanwhile has no keys and writes nothing in the clear. Only the ring reads through
// it; the key manager keeps the container's store.
class HoldableKeyStore final : public KeyStore {
 public:
  explicit HoldableKeyStore(KeyStore& inner) : inner_(inner) {}

  void hold(bool held) { held_ = held; }

  std::optional<StoredAccountKeys> loadAccountKeys() override {
    if (held_) return std::nullopt;
    return inner_.loadAccountKeys();
  }
  std::optional<std::string> loadUnencryptedAccount() override {
    if (held_) return std::nullopt;
    return inner_.loadUnencryptedAccount();
  }
  std::optional<DeviceKey> loadDeviceKey() override { return inner_.loadDeviceKey(); }
  void saveDeviceKey(const DeviceKey& key) override { inner_.saveDeviceKey(key); }
  std::optional<GrantApprover> loadGrantApprover() override { return inner_.loadGrantApprover(); }
  void saveGrantApprover(const std::optional<GrantApprover>& approver) override {
    inner_.saveGrantApprover(approver);
  }
  void saveAccountKeys(const StoredAccountKeys& keys) override { inner_.saveAccountKeys(keys); }
  void deleteAccountKeys() override { inner_.deleteAccountKeys(); }
  std::vector<StoredAccountKeys> loadSetAsideKeys() override { return inner_.loadSetAsideKeys(); }
  void saveSetAsideKeys(const std::vector<StoredAccountKeys>& keys) override {
    inner_.saveSetAsideKeys(keys);
  }
  std::vector<PendingSetUp> loadPendingSetUps() override { return inner_.loadPendingSetUps(); }
  void savePendingSetUps(const std::vector<PendingSetUp>& setUps) override {
    inner_.savePendingSetUps(setUps);
  }
  void deleteAll() override { inner_.deleteAll(); }
  std::vector<std::string> loadAccountsOnceHeld() override { return inner_.loadAccountsOnceHeld(); }
  void saveAccountsOnceHeld(const std::vector<std::string>& userIds) override {
    inner_.saveAccountsOnceHeld(userIds);
  }
  void saveUnencryptedAccount(const std::optional<std::string>& userId) override {
    inner_.saveUnencryptedAccount(userId);
  }

 private:
  KeyStore& inner_;
  std::atomic<bool> held_{false};
};

// One sign-in of this device: the user it names and the record file that it wrote.
struct SignIn {
  std::string userId;
  ino_t record;
  std::int64_t recordChangedNanoseconds;

  friend bool operator==(const SignIn&, const SignIn&) = default;
};

// The account's session: tokens and keys in the container's secret store, the API client. Every
// request ends when `stop` is requested.
struct Account {
  explicit Account(const Flags& flags, std::stop_token stop = {})
      : container(flags.container),
        server(flags.server),
        secrets(std::make_shared<FileSecretStore>(prepared(flags.container) / "secrets")),
        transport(std::make_shared<StoppableTransport>(std::make_shared<CurlTransport>(), stop)),
        api(std::make_shared<APIClient>(
            parseUrl(flags.server),
            std::make_shared<KeychainTokenStore>(secrets, kTokenService, "default"), transport,
            flags.container / "token.lock", std::function<void()>{}, clock)),
        keyStore(secrets, kKeyService),
        ringStore(keyStore),
        keyRing(std::make_shared<KeyRing>(ringStore, *clock)),
        keys(
            *api, keyStore, *keyRing, false,
            [](DarwinNotification notification) { DarwinNotifier::post(notification); }, *clock,
            flags.container) {}

  static const std::filesystem::path& prepared(const std::filesystem::path& container) {
    std::filesystem::create_directories(container);
    std::filesystem::permissions(container, std::filesystem::perms::owner_all);
    return container;
  }

  std::string userId() const {
    std::optional<std::string> user = signedInUser();
    if (!user) throw StepFailure{"not signed in: run sign-up or sign-in"};
    return *user;
  }

  // The signed-in user's id; none when nobody is signed in (or the record cannot be read).
  std::optional<std::string> signedInUser() const {
    std::ifstream in(container / "user-id", std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
  }

  // The sign-in now in force; none when nobody is signed in. Each sign-in writes a new record
  // file, so two sign-ins of one user differ too.
  std::optional<SignIn> currentSignIn() const {
    struct stat record {};
    if (::stat((container / "user-id").c_str(), &record) != 0) return std::nullopt;
    std::optional<std::string> user = signedInUser();
    if (!user) return std::nullopt;
    return SignIn{
        *user, record.st_ino,
        static_cast<std::int64_t>(record.st_ctim.tv_sec) * 1'000'000'000 + record.st_ctim.tv_nsec};
  }

  // Asks again while the server cannot be reached or answers that it is busy, for up to
  // kStartPatience, and says so once on standard error: a host restarted while the server is
  // failing waits for it rather than giving up. Any other failure (this device's own store
  // refusing access, a damaged or missing sign-in, a refusal of the server) stays until someone
  // mends it, so it ends the step at once. Throws CancellationError once `stop` is requested.
  void requireKeys(std::stop_token stop = {}) {
    auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    bool waitSaid = false;
    while (true) {
      try {
        KeyStatus::Kind state = keys.status(userId()).kind();
        if (state == KeyStatus::Kind::ready) return;
        throw StepFailure{keyStateAdvice(state)};
      } catch (const StepFailure&) {
        throw;
      } catch (const std::exception& error) {
        throwIfStopped(stop);
        if (std::optional<std::string> fault = secretStoreFault(error)) throw StepFailure{*fault};
        // Every call of the status only reads, so it may be sent again.
        if (!isTransient(error, true) || std::chrono::steady_clock::now() > deadline) throw;
        if (!waitSaid) {
          // It is tried again here: the sentence's advice to do so is left out.
          std::string failure = errorSentence(error, server);
          if (failure.ends_with("; try again")) failure.resize(failure.size() - 11);
          std::cerr << "drive_host: waiting up to " << kStartPatience.count()
                    << " s for the server: " << failure << std::endl;
          waitSaid = true;
        }
        if (!clock->sleepFor(kRetryPause, stop)) throw CancellationError();
      }
    }
  }

  // What the user can do in a key state other than ready. Each names a command of this program.
  static std::string keyStateAdvice(KeyStatus::Kind state) {
    switch (state) {
      case KeyStatus::Kind::notSetUp:
        return "end-to-end encryption is not set up for this account: run set-up KEY-FILE";
      case KeyStatus::Kind::needsApproval:
        return "this device does not have the account's keys, and waiting will not bring them: "
               "run recover KEY-FILE with the account's recovery key";
      case KeyStatus::Kind::disputed:
        // The held keys stay as they are; set-up refuses while they are held.
        return "the server shows other keys for this account than the ones this device holds, "
               "or none; they are kept and nothing was changed. If this lasts, waiting will not "
               "help: run recover KEY-FILE with the account's recovery key, or reset-code and "
               "then reset CODE to remove them and set up new keys (" +
               std::string(kResetCost) + ")";
      case KeyStatus::Kind::ready:
        break;
    }
    return "";
  }

  // Tells the user once more that the account's recovery key was never shown, when a set-up
  // completed without showing it (its answer was lost on the way).
  void remindOfUnshownRecoveryKey() {
    if (keys.unshownRecoveryKey(userId())) {
      std::cerr << "drive_host: encryption is set up, but its recovery key was never shown: run "
                   "set-up KEY-FILE to save it"
                << std::endl;
    }
  }

  // A fault of this device's secret store, in words that say where the store is (its errors alone
  // do not): a folder or file open to others, an item that does not decode, the sign-in gone.
  std::optional<std::string> secretStoreFault(const std::exception& error) const {
    const std::string store = "this device's secret store " + secrets->folder().string();
    if (const auto* keychain = dynamic_cast<const KeychainTokenStore::Error*>(&error)) {
      if (keychain->status() == EACCES || keychain->status() == ELOOP) {
        return store + " refuses access (" + keychain->what() +
               "): the folder and each file in it must be this user's own, with no access for "
               "group or others";
      }
      return store + " cannot be used (" + keychain->what() + ")";
    }
    if (dynamic_cast<const DecodingError*>(&error)) {
      return store + " holds a damaged item (" + error.what() + ")";
    }
    const auto* client = dynamic_cast<const APIClientError*>(&error);
    if (client && client->kind() == APIClientError::Kind::notSignedIn) {
      return "not signed in: " + store + " holds no sign-in; run sign-in";
    }
    return std::nullopt;
  }

  std::filesystem::path container;
  std::string server;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<FileSecretStore> secrets;
  std::shared_ptr<HTTPTransport> transport;
  std::shared_ptr<APIClient> api;
  KeychainKeyStore keyStore;
  HoldableKeyStore ringStore;
  std::shared_ptr<KeyRing> keyRing;
  KeyManager keys;
};

// The drive's services on one account: database, cache, fetcher, file-system core, sync engine,
// uploader and share upkeep. Nothing runs until a caller starts it.
struct Drive {
  Drive(Account& account, const Flags& flags, DarwinNotificationHook syncNotify)
      : account(account),
        database(openDatabase(account.container / "drive.sqlite", account.clock)),
        chunks(std::make_shared<ChunkStore>(folder("chunks"), database, stderrLogger("cache"))),
        fetcher(std::make_shared<RangeFetcher>(account.api, chunks, account.keyRing,
                                               account.transport, 4, 30s, 0ns, account.clock,
                                               stderrLogger("fetcher"))),
        core(
            database, account.api, fetcher, account.keyRing, account.container / "staging",
            FileOwner::current(), coreConfiguration(flags),
            [](DarwinNotification notification) { DarwinNotifier::post(notification); },
            account.clock, stderrLogger("filesystem")),
        sync(account.api, database, account.keyRing, account.transport, 500, std::move(syncNotify),
             SyncReconnectPolicy(0.2s, 10s, 0.2), 60s, account.clock, stderrLogger("sync")),
        uploader(
            account.api, database, account.keyRing, account.container / "staging",
            account.transport, {}, 4, {},
            [](DarwinNotification notification) { DarwinNotifier::post(notification); },
            account.container / "uploader.lock", account.clock, stderrLogger("upload")),
        shares(ShareSealer(*account.api, *database, *account.keyRing, stderrLogger("sharing")),
               account.clock),
        cachePolicy(flags.cacheMiB * 1'048'576, 30) {
    // Every chunk stored makes room for itself first: the cache never waits for an upkeep pass
    // to come back within its limit.
    chunks->limitWrites(cachePolicy.cacheLimitBytes);
  }

  // The database at `file`; a failure says, in words, what is wrong with that file.
  static std::shared_ptr<DriveDatabase> openDatabase(const std::filesystem::path& file,
                                                     std::shared_ptr<SystemClock> clock) {
    try {
      return DriveDatabase::open(file, std::move(clock));
    } catch (const DatabaseError& error) {
      throw StepFailure{databaseSentence(error, file.string())};
    }
  }

  std::filesystem::path folder(const char* name) const {
    std::filesystem::path path = account.container / name;
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  static DriveFileSystemCore::Configuration coreConfiguration(const Flags& flags) {
    DriveFileSystemCore::Configuration configuration;
    configuration.uploadDebounce = flags.uploadDelay;
    return configuration;
  }

  // The inode of the item at `path` ("a/b/c"; "" is the root). Throws StepFailure.
  std::uint64_t resolve(const std::string& path) {
    std::uint64_t inode = DriveFileSystemCore::rootInode;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
      if (part.empty()) continue;
      try {
        inode = core.lookup(part, inode).inode;
      } catch (const std::exception&) {
        throw StepFailure{"no item at " + path};
      }
    }
    return inode;
  }

  // The folder and the last name of `path`.
  std::pair<std::uint64_t, std::string> parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {DriveFileSystemCore::rootInode, path};
    return {resolve(path.substr(0, slash)), path.substr(slash + 1)};
  }

  // Runs the uploader until the upload of `inode` is done (its row gone). The row is looked at
  // every few milliseconds, so that the caller learns of the end within that (the figures time
  // another device's change from it); the uploader is nudged again every kRetryPause.
  void uploadNow(std::uint64_t inode) {
    std::jthread loop([this](std::stop_token stop) { uploader.run(stop); });
    DarwinNotifier::post(DarwinNotification::uploadsPending);
    const auto start = std::chrono::steady_clock::now();
    auto nudge = start + kRetryPause;
    while (std::optional<UploadRecord> row =
               database->uploadForNode(static_cast<std::int64_t>(inode))) {
      requireKeysFor(*row);
      const auto now = std::chrono::steady_clock::now();
      if (now > start + kUploadPatience) throw StepFailure{"the upload never ended"};
      std::this_thread::sleep_for(kUploadPoll);
      if (now >= nudge) {
        DarwinNotifier::post(DarwinNotification::uploadsPending);
        nudge = now + kRetryPause;
      }
    }
  }

  // Throws StepFailure once the upload `row` tried and found no keys to encrypt with (removed by
  // another process since the start, say), or writes on hold: it waits on this device, and
  // waiting here would not end that.
  void requireKeysFor(const UploadRecord& row) {
    if (!row.lastError) return;
    try {
      account.keyRing->encryptsWrites();
    } catch (const KeyRingError& error) {
      std::string text = "nothing was sent: " + std::string(error.what());
      if (error == KeyRingError::locked()) {
        // A set-up of this device that never completed made no recovery key anyone holds: only
        // running it again brings the keys.
        text += account.keys.holdsUnfinishedSetUp(account.userId())
                    ? " The file waits on this device until it has the keys: run set-up KEY-FILE "
                      "to complete this device's set-up and save its recovery key."
                    : " The file waits on this device until it has the keys again (run recover, "
                      "or set-up on an account without keys).";
      }
      throw StepFailure{text};
    }
  }

  Account& account;
  std::shared_ptr<DriveDatabase> database;
  std::shared_ptr<ChunkStore> chunks;
  std::shared_ptr<RangeFetcher> fetcher;
  DriveFileSystemCore core;
  SyncEngine sync;
  Uploader uploader;
  ShareMaintainer shares;
  CachePolicy cachePolicy;
};

// A flag that one thread raises and another waits for, raised any number of times in between.
class Wakeup {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_one();
  }
  // Waits until raised (and lowers it) or `stop` is requested; answers whether it was raised.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return raised_; });
    bool was = raised_;
    raised_ = false;
    return was;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool raised_ = false;
};

void signIn(const Flags& flags, bool up) {
  std::string password;
  std::getline(std::cin, password);
  Account account(flags);
  AuthResponse answer = up ? account.api->signUp(flags.arguments[0], flags.arguments[1], password)
                           : account.api->signIn(flags.arguments[0], password);
  replaceFileAtomically(flags.container / "user-id", answer.user.id + "\n");
  DarwinNotifier::post(DarwinNotification::authChanged);
  std::cout << "Signed " << (up ? "up" : "in") << " as " << answer.user.email << "." << std::endl;
}

void adopt(const Flags& flags) {
  Account account(flags);
  account.api->tokenStore().save(AuthTokens{flags.arguments[0], ""});
  replaceFileAtomically(flags.container / "user-id", flags.arguments[1] + "\n");
  DarwinNotifier::post(DarwinNotification::authChanged);
  std::cout << "Signed in with the given token." << std::endl;
}

// The recovery key in a new file only its owner may read: it is the account's last way back in.
void writeRecoveryKey(const std::string& path, const RecoveryKey& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw StepFailure{"cannot create " + path +
                      " (the set-up is kept: run set-up again with a new file to save its "
                      "recovery key)"};
  }
  std::string text = key.displayString() + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  ::close(fd);
  cleanseMemory(text.data(), text.size());
  if (!written) {
    std::filesystem::remove(path);
    throw StepFailure{"cannot write " + path +
                      " (the set-up is kept: run set-up again with a new file to save its "
                      "recovery key)"};
  }
}

void setUpKeys(const Flags& flags) {
  Account account(flags);
  const std::string userId = account.userId();
  std::optional<RecoveryKey> key;
  try {
    key = account.keys.setUp(userId);
  } catch (const KeyManagerError& error) {
    if (error.kind() != KeyManagerError::Kind::keysHeld) throw;
    throw StepFailure{
        "this device already holds encryption keys of this account, which set-up would replace: "
        "to set up new ones, run reset-code and then reset CODE (" +
        std::string(kResetCost) + "), or sign-out"};
  } catch (const APIError& error) {
    if (error.status != 409) throw;
    throw StepFailure{
        "the account's keys are already set up, and waiting will not change that: "
        "run recover KEY-FILE with the account's recovery key, or reset-code and "
        "then reset CODE to set up new keys (" +
        std::string(kResetCost) + ")"};
  }
  writeRecoveryKey(flags.arguments[0], *key);
  // Only now may the set-up's own copy of the recovery key go.
  account.keys.recoveryKeyShown(userId);
  std::cout << "Set up end-to-end encryption; the recovery key is in " << flags.arguments[0] << "."
            << std::endl;
}

void recoverKeys(const Flags& flags) {
  Account account(flags);
  try {
    account.keys.recover(firstLine(readFile(flags.arguments[0])), account.userId());
  } catch (const KeyManagerError& error) {
    if (error.kind() != KeyManagerError::Kind::notSetUp) throw;
    throw StepFailure{
        "encryption is not set up for this account on the server, so there is nothing to "
        "recover: run set-up KEY-FILE (after reset-code and reset CODE, or sign-out, when this "
        "device holds keys of the account)"};
  }
  std::cout << "Recovered the account's keys on this device." << std::endl;
}

// What sign-out says of the keys of other accounts it left: set aside when a sign-in named
// another user, they stay in the secret store until that user signs in here again. Nothing when
// there are none.
std::string setAsideKeysNote(Account& account) {
  std::vector<StoredAccountKeys> aside = account.keyStore.loadSetAsideKeys();
  if (aside.empty()) return "";
  std::string users;
  for (const StoredAccountKeys& keys : aside) users += (users.empty() ? "" : ", ") + keys.userId;
  const std::filesystem::path file =
      account.secrets->folder() /
      (std::string(kKeyService) + "@" + KeychainKeyStore::setAsideKeysAccount);
  return " The keys of another account (user " + users +
         ") were not removed: a sign-in that named another user set them aside, and they stay on "
         "this disk in " +
         file.string() +
         " until that account signs in here again. To remove them for good, sign in here as that "
         "account and run sign-out, or delete that file.";
}

void signOut(const Flags& flags) {
  Account account(flags);
  const bool signedIn = std::filesystem::exists(flags.container / "user-id");
  const bool hadSession = signedIn || account.api->tokenStore().load().has_value();
  bool heldKeys = false;
  if (signedIn) {
    const std::string userId = account.userId();
    std::optional<StoredAccountKeys> held = account.keyStore.loadAccountKeys();
    std::vector<StoredAccountKeys> aside = account.keyStore.loadSetAsideKeys();
    heldKeys = (held && held->userId == userId) ||
               std::ranges::find(aside, userId, &StoredAccountKeys::userId) != aside.end();
    account.keys.forgetLocalKeys(userId);
  }
  account.api->signOut();
  std::filesystem::remove(flags.container / "user-id");
  // A host serving the drive under this sign-in holds its writes from now on.
  DarwinNotifier::post(DarwinNotification::authChanged);
  if (!hadSession) {
    std::cout << "Nobody was signed in here, so there was nothing to sign out of."
              << setAsideKeysNote(account) << std::endl;
    return;
  }
  std::cout << (heldKeys ? "Signed out; this device's keys of the account were removed."
                         : "Signed out; this device held no keys of the account.")
            << setAsideKeysNote(account) << std::endl;
}

void requestKeyReset(const Flags& flags) {
  Account account(flags);
  const std::string userId = account.userId();  // signed in
  std::optional<Date> expiresAt;
  try {
    expiresAt = account.keys.requestReset();
  } catch (const APIError& error) {
    if (error.status != 409) throw;
    // A set-up that never reached the server left nothing to reset, here or there.
    std::optional<StoredAccountKeys> held = account.keyStore.loadAccountKeys();
    if (!held || held->userId != userId) {
      throw StepFailure{
          "the server holds no keys of this account and neither does this device, so there is "
          "nothing to reset: run set-up KEY-FILE"};
    }
    throw StepFailure{
        "the server holds no keys of this account, so there is nothing to reset there, and "
        "waiting will not change that: run sign-out (which removes this device's keys of the "
        "account: what they sealed no longer opens here), then sign-in and set-up KEY-FILE"};
  }
  std::cout << "A reset code was e-mailed to you; it expires at "
            << formatUTCDate(*expiresAt, ' ', false) << " UTC"
            << ". Run reset CODE with it." << std::endl;
}

// The user's word that the reset may go ahead, knowing its cost: "--yes" on the command line, or
// "reset" typed on the terminal. Without a terminal nobody is there to ask, and nothing is reset.
void confirmReset(const Flags& flags) {
  if (flags.arguments.size() == 2) return;  // --yes (parseFlags allows nothing else there)
  const std::string cost(kResetCost);
  if (!::isatty(STDIN_FILENO)) {
    throw StepFailure{"nothing was reset: " + cost +
                      ". Standard input is not a terminal, so nobody can confirm it here: run "
                      "reset CODE --yes to reset all the same"};
  }
  std::cerr << "drive_host: " << cost << ". Type reset to go on: " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  if (answer != "reset") throw StepFailure{"nothing was reset (the answer was not reset)"};
}

void resetKeys(const Flags& flags) {
  Account account(flags);
  const std::string userId = account.userId();  // signed in, before anything is asked
  confirmReset(flags);
  account.keys.reset(flags.arguments[0], userId);
  std::cout << "Reset the account's keys and removed this device's. Run set-up KEY-FILE to set up "
               "new ones."
            << std::endl;
}

// Remembers that the drive is served at `mountPoint`, so that a diagnostics report collected after
// the volume is gone still keeps the names of its files out. Not being able to is no reason not to
// serve.
void recordMountPoint(const std::string& mountPoint) {
  try {
    if (std::optional<MountHistory> history = MountHistory::forThisUser()) {
      history->record(std::filesystem::absolute(mountPoint).lexically_normal().string());
    }
  } catch (const std::exception& error) {
    std::cerr << "drive_host: cannot record the mount point: " << errorSentence(error, "")
              << std::endl;
  }
}

// Holds the drive's writes once the sign-in that the host serves under (`servedUnder`) has ended:
// signed out, or signed in anew. The key ring is held, so that nothing is sealed under the keys it
// had loaded, nor sent in the clear on a word the store gives meanwhile; the user is told why.
// When the same user is signed in again, the ring is released and reads the store afresh, and the
// host serves under that sign-in. Looks on each authChanged and every kSignInCheck, until `stop`.
void holdWritesWithoutSignIn(Account& account, std::optional<SignIn> servedUnder,
                             std::stop_token stop) {
  NotificationStream changes = DarwinNotifier::observe(DarwinNotification::authChanged);
  const std::string user = servedUnder ? servedUnder->userId : "";
  bool held = false;
  while (!stop.stop_requested()) {
    std::optional<SignIn> current = account.currentSignIn();
    if (current != servedUnder) {
      if (!held) {
        account.ringStore.hold(true);
        account.keyRing->reset();
        held = true;
        std::cerr << "drive_host: the sign-in this drive is served under has ended: changes made "
                     "here wait on this device, and nothing is sent, until you sign in again as "
                     "the same user"
                  << std::endl;
      }
      if (current && current->userId == user) {
        account.ringStore.hold(false);
        account.keyRing->reset();
        held = false;
        servedUnder = current;
        std::cerr << "drive_host: signed in again: changes made here go once this device has the "
                     "account's keys"
                  << std::endl;
      }
    }
    Instant next = account.clock->monotonicNow() + kSignInCheck;
    if (changes.wait(*account.clock, next, stop) == NotificationStream::Event::ended &&
        !account.clock->sleepUntil(next, stop)) {
      return;
    }
  }
}

// The host: every service started, the core served under the mount until it goes away or `stop`
// is requested (which also ends every request on the way, so that a start that waits for the
// server ends at once).
void serveUntilStopped(const Flags& flags, std::stop_token stop) {
  Account account(flags, stop);
  const std::optional<SignIn> startedUnder = account.currentSignIn();
  account.requireKeys(stop);
  account.remindOfUnshownRecoveryKey();
  std::jthread signInWatch(
      [&](std::stop_token stop) { holdWritesWithoutSignIn(account, startedUnder, stop); });
  Wakeup remoteChanges;
  Drive drive(account, flags, [&remoteChanges](DarwinNotification notification) {
    DarwinNotifier::post(notification);
    if (notification == DarwinNotification::dbChanged) remoteChanges.raise();
  });
  // The writes keep the byte limit from now on; what an earlier run left (aged chunks, a limit
  // lowered since, a volume short of space) goes once here.
  try {
    drive.chunks->enforce(drive.cachePolicy, account.clock->now());
  } catch (const std::exception& error) {
    std::cerr << "drive_host: the cache could not be brought within its limit: "
              << errorSentence(error, flags.server) << std::endl;
  }
  recordMountPoint(flags.arguments[0]);
  drive.core.activate();
  try {
    drive.sync.pull(stop);
  } catch (const std::exception& error) {
    throwIfStopped(stop);
    // The running engine pulls again on every connection: the volume serves what is stored.
    std::cerr << "drive_host: the server's changes could not be fetched at the start: "
              << errorSentence(error, flags.server)
              << ". The drive shows what this device holds and fetches them once the server "
                 "answers"
              << std::endl;
  }
  {
    // Guarded: killed while an application waits for it, the host still frees the application.
    testing::FuseVolume volume(drive.core, flags.arguments[0], {.guarded = true});
    drive.sync.start();
    std::jthread uploads([&](std::stop_token stop) { drive.uploader.run(stop); });
    std::jthread shareUpkeep([&](std::stop_token stop) {
      drive.shares.run([](const ShareMaintainer::Result&) {}, stop);
    });
    // Changes that the sync engine stored reach the kernel's caches here, off the volume's own
    // request threads; every stored page also asks for a share upkeep pass.
    std::jthread invalidations([&](std::stop_token stop) {
      while (remoteChanges.wait(stop)) {
        volume.applyRemoteChanges();
        drive.shares.trigger();
      }
    });
    drive.shares.trigger();
    std::cout << "mounted" << std::endl;

    volume.waitUntilUnmounted(stop);
    drive.sync.stop();
    invalidations.request_stop();
    invalidations.join();
    uploads.request_stop();
    shareUpkeep.request_stop();
  }
  drive.core.deactivate();
}

int serve(const Flags& flags) {
  // Before any thread starts, so that every thread inherits the mask and only the watch sees them.
  TerminationWatch termination(testing::blockTerminationSignals());
  try {
    serveUntilStopped(flags, termination.token());
  } catch (...) {
    // What a signal cut short is no failure: the host was told to stop, and it stopped.
    if (!termination.token().stop_requested()) throw;
  }
  return 0;
}

void put(Drive& drive, const std::vector<std::string>& args) {
  std::ifstream in(args[0], std::ios::binary);
  if (!in) throw StepFailure{"cannot read " + args[0]};
  auto [parent, name] = drive.parentOf(args[1]);
  std::uint64_t inode = 0;
  try {
    inode = drive.core.lookup(name, parent).inode;
  } catch (const std::exception&) {
    inode = drive.core.createItem(name, ItemAttributes::Kind::file, parent).inode;
  }
  drive.core.open(inode, OpenModes::write);
  drive.core.setAttributes(inode, AttributeChanges{0, std::nullopt});
  std::int64_t offset = 0;
  Bytes piece(1'048'576);
  while (in) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    offset += drive.core.write(inode, offset, ByteView(piece.data(), got));
  }
  drive.core.close(inode, {});
  drive.uploadNow(inode);
  std::cout << "Uploaded " << args[1] << " (" << offset << " bytes)." << std::endl;
}

void cat(Drive& drive, const std::vector<std::string>& args) {
  std::uint64_t inode = drive.resolve(args[0]);
  drive.core.open(inode, OpenModes::read);
  std::int64_t size = static_cast<std::int64_t>(drive.core.attributes(inode).size);
  for (std::int64_t offset = 0; offset < size;) {
    Bytes piece = drive.core.read(inode, offset, 1'048'576);
    if (piece.empty()) break;
    std::cout.write(reinterpret_cast<const char*>(piece.data()),
                    static_cast<std::streamsize>(piece.size()));
    offset += static_cast<std::int64_t>(piece.size());
  }
  drive.core.close(inode, {});
  std::cout.flush();
}

// The entries of a folder but "." and "..".
std::vector<DirectoryEntry> entriesOf(Drive& drive, std::uint64_t folder) {
  std::vector<DirectoryEntry> entries;
  for (std::uint64_t cookie = 0;;) {
    DirectoryPage page = drive.core.enumerate(folder, cookie, false);
    if (page.entries.empty()) break;
    for (const DirectoryEntry& entry : page.entries) {
      if (entry.name != "." && entry.name != "..") entries.push_back(entry);
      cookie = entry.cookie;
    }
  }
  return entries;
}

// The SHA-256 of the file `inode`'s content, read as `cat` reads it.
std::string digestOf(Drive& drive, std::uint64_t inode) {
  Sha256 hasher;
  drive.core.open(inode, OpenModes::read);
  std::int64_t size = static_cast<std::int64_t>(drive.core.attributes(inode).size);
  try {
    for (std::int64_t offset = 0; offset < size;) {
      Bytes piece = drive.core.read(inode, offset, 1'048'576);
      if (piece.empty()) throw StepFailure{"short content"};
      hasher.update(piece);
      offset += static_cast<std::int64_t>(piece.size());
    }
  } catch (...) {
    drive.core.close(inode, {});
    throw;
  }
  drive.core.close(inode, {});
  return hexEncode(hasher.finish());
}

void printSums(Drive& drive, std::uint64_t folder, const std::string& prefix) {
  for (const DirectoryEntry& entry : entriesOf(drive, folder)) {
    std::string path = prefix + entry.name;
    if (entry.kind == ItemAttributes::Kind::directory) {
      printSums(drive, entry.inode, path + "/");
      continue;
    }
    std::string digest;
    try {
      digest = digestOf(drive, entry.inode);
    } catch (const std::exception& error) {
      std::cerr << "drive_host: " << path << ": " << errorSentence(error, drive.account.server)
                << std::endl;
      digest = "unreadable";
    }
    std::cout << digest << "  " << path << "\n";
  }
  std::cout.flush();
}

void list(Drive& drive, const std::vector<std::string>& args) {
  for (const DirectoryEntry& entry : entriesOf(drive, drive.resolve(args.empty() ? "" : args[0]))) {
    std::cout << entry.name << "\n";
  }
  std::cout.flush();
}

void link(Drive& drive, const Flags& flags) {
  std::optional<NodeRecord> row =
      drive.database->node(static_cast<std::int64_t>(drive.resolve(flags.arguments[0])));
  if (!row || !row->id) throw StepFailure{flags.arguments[0] + " is not on the server yet"};
  ShareSealer sealer(*drive.account.api, *drive.database, *drive.account.keyRing,
                     stderrLogger("sharing"));
  Share share = sealer.createNodeLink(*row->id);
  std::cout << sealer.linkURL(share, parseUrl(flags.web)).absoluteString() << std::endl;
}

// Opens a link with nothing but its URL: the share's id is the path's last part, the secret the
// fragment; the server hands the seals out for the access hash the secret gives.
void openLink(const Flags& flags) {
  const std::string& text = flags.arguments[0];
  std::size_t hash = text.find('#');
  if (hash == std::string::npos) throw StepFailure{"the link has no secret"};
  std::string path = text.substr(0, hash);
  std::string shareId = path.substr(path.rfind('/') + 1);
  std::optional<ShareLink::Secrets> opened;
  try {
    opened =
        ShareLink::secrets(ShareLink::parseFragment(text.substr(hash + 1)), shareId, std::nullopt);
  } catch (const E2ECryptoError&) {
    throw StepFailure{"the link's secret (the part after '#') is not valid: copy the whole link"};
  }
  const ShareLink::Secrets& secrets = *opened;
  HTTPRequest request(parseUrl(flags.server + "links/" + shareId));
  request.headers.set("X-Share-Access-Hash", secrets.accessHash);
  HTTPResponse answer = CurlTransport().send(request);
  if (answer.status != 200) throw StepFailure{"the server refused the link"};
  nlohmann::json body = nlohmann::json::parse(answer.body.begin(), answer.body.end());
  auto decoded = [](const nlohmann::json& value) {
    std::optional<Bytes> bytes = base64URLDecode(value.get<std::string>());
    if (!bytes) throw StepFailure{"the server's seal is no base64url"};
    return *bytes;
  };
  ShareLink::Payload payload =
      ShareLink::openPayload(decoded(body["payload"]), secrets.shareKey, shareId);
  std::cout << "shared: " << payload.name << "\n";
  std::vector<std::string> names;
  for (const nlohmann::json& item : body["items"]) {
    std::string nodeId = item["nodeId"].get<std::string>();
    names.push_back(ShareLink::openItem(decoded(item["sealed"]), secrets.shareKey, nodeId).name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) std::cout << "item: " << name << "\n";
  std::cout.flush();
}

// The commands of a device without a mount: each pulls the server's changes first.
void runDeviceCommand(const Flags& flags) {
  Account account(flags);
  account.requireKeys();
  account.remindOfUnshownRecoveryKey();
  Drive drive(account, flags, [](DarwinNotification) {});
  drive.core.activate();
  drive.sync.pull();
  const std::string& command = flags.command;
  if (command == "put") {
    put(drive, flags.arguments);
  } else if (command == "mkdir") {
    auto [parent, name] = drive.parentOf(flags.arguments[0]);
    drive.core.createItem(name, ItemAttributes::Kind::directory, parent);
    std::cout << "Made the folder " << flags.arguments[0] << "." << std::endl;
  } else if (command == "cat") {
    cat(drive, flags.arguments);
  } else if (command == "ls") {
    list(drive, flags.arguments);
  } else if (command == "sums") {
    printSums(drive, DriveFileSystemCore::rootInode, "");
  } else if (command == "download-url") {
    std::optional<NodeRecord> row =
        drive.database->node(static_cast<std::int64_t>(drive.resolve(flags.arguments[0])));
    if (!row || !row->id) throw StepFailure{flags.arguments[0] + " is not on the server yet"};
    std::cout << account.api->fetchDownloadURL(*row->id, DownloadDisposition::inline_)
                     .url.absoluteString()
              << std::endl;
  } else if (command == "link") {
    link(drive, flags);
  }
  drive.core.deactivate();
}

int runCommand(const Flags& flags) {
  if (flags.command == "sign-up" || flags.command == "sign-in") {
    signIn(flags, flags.command == "sign-up");
  } else if (flags.command == "adopt") {
    adopt(flags);
  } else if (flags.command == "set-up") {
    setUpKeys(flags);
  } else if (flags.command == "recover") {
    recoverKeys(flags);
  } else if (flags.command == "sign-out") {
    signOut(flags);
  } else if (flags.command == "reset-code") {
    requestKeyReset(flags);
  } else if (flags.command == "reset") {
    resetKeys(flags);
  } else if (flags.command == "serve") {
    return serve(flags);
  } else if (flags.command == "open-link") {
    openLink(flags);
  } else {
    runDeviceCommand(flags);
  }
  return 0;
}

int run(const std::vector<std::string>& argv) {
  Flags flags = parseFlags(argv);
  try {
    return runCommand(flags);
  } catch (const UsageError&) {
    throw;
  } catch (const StepFailure&) {
    throw;
  } catch (const std::exception& error) {
    throw StepFailure{errorSentence(error, flags.server)};
  }
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  try {
    return varnel::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const varnel::UsageError& error) {
    std::cerr << "drive_host: " << error.text << "\n" << varnel::kUsage;
    return 2;
  } catch (const varnel::StepFailure& error) {
    std::cerr << "drive_host: " << error.text << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "drive_host: " << error.what() << std::endl;
    return 1;
  }
}
