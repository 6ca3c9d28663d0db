// Varnel/diagnostics/diagnostics_payload.h
//
// A diagnostics report: one installation of the product at one moment. Facts of the machine and of
// the application bundle, the installation report (DiagnosticsDetails), and a redacted extract of
// the system log. The collector builds it after every text in it has passed through the
// DiagnosticsRedactor; the application shows or saves its readable text (`jsonString`) and sends it
// with APIClient::uploadDiagnostics.
//
// Plain values with one JSON form, by the rules of diagnostics_details.h; all six keys of the
// payload are required. Safe to copy, write and read on any thread.

#ifndef VARNEL_DIAGNOSTICS_DIAGNOSTICS_PAYLOAD_H_
#define VARNEL_DIAGNOSTICS_DIAGNOSTICS_PAYLOAD_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "Varnel/diagnostics/diagnostics_details.h"
#include "Varnel/models/closed_enumeration.h"
#include "Varnel/models/coding_field.h"

namespace varnel {

struct DiagnosticsPayload {
  // Where the user asked for the report. A bare JSON string; any other string, another case
  // ("Settings") included, fails to read.
  enum class Source { onboarding, settings };

  // Facts of the machine.
  struct System {
    std::string osVersion;      // the operating system's version
    std::string osBuild;        // its build; "" when it cannot be read
    std::string hardwareModel;  // the hardware model; "" when it cannot be read

    static constexpr auto codingFields() {
      return std::tuple{requiredField("osVersion", &System::osVersion),
                        requiredField("osBuild", &System::osBuild),
                        requiredField("hardwareModel", &System::hardwareModel)};
    }
    friend bool operator==(const System&, const System&) = default;
  };

  // Facts of the diagnosed application bundle.
  struct App {
    std::string version;  // the short version; "" when missing
    std::string build;    // the bundle version; "" when missing
    std::string path;     // the bundle's path, redacted

    static constexpr auto codingFields() {
      return std::tuple{requiredField("version", &App::version),
                        requiredField("build", &App::build), requiredField("path", &App::path)};
    }
    friend bool operator==(const App&, const App&) = default;
  };

  std::int64_t schemaVersion = 1;  // layout version of the report; the collector writes 1
  Source source = Source::settings;
  System system;
  App app;
  DiagnosticsDetails report;
  std::string logs;  // the redacted tail of the system log; "" when the log tool failed

  static constexpr auto codingFields() {
    return std::tuple{requiredField("schemaVersion", &DiagnosticsPayload::schemaVersion),
                      requiredField("source", &DiagnosticsPayload::source),
                      requiredField("system", &DiagnosticsPayload::system),
                      requiredField("app", &DiagnosticsPayload::app),
                      requiredField("report", &DiagnosticsPayload::report),
                      requiredField("logs", &DiagnosticsPayload::logs)};
  }

  // The report as readable JSON text: indented, the keys of every object (those of `setup`
  // included) sorted by their UTF-8 bytes at every depth (so the top level reads "app", "logs",
  // "report", "schemaVersion", "source", "system"), "/" written plainly, and the same keys and
  // values as the upload body. Never fails: "{}" when the report cannot be written (a text that is
  // not UTF-8).
  std::string jsonString() const;

  friend bool operator==(const DiagnosticsPayload&, const DiagnosticsPayload&) = default;
};

template <>
struct ClosedEnumeration<DiagnosticsPayload::Source> {
  static constexpr std::string_view name = "Source";
  static constexpr std::array<std::string_view, 2> rawValues{"onboarding", "settings"};
  static constexpr std::optional<DiagnosticsPayload::Source> fallback{};
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_DIAGNOSTICS_PAYLOAD_H_
