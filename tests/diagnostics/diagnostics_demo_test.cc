// The diagnostics demo run on this machine as a person runs it: the report it prints and the one
// the fake drive server receives carry neither the user's home folder, nor the user's name, nor a
// token that a crash left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Varnel/diagnostics/command.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(DiagnosticsDemo, PrintsAndUploadsAReportWithoutTheUsersHomeNameOrTokens) {
  TempDir temp;
  const fs::path home = temp / "home" / "qbtester";
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJxYnRlc3RlciJ9.c2lnbmF0dXJlLXZhbHVl";
  const std::string linkSecret = "q9Zx_3kLm-2Pw8Rt5Yv1Ab";
  const std::string link = "https://drive.example/s/65a1b2c3d4e5f60718293a4b#" + linkSecret;
  ScopedEnvironment environment;
  environment.set("HOME", home.string());
  environment.set("USER", "qbtester");
  environment.set("LOGNAME", "qbtester");
  environment.set("XDG_STATE_HOME", (home / ".local" / "state").string());
  environment.set("XDG_DATA_HOME", (home / ".local" / "share").string());
  environment.set("XDG_DATA_DIRS", (temp / "share").string());

  // The application, registered by the user, and crashes of it that left the user's home folder,
  // name, token and a share link in their lines and in a file name.
  const fs::path app = home / "Applications" / "Quillbox.app";
  writeFile(app / "Contents" / "Info.json", R"({"CFBundleIdentifier": "app.quillbox.mac"})");
  writeFile(home / ".local" / "share" / "applications" / "app.quillbox.mac.desktop",
            "[Desktop Entry]\nType=Application\nName=Quillbox\nExec=" + app.string() +
                "/Contents/MacOS/Quillbox\n");
  nlohmann::json body = {
      {"asi",
       {{"Quillbox",
         {"opened " + home.string() + "/Documents/notes.txt for qbtester",
          "refresh with access_token=" + token, "header Authorization: Bearer " + token,
          "copied " + link}}}},
      {"threads", {{{"frames", {{{"imageIndex", 0}, {"symbol", "qbtester_" + token}}}}}}},
      {"usedImages", {{{"name", "Quillbox"}}}}};
  writeFile(home / ".local" / "state" / "quillbox" / "DiagnosticReports" / "Quillbox-2026-12.ips",
            R"({"name":"Quillbox"})"
            "\n" +
                body.dump());
  writeFile(home / ".local" / "state" / "quillbox" / "DiagnosticReports" /
                ("Quillbox-%2Fs%2F65a1b2c3d4e5f60718293a4b%23" + linkSecret + ".ips"),
            R"({"name":"Quillbox"})"
            "\n{}");

  FakeDriveServer server;
  SystemClock clock;
  Command command(clock);
  Command::Output run =
      command.run(DIAGNOSTICS_DEMO,
                  {"--app", app.string(), "--upload", server.baseURL().absoluteString()}, 120s);
  ASSERT_EQ(run.status, 0) << run.text;

  // The readable report on standard output, which the server received as it is.
  const std::string printed = toString(run.data);
  nlohmann::json report = nlohmann::json::parse(printed);
  EXPECT_EQ(report["app"]["path"], "~/Applications/Quillbox.app");
  EXPECT_EQ(report["report"]["registeredCopies"]["app"],
            nlohmann::json::parse(R"([{"path": "~/Applications/Quillbox.app", "exists": true}])"));
  ASSERT_EQ(report["report"]["crashReports"].size(), 2u) << printed;
  nlohmann::json crashWithDetails = report["report"]["crashReports"][0];
  if (crashWithDetails["details"].empty()) crashWithDetails = report["report"]["crashReports"][1];
  EXPECT_EQ(crashWithDetails["details"], nlohmann::json::parse(R"([
              "Quillbox: opened ~/Documents/notes.txt for <user>",
              "Quillbox: refresh with access_token=<redacted>",
              "Quillbox: header Authorization: <redacted> <redacted>",
              "Quillbox: copied https://drive.example/s/65a1b2c3d4e5f60718293a4b#<redacted>"])"));
  for (const std::string& secret :
       {home.string(), std::string("qbtester"), token, token.substr(0, 20),
        token.substr(token.size() - 20), linkSecret}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in\n" << printed;
  }
  server.withState([&](FakeDriveState& state) {
    ASSERT_EQ(state.diagnosticsReports.size(), 1u);
    EXPECT_FALSE(state.diagnosticsReports[0].signedIn);
    EXPECT_EQ(nlohmann::json::parse(state.diagnosticsReports[0].body), report);
    EXPECT_NE(run.text.find("uploaded as report " + state.diagnosticsReports[0].id),
              std::string::npos)
        << run.text;
  });
}

}  // namespace
}  // namespace varnel::testing
