#include "Varnel/diagnostics/diagnostics_collector.h"

#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/app_bundle.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/shared_task.h"

namespace varnel {
namespace {

using Installation::Copy;
using Installation::DiskImage;
using Listing = FileSystemModuleCatalog::Listing;

// The one Command of this machine's services and the services that run tools through it, kept
// together so that the Command lives as long as any of them.
struct SystemServices {
  explicit SystemServices(const Clock& clock)
      : command(clock),
        journal(CoredumpJournal::forThisSystem(command)),
        log(JournalLog::forThisSystem(command, clock)),
        diskImages(DiskImageTool::forThisSystem(command)),
        applications(command, ApplicationRegistry::productFolders()),
        modules(ModuleRegistry::forThisSystem()),
        crashReports(clock, journal, CrashReports::productSources()),
        facts(SystemFacts::systemPlaces()) {}

  Command command;
  CoredumpJournal journal;
  JournalLog log;
  DiskImageTool diskImages;
  ApplicationRegistry applications;
  ModuleRegistry modules;
  CrashReports crashReports;
  SystemFacts facts;
  UnavailableDiagnosticsServices unavailable;
  UnavailableCodeSigning codeSigning;
};

// The wait for a step ended at its deadline.
struct StepTimedOut {};

std::string didNotEnd(std::string_view step) {
  return std::string(step) + " did not end within " +
         std::to_string(DiagnosticsCollector::stepTimeLimit.count()) + " seconds";
}

Command::Output leftBehind(std::string_view step) { return {-1, didNotEnd(step), {}}; }

// A text from outside as a report keeps it: redacted, then cut to its first `maxBytes` bytes.
// Only the head that can still be kept is redacted, so a huge text costs no more than a short one.
std::string keptText(std::string_view text, const DiagnosticsRedactor& redactor,
                     std::size_t maxBytes) {
  return keepHead(redactor.redact(redactionWindow(
                      text, DiagnosticsCollector::redactionWindowFactor * maxBytes)),
                  maxBytes);
}

// `summary` as a report keeps it: its first details lines, each text redacted and cut to its first
// bytes. Lines are dropped before redaction, which a whole line's absence cannot undo, and texts
// are cut after it, so that no secret is cut into a piece that no rule recognises.
CrashReports::Summary reportedCrash(CrashReports::Summary summary,
                                    const DiagnosticsRedactor& redactor) {
  if (summary.details.size() > DiagnosticsCollector::maxCrashDetailLines) {
    summary.details.resize(DiagnosticsCollector::maxCrashDetailLines);
  }
  auto keep = [&redactor](std::string& text) {
    text = keptText(text, redactor, DiagnosticsCollector::maxCrashTextBytes);
  };
  for (std::string* text : {&summary.file, &summary.process, &summary.timestamp, &summary.osVersion,
                            &summary.appVersion}) {
    keep(*text);
  }
  if (summary.exception) keep(*summary.exception);
  if (summary.termination) keep(*summary.termination);
  for (std::string& line : summary.details) keep(line);
  for (std::string& line : summary.frames) keep(line);
  return summary;
}

// The version and build that the diagnosed bundle's information file gives, each "" when the
// bundle cannot be opened or its value is not text, else redacted and cut like a crash's texts
// (the file comes with the bundle, from wherever the bundle came); the bundle's path redacted.
DiagnosticsPayload::App applicationFacts(const std::filesystem::path& bundle,
                                         const DiagnosticsRedactor& redactor) {
  std::optional<AppBundle> opened = AppBundle::open(bundle);
  auto text = [&](std::string_view key) {
    const nlohmann::json* value = opened ? opened->info().value(key) : nullptr;
    if (!value || !value->is_string()) return std::string();
    return keptText(value->get_ref<const std::string&>(), redactor,
                    DiagnosticsCollector::maxVersionBytes);
  };
  return {text("CFBundleShortVersionString"), text("CFBundleVersion"),
          redactor.redact(bundle.string())};
}

}  // namespace

// One of the eight parallel steps: its task, the stop that reaches its work, and when its time is
// up.
template <typename T>
struct DiagnosticsCollector::Step {
  SharedTask<T> task;
  std::shared_ptr<std::stop_source> stop;
  Instant deadline;
};

DiagnosticsCollector::Services DiagnosticsCollector::systemServices(const Clock& clock) {
  auto system = std::make_shared<SystemServices>(clock);
  auto unavailable =
      std::shared_ptr<const UnavailableDiagnosticsServices>(system, &system->unavailable);
  return Services{
      .log = std::shared_ptr<const SystemLog>(system, &system->log),
      .diskImages = std::shared_ptr<const DiskImageTool>(system, &system->diskImages),
      .applications = std::shared_ptr<const ApplicationRegistry>(system, &system->applications),
      .modules = std::shared_ptr<const ModuleRegistry>(system, &system->modules),
      .fileSystemModules = unavailable,
      .extensions = unavailable,
      .assessment = unavailable,
      .deviceManagement = unavailable,
      .codeSigning = std::shared_ptr<const CodeSigningService>(system, &system->codeSigning),
      .crashReports = std::shared_ptr<const CrashReports>(system, &system->crashReports),
      .facts = std::shared_ptr<const SystemFacts>(system, &system->facts),
  };
}

DiagnosticsCollector::DiagnosticsCollector(std::filesystem::path appBundle,
                                           DiagnosticsRedactor redactor, Services services,
                                           const Clock& clock)
    : appBundle_(std::move(appBundle)),
      redactor_(std::move(redactor)),
      services_(std::move(services)),
      clock_(clock),
      pool_(8) {}

DiagnosticsCollector::~DiagnosticsCollector() = default;

template <typename T, typename Work>
DiagnosticsCollector::Step<T> DiagnosticsCollector::start(Instant deadline, Work work) const {
  auto stop = std::make_shared<std::stop_source>();
  SharedTask<T> task =
      SharedTask<T>::start(pool_, [stop, work = std::move(work)](std::stop_token poolStop) mutable {
        std::stop_callback forward(poolStop, [&stop] { stop->request_stop(); });
        return work(stop->get_token());
      });
  return Step<T>{std::move(task), std::move(stop), deadline};
}

template <typename T>
T DiagnosticsCollector::await(Step<T>& step, T leftBehind) const {
  auto timedOut = [] { return StepTimedOut(); };
  try {
    return step.task.wait(clock_, step.deadline, {}, timedOut);
  } catch (const StepTimedOut&) {
  } catch (...) {
    return leftBehind;  // work that failed (out of memory) or that the pool dropped
  }
  step.stop->request_stop();
  try {
    return step.task.wait(clock_, deadlineAfter(clock_, stoppedStepAllowance), {}, timedOut);
  } catch (...) {
    return leftBehind;
  }
}

DiagnosticsDetails::Signature DiagnosticsCollector::signature(
    const std::filesystem::path& bundle, const DiagnosticsRedactor& redactor) const {
  DiagnosticsDetails::Signature signature = services_.codeSigning->signature(bundle);
  signature.path = redactor.redact(signature.path);
  if (signature.error) signature.error = redactor.redact(*signature.error);
  return signature;
}

DiagnosticsPayload DiagnosticsCollector::collect(DiagnosticsPayload::Source source,
                                                 std::map<std::string, std::string> setup) const {
  const Services& system = services_;
  // The product's volume may be mounted elsewhere than at its configured place, and more than
  // once: file names below each of its mount points stay on the machine.
  const DiagnosticsRedactor redactor = redactor_.withVolumes(system.facts->productVolumes());
  SystemLog::Extract log =
      system.log->recent(std::chrono::minutes(logWindowMinutes), logReadBytes, {});

  const Instant deadline = deadlineAfter(clock_, stepTimeLimit);
  auto images = start<std::vector<DiskImage>>(
      deadline,
      [tool = system.diskImages](std::stop_token) { return Installation::installerImages(*tool); });
  auto appCopies =
      start<std::vector<Copy>>(deadline, [registry = system.applications](std::stop_token) {
        return Installation::registeredAppCopies(*registry, DriveIdentifiers::appBundleID);
      });
  auto moduleCopies =
      start<std::vector<Copy>>(deadline, [registry = system.modules](std::stop_token) {
        return Installation::registeredModuleCopies(*registry, DriveIdentifiers::fsModuleBundleID);
      });
  auto installedModules =
      start<Listing>(deadline, [catalog = system.fileSystemModules](std::stop_token stop) {
        return catalog->installed(stop);
      });
  auto registeredModules =
      start<Command::Output>(deadline, [registry = system.extensions](std::stop_token stop) {
        return registry->fileSystemModules(stop);
      });
  auto productModule =
      start<Command::Output>(deadline, [registry = system.extensions](std::stop_token stop) {
        return registry->module(DriveIdentifiers::fsModuleBundleID, stop);
      });
  auto assessment = start<Command::Output>(
      deadline, [assessment = system.assessment, bundle = appBundle_](std::stop_token stop) {
        return assessment->assess(bundle, stop);
      });
  auto enrollment = start<Command::Output>(
      deadline, [management = system.deviceManagement](std::stop_token stop) {
        return management->enrollment(stop);
      });

  DiagnosticsPayload payload;
  payload.schemaVersion = schemaVersion;
  payload.source = source;
  DiagnosticsDetails& report = payload.report;

  std::vector<DiskImage> attached = await(images, {});
  std::vector<std::string> mountPoints;
  for (const DiskImage& image : attached) {
    mountPoints.insert(mountPoints.end(), image.mountPoints.begin(), image.mountPoints.end());
  }
  Installation::Location location =
      Installation::location(appBundle_.string(), mountPoints, system.facts->homeDirectory());
  report.signatures = {signature(appBundle_, redactor),
                       signature(appBundle_ / fileSystemExtensionPath, redactor),
                       signature(appBundle_ / finderExtensionPath, redactor)};

  Listing listing =
      await(installedModules, Listing{std::nullopt, didNotEnd("the list of file-system modules")});
  if (log.status == 0) {
    LogTail tail = keepLogTail(redactor.redact(log.text), maxLogBytes);
    payload.logs = std::move(tail.text);
    report.logsTruncated = tail.truncated || log.truncated;
  }
  report.collectedAt = clock_.now();
  report.location = {std::string(location.kind()), system.facts->quarantined(appBundle_)};

  report.gatekeeper =
      redactor.redact(await(assessment, leftBehind("the security assessment")).text);
  if (listing.modules) {
    report.fsModules.emplace();
    for (const FileSystemModuleCatalog::Module& module : *listing.modules) {
      report.fsModules->push_back({module.bundleID, redactor.redact(module.path), module.enabled});
    }
  }
  if (listing.error) report.fsModulesError = redactor.redact(*listing.error);

  report.pluginkitFSModules = redactor.redact(
      await(registeredModules, leftBehind("the extension registry's listing")).text);
  report.pluginkitQuillbox =
      redactor.redact(await(productModule, leftBehind("the extension registry's answer")).text);

  for (Copy copy : await(appCopies, {})) {
    report.registeredCopies.app.push_back({redactor.redact(copy.path), copy.exists});
  }
  for (Copy copy : await(moduleCopies, {})) {
    report.registeredCopies.fsModule.push_back({redactor.redact(copy.path), copy.exists});
  }
  for (DiskImage image : Installation::imagesContaining(attached, DriveIdentifiers::appBundleID)) {
    for (std::string& mountPoint : image.mountPoints) mountPoint = redactor.redact(mountPoint);
    report.installerImages.push_back({redactor.redact(image.imagePath), image.mountPoints});
  }

  report.mdmEnrollment =
      redactor.redact(await(enrollment, leftBehind("the device-management query")).text);
  for (const std::string& name : system.facts->managedPreferences()) {
    report.managedPreferences.push_back(redactor.redact(name));
  }
  for (const CrashReports::Summary& summary :
       system.crashReports->recent(crashReportDays, crashReportLimit)) {
    report.crashReports.push_back(reportedCrash(summary, redactor));
  }
  report.setup = std::move(setup);
  report.logsWindowMinutes = logWindowMinutes;
  if (log.status != 0) {
    // Redacted before it is cut: a cut secret, address or path would be a piece no rule knows.
    report.logsError = "exit " + std::to_string(log.status) + ": " +
                       redactor.redactedPrefix(log.text, logErrorExcerpt);
  }

  payload.system = {system.facts->osVersion(), system.facts->osBuild(),
                    system.facts->hardwareModel()};
  payload.app = applicationFacts(appBundle_, redactor);
  return payload;
}

}  // namespace varnel
