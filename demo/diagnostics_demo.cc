// Collects a diagnostics report on this machine, as the application does when the user asks for
// one, and prints its readable JSON; with --upload, also sends it to a drive server (such as the
// fake drive server of the tests) and names the id the server gave it.
//
//   diagnostics_demo [--app BUNDLE] [--source onboarding|settings] [--upload BASE-URL]
//
// BUNDLE is the application bundle to diagnose (default /Applications/Quillbox.app). The report
// is redacted with this user's home folder and names (login name, $USER, $LOGNAME and the full
// name of the user database). The upload is anonymous: the demo holds no tokens. Exit status 0 on
// success, 1 when the upload failed (the reason on standard error), 2 for a wrong command line.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/diagnostics/diagnostics_collector.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/clock.h"
#include "demo/error_sentence.h"

namespace varnel {
namespace {

constexpr const char* kUsage =
    "usage: diagnostics_demo [--app BUNDLE] [--source onboarding|settings] [--upload BASE-URL]\n";

struct Options {
  std::string app = "/Applications/Quillbox.app";
  DiagnosticsPayload::Source source = DiagnosticsPayload::Source::settings;
  std::optional<Url> upload;
};

// A command line that cannot be used; `text` says what is wrong with it.
struct UsageError {
  std::string text;
};

// The API's address for --upload: absolute http or https with a host, and one this program may
// send a report to (https, or plain http to this machine). Checked before anything is collected.
Url uploadAddress(const std::string& text) {
  std::optional<Url> url = Url::parse(text);
  if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty() ||
      !isPermittedURL(*url)) {
    throw UsageError{
        "--upload takes the API's address (https://..., or http:// to this "
        "machine), got '" +
        text + "'"};
  }
  return *url;
}

Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (option != "--app" && option != "--source" && option != "--upload") {
      throw UsageError{"unknown option '" + option + "'"};
    }
    if (i + 1 >= arguments.size()) throw UsageError{option + " needs a value"};
    const std::string& value = arguments[i + 1];
    if (option == "--app") {
      options.app = value;
    } else if (option == "--source") {
      if (value != "onboarding" && value != "settings") {
        throw UsageError{"--source takes onboarding or settings, got '" + value + "'"};
      }
      options.source = value == "onboarding" ? DiagnosticsPayload::Source::onboarding
                                             : DiagnosticsPayload::Source::settings;
    } else {
      options.upload = uploadAddress(value);
    }
  }
  return options;
}

// The names of this user that a report must not carry.
std::vector<std::string> userNames() {
  std::vector<std::string> names;
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (const char* value = std::getenv(variable)) names.emplace_back(value);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (found->pw_name) names.emplace_back(found->pw_name);
    if (found->pw_gecos) {
      std::string fullName(found->pw_gecos);
      names.push_back(fullName.substr(0, fullName.find(',')));
    }
  }
  return names;
}

int run(const Options& options) {
  SystemClock clock;
  DiagnosticsCollector::Services services = DiagnosticsCollector::systemServices(clock);
  DiagnosticsRedactor redactor(services.facts->homeDirectory(), userNames());
  DiagnosticsCollector collector(options.app, std::move(redactor), services, clock);
  DiagnosticsPayload report = collector.collect(options.source, {});
  std::cout << report.jsonString() << std::endl;
  if (!options.upload) return 0;
  APIClient api(*options.upload, std::make_shared<InMemoryTokenStore>(),
                std::make_shared<CurlTransport>());
  try {
    std::string id = api.uploadDiagnostics(report);
    std::cerr << "uploaded as report " << id << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "upload failed: " << errorSentence(error, options.upload->absoluteString())
              << std::endl;
    return 1;
  }
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::Options options;
  try {
    options = varnel::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const varnel::UsageError& error) {
    std::cerr << "diagnostics_demo: " << error.text << "\n" << varnel::kUsage;
    return 2;
  }
  return varnel::run(options);
}
