#include "Varnel/diagnostics/diagnostics_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/decoding_error.h"

namespace varnel {
namespace {

Date at(std::string_view text) { return *APICoding::parseDate(text); }

// Every field holds a value, every list an element.
DiagnosticsPayload fullPayload() {
  DiagnosticsPayload payload;
  payload.schemaVersion = 1;
  payload.source = DiagnosticsPayload::Source::onboarding;
  payload.system = {"Debian GNU/Linux 12", "6.1.0-18-amd64", "ThinkPad X1"};
  payload.app = {"1.4", "1400", "/Applications/Quillbox.app"};
  DiagnosticsDetails& report = payload.report;
  report.collectedAt = at("2024-03-01T12:34:56.789Z");
  report.location = {"diskImage", true};
  report.signatures = {
      {"/Applications/Quillbox.app", "app.quillbox.mac", "4QXRW7LKM2", true, true, true, true,
       std::nullopt, std::nullopt},
      {"/Applications/Quillbox.app/Contents/Extensions/Brakken.appex", std::nullopt, std::nullopt,
       false, false, false, false, false, "code signing is not available on this platform"}};
  report.gatekeeper = "accepted";
  report.fsModules = std::vector<DiagnosticsDetails::Module>{
      {"app.quillbox.mac.fs", "~/Applications/Quillbox.app", true}};
  report.fsModulesError = "listing failed";
  report.pluginkitFSModules = "+    app.quillbox.mac.fs(1.4)";
  report.pluginkitQuillbox = "app.quillbox.mac.fs\t/sbin/mount.Brakken";
  report.registeredCopies = {{{"/Applications/Quillbox.app", true}, {"/opt/Quillbox.app", false}},
                             {{"/Volumes/Quillbox/x", std::nullopt}}};
  report.installerImages = {{"~/Downloads/Quillbox.dmg", {"/Volumes/Quillbox Installer"}}};
  report.mdmEnrollment = "Enrolled via DEP: No";
  report.managedPreferences = {"a.plist", "b/c.plist"};
  report.crashReports = {{"Quillbox-1.ips",
                          "Quillbox",
                          "2024-02-29 10:00:00",
                          "Debian 12",
                          "1.4",
                          "SIGSEGV",
                          std::nullopt,
                          {"detail"},
                          {"Quillbox main +12"}}};
  report.setup = {{"step", "keys"}, {"attempt", "2"}};
  report.logsWindowMinutes = 15;
  report.logsTruncated = true;
  report.logsError = "exit 1: <redacted>";
  payload.logs = "line 1\nline 2 \xC3\xA9";
  return payload;
}

// The members of a JSON object, in the order written.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

bool holdsNull(const nlohmann::ordered_json& value) {
  if (value.is_null()) return true;
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (holdsNull(element)) return true;
  }
  return false;
}

TEST(DiagnosticsPayload, RoundTripsThroughItsOneJsonForm) {
  DiagnosticsPayload full = fullPayload();
  EXPECT_EQ(APICoding::decode<DiagnosticsPayload>(APICoding::encode(full)), full);
  EXPECT_EQ(
      keysOf(APICoding::encodeJSON(full)),
      (std::vector<std::string>{"schemaVersion", "source", "system", "app", "report", "logs"}));

  DiagnosticsPayload sparse = full;
  sparse.report.fsModules.reset();
  sparse.report.fsModulesError.reset();
  sparse.report.logsError.reset();
  sparse.report.signatures[0].identifier.reset();
  sparse.report.signatures[0].teamID.reset();
  sparse.report.signatures[1].fskitEntitlement.reset();
  sparse.report.signatures[1].error.reset();
  sparse.report.crashReports[0].exception.reset();
  nlohmann::ordered_json written = APICoding::encodeJSON(sparse);
  EXPECT_FALSE(holdsNull(written));
  EXPECT_EQ(APICoding::decodeJSON<DiagnosticsPayload>(written), sparse);
  const nlohmann::ordered_json& report = written["report"];
  for (const char* absent : {"fsModules", "fsModulesError", "logsError"}) {
    EXPECT_FALSE(report.contains(absent)) << absent;
  }
  for (const nlohmann::ordered_json& signature : report["signatures"]) {
    EXPECT_EQ(keysOf(signature), (std::vector<std::string>{"path", "valid", "developerID",
                                                           "notarized", "hardenedRuntime"}));
  }
  EXPECT_EQ(keysOf(report["registeredCopies"]["fsModule"][0]), std::vector<std::string>{"path"});
  EXPECT_EQ(keysOf(report["crashReports"][0]),
            (std::vector<std::string>{"file", "process", "timestamp", "osVersion", "appVersion",
                                      "details", "frames"}));
}

TEST(DiagnosticsPayload, ReadsDatesWithAndWithoutFractionsAndOnlyKnownSources) {
  nlohmann::json written = APICoding::encodeJSON(fullPayload());
  written["report"]["collectedAt"] = "2024-03-01T12:34:56Z";
  EXPECT_EQ(APICoding::decodeJSON<DiagnosticsPayload>(written).report.collectedAt,
            at("2024-03-01T12:34:56.000Z"));
  written["source"] = "settings";
  EXPECT_EQ(APICoding::decodeJSON<DiagnosticsPayload>(written).source,
            DiagnosticsPayload::Source::settings);
  written["report"]["fsModules"] = nullptr;  // null reads as absent
  written["report"]["unknown"] = 1;          // unknown keys are ignored
  EXPECT_FALSE(APICoding::decodeJSON<DiagnosticsPayload>(written).report.fsModules);
}

TEST(DiagnosticsPayload, RefusesReportsThatLackARequiredKeyOrHoldAWrongValue) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    DecodingError::Kind kind;
    std::string path;
  } cases[] = {
      {"source in other case", [](auto& j) { j["source"] = "Settings"; },
       DecodingError::Kind::dataCorrupted, "source"},
      {"no date", [](auto& j) { j["report"]["collectedAt"] = "yesterday"; },
       DecodingError::Kind::dataCorrupted, "report.collectedAt"},
      {"no logs", [](auto& j) { j.erase("logs"); }, DecodingError::Kind::keyNotFound, "logs"},
      {"no schema version", [](auto& j) { j.erase("schemaVersion"); },
       DecodingError::Kind::keyNotFound, "schemaVersion"},
      {"null system", [](auto& j) { j["system"] = nullptr; }, DecodingError::Kind::valueNotFound,
       "system"},
      {"no build", [](auto& j) { j["app"].erase("build"); }, DecodingError::Kind::keyNotFound,
       "app.build"},
      {"no location kind", [](auto& j) { j["report"]["location"].erase("kind"); },
       DecodingError::Kind::keyNotFound, "report.location.kind"},
      {"no validity", [](auto& j) { j["report"]["signatures"][1].erase("valid"); },
       DecodingError::Kind::keyNotFound, "report.signatures[1].valid"},
      {"no setup", [](auto& j) { j["report"].erase("setup"); }, DecodingError::Kind::keyNotFound,
       "report.setup"},
      {"setup value not text", [](auto& j) { j["report"]["setup"]["step"] = 3; },
       DecodingError::Kind::typeMismatch, "report.setup.step"},
      {"no copy path", [](auto& j) { j["report"]["registeredCopies"]["app"][0].erase("path"); },
       DecodingError::Kind::keyNotFound, "report.registeredCopies.app[0].path"},
      {"truncation flag as number", [](auto& j) { j["report"]["logsTruncated"] = 1; },
       DecodingError::Kind::typeMismatch, "report.logsTruncated"},
  };
  for (const Case& c : cases) {
    nlohmann::json written = APICoding::encodeJSON(fullPayload());
    c.change(written);
    try {
      (void)APICoding::decodeJSON<DiagnosticsPayload>(written);
      ADD_FAILURE() << c.what << ": read";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
      EXPECT_EQ(error.pathText(), c.path) << c.what;
    }
  }
}

TEST(DiagnosticsPayload, ReadableTextSortsKeysAtEveryDepthAndKeepsSlashes) {
  DiagnosticsPayload payload;
  payload.source = DiagnosticsPayload::Source::settings;
  payload.system = {"Debian GNU/Linux 12", "6.1.0-18-amd64", "ThinkPad X1"};
  payload.app = {"1.4", "1400", "/Applications/Quillbox.app"};
  payload.report.collectedAt = at("2024-03-01T12:34:56.789Z");
  payload.report.location = {"applications", false};
  payload.report.signatures = {{"/Applications/Quillbox.app", std::nullopt, std::nullopt, false,
                                false, false, false, std::nullopt,
                                "code signing is not available on this platform"}};
  payload.report.fsModulesError = "not available";
  payload.report.registeredCopies = {{{"/Applications/Quillbox.app", true}},
                                     {{"/Volumes/Quillbox/x", std::nullopt}}};
  payload.report.setup = {{"zeta", "1"}, {"alpha", "2"}};
  payload.report.logsWindowMinutes = 15;
  payload.logs = "first\nsecond";
  EXPECT_EQ(payload.jsonString(), R"({
  "app": {
    "build": "1400",
    "path": "/Applications/Quillbox.app",
    "version": "1.4"
  },
  "logs": "first\nsecond",
  "report": {
    "collectedAt": "2024-03-01T12:34:56.789Z",
    "crashReports": [],
    "fsModulesError": "not available",
    "gatekeeper": "",
    "installerImages": [],
    "location": {
      "kind": "applications",
      "quarantined": false
    },
    "logsTruncated": false,
    "logsWindowMinutes": 15,
    "managedPreferences": [],
    "mdmEnrollment": "",
    "pluginkitFSModules": "",
    "pluginkitQuillbox": "",
    "registeredCopies": {
      "app": [
        {
          "exists": true,
          "path": "/Applications/Quillbox.app"
        }
      ],
      "fsModule": [
        {
          "path": "/Volumes/Quillbox/x"
        }
      ]
    },
    "setup": {
      "alpha": "2",
      "zeta": "1"
    },
    "signatures": [
      {
        "developerID": false,
        "error": "code signing is not available on this platform",
        "hardenedRuntime": false,
        "notarized": false,
        "path": "/Applications/Quillbox.app",
        "valid": false
      }
    ]
  },
  "schemaVersion": 1,
  "source": "settings",
  "system": {
    "hardwareModel": "ThinkPad X1",
    "osBuild": "6.1.0-18-amd64",
    "osVersion": "Debian GNU/Linux 12"
  }
})");
  // The readable text and the upload body carry the same keys and values.
  EXPECT_EQ(nlohmann::json::parse(payload.jsonString()),
            nlohmann::json::parse(APICoding::encode(payload)));
}

TEST(DiagnosticsPayload, ReadableTextOfAReportThatCannotBeWrittenIsEmptyObject) {
  DiagnosticsPayload payload = fullPayload();
  payload.logs = "cut \xE2\x82";  // not UTF-8
  EXPECT_EQ(payload.jsonString(), "{}");
  EXPECT_THROW(APICoding::encode(payload), std::invalid_argument);
}

}  // namespace
}  // namespace varnel
