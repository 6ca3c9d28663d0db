// The mount helper's entry point:
//
//   tolvane [--socket PATH] [--config FILE] [--log-stderr]
//
// Serves on the socket systemd passes (socket activation) or else binds PATH (by default
// TolvaneInterface::defaultSocketPath). Reads the mount point and source from FILE (by default
// TolvaneConfiguration::defaultPath, which may be missing). Logs to the system journal when it
// runs, else to standard error; --log-stderr sends the log to standard error always. Runs until it
// has been idle for 30 seconds and then exits with status 0; exits with status 1 when it cannot
// start (also when it does not run as root: it could serve requests but never mount) and 2 on a
// wrong command line.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Tolvane/listening_socket.h"
#include "Tolvane/socket_server.h"
#include "Tolvane/tolvane_configuration.h"
#include "Tolvane/tolvane_service.h"
#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/environment/tolvane_interface.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"

namespace {

struct Options {
  std::string socketPath{varnel::TolvaneInterface::defaultSocketPath};
  bool socketGiven = false;
  std::optional<std::string> configPath;
  bool logToStderr = false;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    bool has_value = i + 1 < argc;
    if (argument == "--socket" && has_value) {
      options.socketPath = argv[++i];
      options.socketGiven = true;
    } else if (argument == "--config" && has_value) {
      options.configPath = argv[++i];
    } else if (argument == "--log-stderr") {
      options.logToStderr = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // A log line on a closed standard error, or a reply to a peer that left, must not end the helper.
  // The tools it runs get the default action back (ToolRunner).
  signal(SIGPIPE, SIG_IGN);
  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: tolvane [--socket PATH] [--config FILE] [--log-stderr]\n");
    return 2;
  }
  varnel::Logger logger(std::string(varnel::DriveIdentifiers::helperBundleID), "TolvaneService",
                        options->logToStderr ? std::make_shared<varnel::StderrLogSink>()
                                             : varnel::makeSystemLogSink());
  if (geteuid() != 0) {
    logger.error("cannot start: the mount helper must run as root");
    return 1;
  }
  try {
    tolvane::TolvaneConfiguration configuration = tolvane::TolvaneConfiguration::load(
        options->configPath.value_or(std::string(tolvane::TolvaneConfiguration::defaultPath)),
        /*mustExist=*/options->configPath.has_value());

    std::optional<varnel::FileDescriptor> listener = tolvane::takeSystemdSocket();
    std::optional<std::string> own_socket_path;
    if (!listener) {
      // The default socket's folder is the helper's own to make; one given is the caller's.
      listener = tolvane::listenOn(options->socketPath, /*createFolder=*/!options->socketGiven);
      own_socket_path = options->socketPath;
    }

    static varnel::SystemClock clock;
    auto exit_process = [logger, own_socket_path] {
      // A socket file this process made would only refuse the next client; systemd's stays.
      if (own_socket_path) unlink(own_socket_path->c_str());
      std::_Exit(0);
    };
    // Both live until the process ends; the idle exit never returns here.
    static tolvane::TolvaneService service(
        logger, clock, tolvane::VolumeMounter(logger, clock, configuration), exit_process);
    static tolvane::SocketServer server(std::move(*listener), service, logger);
    service.startIdleTimer();
    while (true) pause();
  } catch (const std::exception& error) {
    logger.error(std::string("cannot start: ") + error.what());
    return 1;
  }
}
