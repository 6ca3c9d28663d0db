// Varnel/diagnostics/diagnostics_collector.h
//
// Gathers one diagnostics report (DiagnosticsPayload) about the installation it runs in: the
// recent system log of the product and of the system's file-system services, where the
// application lies, the code signatures of the application and of its two extensions, the
// security assessment, the installed file-system modules and their registrations, the registered
// copies of the application and of its file-system module, the disk images that hold the
// application, the device-management enrolment, the managed preferences, recent crashes, and the
// versions of the system and of the application. Every text that comes from outside the product
// passes through the collector's DiagnosticsRedactor before it enters the report.
//
//   DiagnosticsCollector collector(appBundle, DiagnosticsRedactor(home, {user}),
//                                  DiagnosticsCollector::systemServices(clock), clock);
//   DiagnosticsPayload report = collector.collect(DiagnosticsPayload::Source::settings, {});
//
// The system is asked through the services in `Services`; tests hand in their own. Nothing is
// written anywhere.

#ifndef VARNEL_DIAGNOSTICS_DIAGNOSTICS_COLLECTOR_H_
#define VARNEL_DIAGNOSTICS_DIAGNOSTICS_COLLECTOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Varnel/diagnostics/application_registry.h"
#include "Varnel/diagnostics/code_signing_service.h"
#include "Varnel/diagnostics/crash_reports.h"
#include "Varnel/diagnostics/diagnostics_payload.h"
#include "Varnel/diagnostics/diagnostics_redactor.h"
#include "Varnel/diagnostics/diagnostics_services.h"
#include "Varnel/diagnostics/disk_image_tool.h"
#include "Varnel/diagnostics/module_registry.h"
#include "Varnel/diagnostics/system_facts.h"
#include "Varnel/diagnostics/system_log.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/thread_pool.h"

namespace varnel {

// Thread-safe; built for one report at a time (concurrent collects share its eight workers).
class DiagnosticsCollector final {
 public:
  // How many minutes of the system log a report asks for.
  static constexpr int logWindowMinutes = 15;
  // The most UTF-8 bytes of log text a report keeps.
  static constexpr std::size_t maxLogBytes = 204800;
  // The most bytes of selected log lines that are read for it, before redaction: redaction
  // shortens what it replaces ("~" for the home folder, "<blob>" for a long run), so more is read
  // than a report keeps, that the report still holds as much as it can after redaction.
  static constexpr std::size_t logReadBytes = 4 * maxLogBytes;
  // The most user-perceived characters of a failed log query's output in `logsError`.
  static constexpr std::size_t logErrorExcerpt = 500;
  // Each of the eight parallel steps' time limit.
  static constexpr std::chrono::seconds stepTimeLimit{30};
  // How long a step that was stopped at its limit still has to hand back what it has: as long as
  // a stopped tool run may take (Command::killDelay, then Command::outputGrace).
  static constexpr std::chrono::seconds stoppedStepAllowance =
      Command::killDelay + Command::outputGrace;
  // Crash reports: those of the last 7 days, at most 10.
  static constexpr int crashReportDays = 7;
  static constexpr std::size_t crashReportLimit = 10;
  // What a report keeps of each crash, as it keeps only the tail of the log: the first lines of
  // the application-specific information, and the first bytes of each text (the redacted file,
  // process, time stamp, versions, exception, termination, and each line of details and frames).
  static constexpr std::size_t maxCrashDetailLines = 16;
  static constexpr std::size_t maxCrashTextBytes = 1024;
  // The most bytes of the application's version and of its build that a report keeps.
  static constexpr std::size_t maxVersionBytes = 256;
  // A text that is cut to its first N bytes is redacted only in its first
  // redactionWindowFactor × N bytes (redactionWindow): redaction shortens what it replaces, so
  // more is redacted than is kept.
  static constexpr std::size_t redactionWindowFactor = 4;
  // The report's layout version.
  static constexpr std::int64_t schemaVersion = 1;
  // The extensions inside the application bundle, relative to it.
  static constexpr std::string_view fileSystemExtensionPath = "Contents/Extensions/Brakken.appex";
  static constexpr std::string_view finderExtensionPath = "Contents/PlugIns/Saffel.appex";

  // What the collector asks of the system. Every member must be set.
  struct Services {
    std::shared_ptr<const SystemLog> log;
    std::shared_ptr<const DiskImageTool> diskImages;
    std::shared_ptr<const ApplicationRegistry> applications;
    std::shared_ptr<const ModuleRegistry> modules;
    std::shared_ptr<const FileSystemModuleCatalog> fileSystemModules;
    std::shared_ptr<const ExtensionRegistry> extensions;
    std::shared_ptr<const SecurityAssessment> assessment;
    std::shared_ptr<const DeviceManagement> deviceManagement;
    std::shared_ptr<const CodeSigningService> codeSigning;
    std::shared_ptr<const CrashReports> crashReports;
    std::shared_ptr<const SystemFacts> facts;
  };

  // This machine's services: the journal, loop devices, desktop entries, mount programs, crash
  // report folders and systemd-coredump, the system's facts; unavailable code signing, security
  // assessment, extension registry, device management and module listing. They share one Command
  // on `clock`, which must outlive them.
  static Services systemServices(const Clock& clock);

  // `appBundle`: the application bundle being diagnosed. `redactor`: what to take out of every
  // text. `clock` (which must outlive this) gives the report's time and every time limit. Starts
  // eight worker threads.
  DiagnosticsCollector(std::filesystem::path appBundle, DiagnosticsRedactor redactor,
                       Services services, const Clock& clock);

  // Stops what is left of steps that outlived their report and joins the workers; a step that
  // ignores its stop token holds this up until it ends.
  ~DiagnosticsCollector();

  DiagnosticsCollector(const DiagnosticsCollector&) = delete;
  DiagnosticsCollector& operator=(const DiagnosticsCollector&) = delete;

  const std::filesystem::path& appBundle() const { return appBundle_; }
  const DiagnosticsRedactor& redactor() const { return redactor_; }

  // Gathers the report; never fails (but std::bad_alloc).
  //
  // The log query runs first, alone (its own limit is the log's). Then eight steps run at once:
  // (1) the attached disk images, (2) the registered copies of the application, (3) those of the
  // file-system module, (4) the installed file-system modules, (5) the extension registry's
  // listing of file-system modules, (6) its answer for the product's module, (7) the security
  // assessment of `appBundle`, (8) the device-management enrolment. The collector awaits each
  // exactly once, in the order 1, 4, 7, 5, 6, 2, 3, 8, doing its own work in between (location
  // and signatures after 1; the log, the time, the quarantine mark after 4; managed preferences
  // and crashes after 8). Each step has `stepTimeLimit` from the moment the steps start: one
  // still running then is asked to stop (a tool run gets SIGTERM, then SIGKILL) and given
  // `stoppedStepAllowance` to hand back what it has; one that still has not ended is left behind,
  // and its part of the report is empty with, for a text, "<step> did not end within 30 seconds".
  //
  // The log: the newest `logReadBytes` of the window's selected lines, redacted, then cut to its
  // last `maxLogBytes`; `logsTruncated` says whether either cut left something out.
  //
  // Redaction: `redactor`, with rule 1 also for every mount point of the product's volumes in
  // this process's mount table (SystemFacts::productVolumes), wherever they are mounted. Every
  // text from outside goes through `redact` (the log before it is cut to
  // `maxLogBytes`; a failed query's output before it is cut to `logErrorExcerpt`): the log, its
  // error, every tool's text, the paths and errors of the signatures, the paths of modules, copies
  // and images and the images' mount points, the module listing's error, managed preference names,
  // every text of each crash summary (then cut to `maxCrashTextBytes`, after its details were cut
  // to `maxCrashDetailLines`), the application's version and build (then cut to
  // `maxVersionBytes`), and the application's path. A text that is cut afterwards is redacted
  // only in its redaction window (redactionWindow, `redactionWindowFactor` times what is kept).
  // Left as they are: the modules' bundle identifiers, `setup`, the location's kind, the system's
  // facts.
  //
  // The application's version and build are those of `appBundle`, the bundle diagnosed: the texts
  // under "CFBundleShortVersionString" and "CFBundleVersion" in its information file (AppBundle),
  // each "" when the bundle cannot be opened or the value is not text.
  DiagnosticsPayload collect(DiagnosticsPayload::Source source,
                             std::map<std::string, std::string> setup) const;

 private:
  template <typename T>
  struct Step;

  template <typename T, typename Work>
  Step<T> start(Instant deadline, Work work) const;
  template <typename T>
  T await(Step<T>& step, T leftBehind) const;

  DiagnosticsDetails::Signature signature(const std::filesystem::path& bundle,
                                          const DiagnosticsRedactor& redactor) const;

  // Constant after construction.
  const std::filesystem::path appBundle_;
  const DiagnosticsRedactor redactor_;
  const Services services_;
  const Clock& clock_;
  // Runs the steps; last, so that it is joined before the services go.
  mutable ThreadPool pool_;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_DIAGNOSTICS_COLLECTOR_H_
