// Varnel/diagnostics/diagnostics_details.h
//
// The installation report inside a diagnostics report (the value of its key "report"): when it was
// gathered, where the application lies, the code signatures of the application and of its two
// extensions, what the system's tools said about the file-system module and its registrations, the
// registered copies, the disk images that hold the application, device management, recent crashes,
// the caller's own facts and how the system log was read.
//
// Every value here is plain data with one JSON form, written and read with the API's JSON set-up
// (APICoding): keys are the field names, in the order of the fields; an optional field is written
// only when it holds a value (never as null) and reads a missing key or null as absent; every other
// key is required when reading; unknown keys are ignored. Texts are expected to have passed through
// the DiagnosticsRedactor where the collector says so; nothing here redacts.

#ifndef VARNEL_DIAGNOSTICS_DIAGNOSTICS_DETAILS_H_
#define VARNEL_DIAGNOSTICS_DIAGNOSTICS_DETAILS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Varnel/diagnostics/crash_reports.h"
#include "Varnel/diagnostics/installation.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

struct DiagnosticsDetails {
  // Where the application bundle lies.
  struct Location {
    std::string kind;          // "applications", "translocated", "elsewhere" or "diskImage"
    bool quarantined = false;  // the bundle carries the quarantine attribute

    static constexpr auto codingFields() {
      return std::tuple{requiredField("kind", &Location::kind),
                        requiredField("quarantined", &Location::quarantined)};
    }
    friend bool operator==(const Location&, const Location&) = default;
  };

  // What the system's code-signing service says about one bundle. Without a value in
  // `identifier`, `teamID`, `fskitEntitlement` and `error` it is written with exactly the five
  // keys "path", "valid", "developerID", "notarized" and "hardenedRuntime".
  struct Signature {
    std::string path;                       // the checked bundle's path, redacted
    std::optional<std::string> identifier;  // the signing identifier
    std::optional<std::string> teamID;      // the team of the signature
    bool valid = false;                     // the static check of the signature passed
    bool developerID = false;               // the code meets the Developer ID requirement
    bool notarized = false;                 // the code meets the notarization requirement
    bool hardenedRuntime = false;           // the hardened-runtime flag is set
    std::optional<bool> fskitEntitlement;   // app extensions only: the file-system entitlement
    std::optional<std::string> error;       // why the check failed, redacted

    static constexpr auto codingFields() {
      return std::tuple{requiredField("path", &Signature::path),
                        optionalField("identifier", &Signature::identifier),
                        optionalField("teamID", &Signature::teamID),
                        requiredField("valid", &Signature::valid),
                        requiredField("developerID", &Signature::developerID),
                        requiredField("notarized", &Signature::notarized),
                        requiredField("hardenedRuntime", &Signature::hardenedRuntime),
                        optionalField("fskitEntitlement", &Signature::fskitEntitlement),
                        optionalField("error", &Signature::error)};
    }
    friend bool operator==(const Signature&, const Signature&) = default;
  };

  // One installed file-system module.
  struct Module {
    std::string bundleID;
    std::string path;  // redacted
    bool enabled = false;

    static constexpr auto codingFields() {
      return std::tuple{requiredField("bundleID", &Module::bundleID),
                        requiredField("path", &Module::path),
                        requiredField("enabled", &Module::enabled)};
    }
    friend bool operator==(const Module&, const Module&) = default;
  };

  // The registered copies of the application and of its file-system module.
  struct Copies {
    std::vector<Installation::Copy> app;
    std::vector<Installation::Copy> fsModule;

    static constexpr auto codingFields() {
      return std::tuple{requiredField("app", &Copies::app),
                        requiredField("fsModule", &Copies::fsModule)};
    }
    friend bool operator==(const Copies&, const Copies&) = default;
  };

  Date collectedAt;                   // when the collector built the report
  Location location;                  // where the application bundle lies
  std::vector<Signature> signatures;  // application, file-system extension, Finder extension
  std::string gatekeeper;             // the system's security assessment of the bundle
  std::optional<std::vector<Module>> fsModules;  // absent when the system could not list them
  std::optional<std::string> fsModulesError;     // why the system could not list them
  std::string pluginkitFSModules;  // the extension registry's listing of file-system modules
  std::string pluginkitQuillbox;   // its answer for the product's own file-system module
  Copies registeredCopies;
  std::vector<Installation::DiskImage> installerImages;  // attached images holding the app
  std::string mdmEnrollment;                             // the device-management enrolment query
  std::vector<std::string> managedPreferences;           // managed preference files, sorted
  std::vector<CrashReports::Summary> crashReports;       // recent crashes of the product
  std::map<std::string, std::string> setup;              // the caller's own facts, unchanged
  std::int64_t logsWindowMinutes = 0;                    // minutes of system log asked for
  bool logsTruncated = false;                            // the log extract was cut to its limit
  std::optional<std::string> logsError;  // only when the log tool failed: status and output

  static constexpr auto codingFields() {
    return std::tuple{requiredField("collectedAt", &DiagnosticsDetails::collectedAt),
                      requiredField("location", &DiagnosticsDetails::location),
                      requiredField("signatures", &DiagnosticsDetails::signatures),
                      requiredField("gatekeeper", &DiagnosticsDetails::gatekeeper),
                      optionalField("fsModules", &DiagnosticsDetails::fsModules),
                      optionalField("fsModulesError", &DiagnosticsDetails::fsModulesError),
                      requiredField("pluginkitFSModules", &DiagnosticsDetails::pluginkitFSModules),
                      requiredField("pluginkitQuillbox", &DiagnosticsDetails::pluginkitQuillbox),
                      requiredField("registeredCopies", &DiagnosticsDetails::registeredCopies),
                      requiredField("installerImages", &DiagnosticsDetails::installerImages),
                      requiredField("mdmEnrollment", &DiagnosticsDetails::mdmEnrollment),
                      requiredField("managedPreferences", &DiagnosticsDetails::managedPreferences),
                      requiredField("crashReports", &DiagnosticsDetails::crashReports),
                      requiredField("setup", &DiagnosticsDetails::setup),
                      requiredField("logsWindowMinutes", &DiagnosticsDetails::logsWindowMinutes),
                      requiredField("logsTruncated", &DiagnosticsDetails::logsTruncated),
                      optionalField("logsError", &DiagnosticsDetails::logsError)};
  }
  friend bool operator==(const DiagnosticsDetails&, const DiagnosticsDetails&) = default;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_DIAGNOSTICS_DETAILS_H_
