// The collector over services of the test: real tool runs (shell scripts through Command) where
// the services stand for tools, real folders for the registries, crash reports and system facts,
// a real mount for an attached image, and the manual clock for every time limit.

#include "Varnel/diagnostics/diagnostics_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Listing = FileSystemModuleCatalog::Listing;
using Source = DiagnosticsPayload::Source;

// Makes the missing parent folders, so tests can name deep paths directly, and replaces a file
// that already exists.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string lowered(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The services that stand for tools Linux lacks, each answer a run of a script of the test with
// the step's stop token. The scripts' own time limit is long: the collector's limit is what ends
// them. Each stop request that reaches a run is recorded with the run's step number.
class ScriptedServices final : public SecurityAssessment,
                               public ExtensionRegistry,
                               public DeviceManagement,
                               public FileSystemModuleCatalog {
 public:
  // Scripts by step: 4 (installed modules: lines "<id>\t<path>\t<0|1>"), 5, 6, 7 (gets the bundle
  // as $1) and 8. A step without a script answers at once with status 0 and no text.
  ScriptedServices(const Command& command, std::map<int, std::string> scripts,
                   std::shared_ptr<testing::Recorder> stops)
      : command_(command), scripts_(std::move(scripts)), stops_(std::move(stops)) {}

  Command::Output assess(const fs::path& bundle, std::stop_token stop) const override {
    return run(7, {bundle.string()}, stop);
  }
  Command::Output fileSystemModules(std::stop_token stop) const override {
    return run(5, {}, stop);
  }
  Command::Output module(std::string_view bundleIdentifier, std::stop_token stop) const override {
    return run(6, {std::string(bundleIdentifier)}, stop);
  }
  Command::Output enrollment(std::stop_token stop) const override { return run(8, {}, stop); }
  Listing installed(std::stop_token stop) const override {
    Command::Output output = run(4, {}, stop);
    // A failed run gives no list at all, with its output as the error. That differs from a run
    // that succeeds without printing anything, which gives an empty list.
    if (output.status != 0) return {std::nullopt, output.text};
    std::vector<Module> modules;
    std::string text = toString(output.data);
    // Cuts the output into lines. Where the last one has no line feed, find returns npos and the
    // minimum makes the end of the text its end; start then lies past the end and the loop stops.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = std::min(text.find('\n', start), text.size());
      std::string line = text.substr(start, end - start);
      start = end + 1;
      // Each line must hold both tabs, as nothing here checks for them. In
      // "app.quillbox.mac.fs\t<path>\t1" the first is at 19, the path runs up to the second, and a
      // final "1" becomes true.
      std::size_t first = line.find('\t');
      std::size_t second = line.find('\t', first + 1);
      modules.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                         line.substr(second + 1) == "1"});
    }
    return {modules, std::nullopt};
  }

 private:
  Command::Output run(int step, std::vector<std::string> arguments, std::stop_token stop) const {
    auto script = scripts_.find(step);
    // Returns before the stop callback exists, so a step without a script leaves no entry in the
    // recorder even when its token is stopped.
    if (script == scripts_.end()) return {0, "", {}};
    // Lives as long as the run below, so a stop that comes after the tool has ended is not
    // recorded. If the stop was requested earlier, the constructor calls the callback at once.
    std::stop_callback recordStop(stop, [this, step] { stops_->add(step); });
    // With sh -c the first word after the script becomes $0. The "sh" fills that place, so the
    // step's own argument arrives as $1.
    arguments.insert(arguments.begin(), {"-c", script->second, "sh"});
    return command_.run("/bin/sh", arguments, 1h, stop);
  }

  const Command& command_;
  const std::map<int, std::string> scripts_;
  std::shared_ptr<testing::Recorder> stops_;
};

// The log of a test: a fixed answer, and a record of when it was asked.
class FixedLog final : public SystemLog {
 public:
  FixedLog(SystemLog::Extract answer, std::shared_ptr<testing::Recorder> events)
      : answer_(std::move(answer)), events_(std::move(events)) {}
  SystemLog::Extract recent(std::chrono::minutes window, std::size_t maxBytes,
                            std::stop_token) const override {
    // Checked on each call, so every test that uses this log also fixes the window and the read
    // limit that the collector passes.
    EXPECT_EQ(window, 15min);
    EXPECT_EQ(maxBytes, DiagnosticsCollector::logReadBytes);
    events_->add(kLogQuery);
    return answer_;
  }
  // Log queries, signature checks and stop requests can share one recorder. Their numbers must
  // therefore differ: 0 here, 4 to 8 for the scripted steps and 10 for a signature.
  static constexpr int kLogQuery = 0;

 private:
  const SystemLog::Extract answer_;
  std::shared_ptr<testing::Recorder> events_;
};

// The code-signing adapter of Linux, with a record of each check.
class RecordedSigning final : public CodeSigningService {
 public:
  explicit RecordedSigning(std::shared_ptr<testing::Recorder> events)
      : events_(std::move(events)) {}
  DiagnosticsDetails::Signature signature(const fs::path& bundle) const override {
    // Recorded before the answer is given, so the place in the sequence tells when the check
    // began.
    events_->add(kSignature);
    return UnavailableCodeSigning().signature(bundle);
  }
  std::optional<std::string> message(std::int32_t) const override { return std::nullopt; }
  static constexpr int kSignature = 10;

 private:
  std::shared_ptr<testing::Recorder> events_;
};

// A machine of the test: a home folder, empty registries and report folders, fake tools that
// find nothing, and every service that Linux lacks answering "not available". Tests replace what
// they need before `collector` builds the collector.
struct Machine {
  // The order of the members is the order in which they are built: the paths need temp, command
  // needs clock, journal needs command, and crashReports needs clock and journal.
  testing::TempDir temp;
  fs::path home = temp / "home" / "annika";
  testing::ScopedEnvironment environment;
  testing::ManualClock clock;
  Command command{clock};
  CoredumpJournal journal{command, (temp / "no-coredumpctl").string()};
  CrashReports crashReports{clock, journal, {{temp / "reports"}, {"Quillbox"}}};
  std::shared_ptr<testing::Recorder> events = std::make_shared<testing::Recorder>();
  fs::path app = home / "Applications" / "Quillbox.app";
  DiagnosticsCollector::Services services;

  Machine() {
    fs::create_directories(home);
    // Set before any service is built, so that code which looks up HOME finds the test's folder
    // instead of that of the person running the tests.
    environment.set("HOME", home.string());
    // Valid JSON with an empty list, so the disk-image step succeeds and finds no images. Tests
    // with an image write another script to the same path.
    testing::writeScript(temp / "losetup", R"(echo '{"loopdevices": []}')");
    writeFile(temp / "os-release", "NAME=Testix\nVERSION_ID=3\n");
    writeFile(temp / "product_name", "Example Board\n");
    // One object serves four of the slots below, as it implements all four interfaces.
    auto unavailable = std::make_shared<UnavailableDiagnosticsServices>();
    // The crashReports pointer uses the aliasing constructor with an empty owner, so it points at
    // this object's member without keeping it alive. The machine must therefore outlive the
    // collectors it builds, and a copied or moved machine would still point into the first one.
    services = {
        .log = std::make_shared<FixedLog>(SystemLog::Extract{0, "", false}, events),
        .diskImages = std::make_shared<DiskImageTool>(command, (temp / "losetup").string()),
        .applications = std::make_shared<ApplicationRegistry>(
            command, ApplicationRegistry::Folders{temp / "data", {}, "/nonexistent/tool"}),
        .modules = std::make_shared<ModuleRegistry>(std::vector<fs::path>{home / "sbin"}),
        .fileSystemModules = unavailable,
        .extensions = unavailable,
        .assessment = unavailable,
        .deviceManagement = unavailable,
        .codeSigning = std::make_shared<RecordedSigning>(events),
        .crashReports = std::shared_ptr<const CrashReports>(std::shared_ptr<void>(), &crashReports),
        .facts = std::make_shared<SystemFacts>(
            SystemFacts::Places{{temp / "os-release"}, temp / "product_name", std::nullopt}),
    };
  }

  void useScripts(std::map<int, std::string> scripts) {
    // The same object goes into all four slots and writes to the machine's recorder, so stops land
    // in one sequence with the log queries and signature checks.
    auto scripted = std::make_shared<ScriptedServices>(command, std::move(scripts), events);
    services.fileSystemModules = scripted;
    services.extensions = scripted;
    services.assessment = scripted;
    services.deviceManagement = scripted;
  }

  // Knows both the home folder, which becomes "~", and the user name, which is also replaced where
  // it stands outside a path.
  DiagnosticsRedactor redactor() const { return DiagnosticsRedactor(home.string(), {"annika"}); }

  std::unique_ptr<DiagnosticsCollector> collector() const {
    return std::make_unique<DiagnosticsCollector>(app, redactor(), services, clock);
  }
};

// A line that carries a home path, an address and a token, and what the redactor leaves of it.
std::string plantedLine(const fs::path& home) {
  // The address spells the name with a capital letter, so replacing just the lower-case user name
  // would leave it readable.
  return "at " + home.string() +
         "/Documents/plan.txt for Annika.Berg@example.org with Authorization: Bearer "
         "sk_live_4f9a8b7c6d5e";
}
// The home folder is shortened but the file name stays, because names are hidden just below the
// product's volumes. Both words after "Authorization:" are replaced, the scheme as well as the
// token.
const std::string kRedactedLine =
    "at ~/Documents/plan.txt for <email> with Authorization: <redacted> <redacted>";

// What no report may carry of the planted line.
void expectNothingPlanted(const std::string& text, const fs::path& home) {
  EXPECT_EQ(text.find(home.string()), std::string::npos) << text;
  // Compared in lower case, which finds the name in the path and in the capitalised address alike.
  EXPECT_EQ(lowered(text).find("annika"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk_live"), std::string::npos) << text;
  EXPECT_EQ(text.find("example.org"), std::string::npos) << text;
}

// A file system mounted at `mountPoint` (made when missing) for as long as this lives.
class ScopedMount final {
 public:
  ScopedMount(const std::string& source, const fs::path& mountPoint, const char* type,
              unsigned long flags, const std::string& options)
      : mountPoint_(mountPoint) {
    fs::create_directories(mountPoint);
    // A failed mount is remembered and not thrown, so that the test can assert on mounted() and
    // the destructor knows there is nothing to take down.
    mounted_ = mount(source.c_str(), mountPoint.c_str(), type, flags, options.c_str()) == 0;
  }
  ~ScopedMount() {
    // MNT_DETACH takes the mount out of the tree at once even when it is busy, so the temporary
    // folder below it can be removed.
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  // Copies are ruled out because two objects would unmount the same place. The functions below can
  // still return one by value: since C++17 the returned temporary is built directly in the
  // caller's variable.
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path mountPoint_;
  bool mounted_ = false;
};

// A tmpfs with the source of a loop device, so that the mount table shows it as that device's
// volume.
ScopedMount fakeLoopVolume(const std::string& device, const fs::path& mountPoint) {
  // tmpfs does not use its source, which is merely shown in the mount table, so the loop device
  // need not exist.
  return ScopedMount(device, mountPoint, "tmpfs", 0, "size=1m");
}

// A volume of the product's file-system type ("fuse.Brakken") with no server behind it: the
// kernel lists it in the mount table as any of the product's volumes, and every access to it
// fails at once, its connection being closed as soon as it is mounted.
ScopedMount unservedProductVolume(const fs::path& mountPoint) {
  // The descriptor has to be open while mount runs, since its number is passed in the options. It
  // closes when this function returns, which ends the connection. The rootmode is octal: 40000
  // marks the root as a directory.
  FileDescriptor device(open("/dev/fuse", O_RDWR | O_CLOEXEC));
  return ScopedMount("quillbox", mountPoint, "fuse.Brakken", MS_NOSUID | MS_NODEV,
                     "fd=" + std::to_string(device.get()) + ",rootmode=40000,user_id=0,group_id=0");
}

TEST(DiagnosticsCollector, RedactsPathsOnEveryMountedVolumeOfTheProduct) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
  Machine machine;
  // The volume mounted below the home folder and in a second place, neither the configured one.
  const fs::path inHome = machine.home / "Quillbox";
  const fs::path elsewhere = machine.temp / "media" / "Quillbox Drive";
  ScopedMount first = unservedProductVolume(inHome);
  ScopedMount second = unservedProductVolume(elsewhere);
  // Both are checked before collecting, as the volumes are what makes the redactor hide the file
  // names.
  ASSERT_TRUE(first.mounted() && second.mounted());
  // The first path has a space but no quotes, the second has spaces and stands in quotes. A rule
  // that ended a path at the first space would leave "return.pdf" in the report.
  const std::string line = "synced " + (inHome / "Taxes" / "2023 return.pdf").string() +
                           "\nmoved '" + (elsewhere / "Letters" / "to Bo.odt").string() + "'";
  machine.services.log =
      std::make_shared<FixedLog>(SystemLog::Extract{0, line, false}, machine.events);
  writeFile(machine.temp / "reports" / "Quillbox-1.ips",
            R"({"name":"Quillbox"})"
            "\n" +
                nlohmann::json{{"asi", {{"Quillbox", {line}}}}}.dump());

  DiagnosticsPayload report = machine.collector()->collect(Source::settings, {});
  // Everything below a mount point shrinks to one mark, folders included, while the mount point
  // stays readable. The path without quotes is hidden up to the end of its line, the quoted one up
  // to its closing quote.
  const std::string redacted =
      "synced ~/Quillbox/<redacted>\nmoved '" + elsewhere.string() + "/<redacted>'";
  EXPECT_EQ(report.logs, redacted);
  ASSERT_EQ(report.report.crashReports.size(), 1u);
  // The same text reaches the report through the crash details too, so both ways have to know the
  // volumes.
  EXPECT_EQ(report.report.crashReports[0].details,
            std::vector<std::string>{"Quillbox: " + redacted});
}

TEST(SystemFacts, TheProductsVolumesAreTheMountsOfItsFileSystemType) {
  // mountinfo writes a space in a path as \040. The last row mounts a tmpfs over /mnt/blk, and the
  // volume underneath is still expected in the result.
  std::vector<MountEntry> table = parseMountInfo(
      "36 25 0:32 / /home/ann/Quillbox rw,nosuid,nodev - fuse.Brakken quillbox rw,user_id=1000\n"
      "37 25 0:33 / /media/Quillbox\\040Drive rw - fuse.brakken quillbox rw\n"
      "38 25 0:34 / /mnt/other rw - fuse.sshfs host:/ rw\n"
      "39 25 0:35 / /mnt/plain rw - Brakken quillbox rw\n"
      "40 25 0:36 / /mnt/blk rw - fuseblk.Brakken /dev/sdb1 rw\n"
      "41 25 0:37 / /mnt/Brakken rw - tmpfs Brakken rw\n"
      "42 40 0:38 / /mnt/blk rw - tmpfs tmpfs rw\n");
  // The type decides, in any letter case, either plain or after the dot of "fuse." or "fuseblk.".
  // The tmpfs at /mnt/Brakken is left out even though its mount point and source carry the name.
  EXPECT_EQ(SystemFacts::productVolumesIn(table),
            (std::vector<std::string>{"/home/ann/Quillbox", "/media/Quillbox Drive", "/mnt/plain",
                                      "/mnt/blk"}));
}

TEST(DiagnosticsCollector, RedactsEveryTextThatComesFromOutside) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the image's volume needs root";
  Machine machine;
  const fs::path& home = machine.home;
  const std::string planted = plantedLine(home);

  // The log: journalctl of the test with one entry of the product and one of another program.
  testing::writeScript(machine.temp / "journalctl",
                       "cat '" + (machine.temp / "journal").string() + "'");
  // The timestamp lies 800 seconds before the manual clock's 2024-01-01T00:00:00Z, inside the
  // window of 15 minutes: 23:46:40 on the day before. The _UID is that of this process, as entries
  // of other users are not selected.
  nlohmann::json productEntry = {{"__REALTIME_TIMESTAMP", "1704066400000000"},
                                 {"PRIORITY", "6"},
                                 {"_COMM", "quillbox-app"},
                                 {"_PID", "42"},
                                 {"_UID", std::to_string(getuid())},
                                 {"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"},
                                 {"QUILLBOX_CATEGORY", "app"},
                                 {"MESSAGE", planted}};
  // Neither its fields nor its message name the product, so it must be missing from the log
  // compared below.
  nlohmann::json otherEntry = {{"_COMM", "cron"}, {"MESSAGE", "a line of another program"}};
  writeFile(machine.temp / "journal", productEntry.dump() + "\n" + otherEntry.dump() + "\n");
  // Takes the place of the fixed log, so that the entries pass through the real reading, selecting
  // and formatting before they are redacted.
  auto journal = std::make_shared<JournalLog>(machine.command, machine.clock,
                                              (machine.temp / "journalctl").string());
  machine.services.log = journal;

  // An attached image whose volume holds the application, which runs from there.
  const fs::path volume = home / "Volumes" / "Quillbox Installer";
  // The device name is the link between two sources: the tool's list ties it to the image file,
  // and the mount table ties it to the volume. It has to be the same in the script below.
  ScopedMount attached = fakeLoopVolume("/dev/loop917", volume);
  ASSERT_TRUE(attached.mounted());
  writeFile(volume / "Quillbox.app" / "Contents" / "Info.json",
            R"({"CFBundleIdentifier": "app.quillbox.mac", "CFBundleShortVersionString": "2.4.1",
                "CFBundleVersion": "2410"})");
  // Has to be set before collector() is called, which passes the path on.
  machine.app = volume / "Quillbox.app";
  testing::writeScript(machine.temp / "losetup",
                       R"(echo '{"loopdevices": [{"name": "/dev/loop917", "back-file": ")" +
                           (home / "Downloads" / "Quillbox.img").string() + R"("}]}')");

  // A registered copy, an installed mount program, a crash report.
  writeFile(machine.temp / "data" / "applications" / "app.quillbox.mac.desktop",
            "[Desktop Entry]\nType=Application\nName=Quillbox\nExec=" + home.string() +
                "/Applications/Quillbox.app/Contents/MacOS/Quillbox %U\n");
  // An empty file is enough: the registry is expected to list it by its name in the folder it was
  // given.
  writeFile(home / "sbin" / "mount.Brakken", "");
  // The planted line goes into the details, the exception's subtype and a frame's symbol, three
  // places that are turned into text separately.
  nlohmann::json body = {{"asi", {{"Quillbox", {planted}}}},
                         {"exception", {{"type", "EXC_CRASH"}, {"subtype", planted}}},
                         {"threads", {{{"frames", {{{"imageIndex", 0}, {"symbol", planted}}}}}}},
                         {"usedImages", {{{"name", "Quillbox"}}}}};
  writeFile(machine.temp / "reports" / "Quillbox-2026-12-01-101112.ips",
            R"({"name":"Quillbox","timestamp":"2026-12-01 10:11:12.00 +0000"})"
            "\n" +
                body.dump());

  // The tools Linux lacks, each printing the planted line.
  const std::string print = "echo '" + planted + "'";
  // Step 7 writes to both output streams and ends with status 3. A rejection is an answer like any
  // other here, so its text is expected in the report whatever the status.
  machine.useScripts({{4, "printf 'app.quillbox.mac.fs\\t%s\\t1' '" + home.string() +
                              "/Applications/Quillbox.app/Contents/Extensions/Brakken.appex'"},
                      {5, print},
                      {6, print},
                      {7, "echo \"$1: rejected\"; " + print + " >&2; exit 3"},
                      {8, print}});

  DiagnosticsPayload report = machine.collector()->collect(Source::onboarding, {{"step", "2"}});

  const DiagnosticsDetails& details = report.report;
  const std::string app = "~/Volumes/Quillbox Installer/Quillbox.app";
  EXPECT_EQ(report.schemaVersion, 1);
  EXPECT_EQ(report.source, Source::onboarding);
  EXPECT_EQ(report.system.osVersion, "Testix 3");
  EXPECT_EQ(report.system.hardwareModel, "Example Board");
  EXPECT_EQ(report.app, (DiagnosticsPayload::App{"2.4.1", "2410", app}));
  // Priority 6 is shown as I. The exact comparison also proves that the entry of the other program
  // is gone.
  EXPECT_EQ(report.logs,
            "2023-12-31 23:46:40.000Z I quillbox-app[42] [app.quillbox.mac:app] " + kRedactedLine);
  EXPECT_FALSE(details.logsTruncated);
  EXPECT_FALSE(details.logsError);
  EXPECT_EQ(details.collectedAt, machine.clock.now());
  EXPECT_EQ(details.location, (DiagnosticsDetails::Location{"diskImage", false}));
  // One signature for the application and one for each of two embedded bundles. The test made no
  // such bundles, so they are checked at fixed places below the application, present or not.
  ASSERT_EQ(details.signatures.size(), 3u);
  const char* bundles[] = {"", "/Contents/Extensions/Brakken.appex",
                           "/Contents/PlugIns/Saffel.appex"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(details.signatures[i].path, app + bundles[i]);
    EXPECT_EQ(details.signatures[i].error, std::string(UnavailableCodeSigning::unavailableError));
  }
  // The standard output comes first, then a blank line, then the standard error without its last
  // line feed.
  EXPECT_EQ(details.gatekeeper, app + ": rejected\n\n" + kRedactedLine);
  EXPECT_EQ(details.fsModules,
            (std::vector<DiagnosticsDetails::Module>{
                {"app.quillbox.mac.fs",
                 "~/Applications/Quillbox.app/Contents/Extensions/Brakken.appex", true}}));
  EXPECT_FALSE(details.fsModulesError);
  EXPECT_EQ(details.pluginkitFSModules, kRedactedLine);
  EXPECT_EQ(details.pluginkitQuillbox, kRedactedLine);
  EXPECT_EQ(details.mdmEnrollment, kRedactedLine);
  EXPECT_EQ(details.registeredCopies.app,
            (std::vector<Installation::Copy>{{"~/Applications/Quillbox.app", false}}));
  EXPECT_EQ(details.registeredCopies.fsModule,
            (std::vector<Installation::Copy>{{"~/sbin/mount.Brakken", true}}));
  EXPECT_EQ(details.installerImages,
            (std::vector<Installation::DiskImage>{
                {"~/Downloads/Quillbox.img", {"~/Volumes/Quillbox Installer"}}}));
  EXPECT_TRUE(details.managedPreferences.empty());
  ASSERT_EQ(details.crashReports.size(), 1u);
  EXPECT_EQ(details.crashReports[0].details,
            std::vector<std::string>{"Quillbox: " + kRedactedLine});
  EXPECT_EQ(details.crashReports[0].frames, std::vector<std::string>{"Quillbox " + kRedactedLine});
  EXPECT_EQ(details.crashReports[0].exception, "EXC_CRASH " + kRedactedLine);
  EXPECT_EQ(details.setup, (std::map<std::string, std::string>{{"step", "2"}}));
  EXPECT_EQ(details.logsWindowMinutes, 15);
  // Searches the whole encoded report, which also covers the fields not compared one by one above.
  expectNothingPlanted(report.jsonString(), home);
}

TEST(JournalLog, AsksForTheWindowOnTheClockAndKeepsOnlyWhatItSelects) {
  Machine machine;
  const fs::path args = machine.temp / "arguments";
  // Without time, priority and process id, so the formatted line shows "-", "-" and "[?]" in their
  // places.
  std::string selected = nlohmann::json{
      {"_COMM", "tolvane"},
      {"_UID", std::to_string(getuid())},
      {"QUILLBOX_SUBSYSTEM", "app.quillbox.mac.tolvane"},
      {"QUILLBOX_CATEGORY", "helper"},
      {"MESSAGE", "mounted"}}.dump();
  std::string unselected = nlohmann::json{{"_COMM", "sshd"}, {"MESSAGE", "session opened"}}.dump();
  // On success the standard error is ignored, as the hint of the first case shows. On failure it
  // follows the selected lines, and lines that are not selected stay out in both cases.
  struct Case {
    const char* what;
    std::string script;
    SystemLog::Extract expected;
  } cases[] = {
      {"read",
       "printf '%s\\n' \"$@\" > '" + args.string() + "'; echo '" + selected + "'; echo '" +
           unselected + "'; echo 'a hint' >&2",
       {0, "- - tolvane[?] [app.quillbox.mac.tolvane:helper] mounted", false}},
      {"the last entry without a line feed",
       "printf '%s' '" + selected + "'",
       {0, "- - tolvane[?] [app.quillbox.mac.tolvane:helper] mounted", false}},
      {"failed: the tool's standard error follows the selected lines",
       "echo '" + selected + "'; echo '" + unselected + "'; echo 'Failed to open' >&2; exit 1",
       {1, "- - tolvane[?] [app.quillbox.mac.tolvane:helper] mounted\nFailed to open", false}},
      {"failed without output", "echo 'Failed to open' >&2; exit 1", {1, "Failed to open", false}},
  };
  for (const Case& c : cases) {
    // Each case replaces the script at the same path. Just the first one writes the arguments
    // down, so the file read afterwards belongs to that case.
    testing::writeScript(machine.temp / "journalctl", c.script);
    JournalLog log(machine.command, machine.clock, (machine.temp / "journalctl").string());
    EXPECT_EQ(log.recent(15min, 4096, {}), c.expected) << c.what;
  }
  // 2024-01-01T00:00:00Z on the manual clock, less 15 minutes; the entries of root and of this
  // process's user, newest first, with the fields the lines need.
  std::ifstream written(args);
  std::string arguments((std::istreambuf_iterator<char>(written)), {});
  // The window starts at 1704067200 - 900 = 1704066300. Run as root, both user filters read
  // _UID=0, which the expected text allows for.
  EXPECT_EQ(arguments,
            "-o\njson\n--all\n--no-pager\n--reverse\n--output-fields=_COMM,SYSLOG_IDENTIFIER,"
            "QUILLBOX_SUBSYSTEM,QUILLBOX_CATEGORY,MESSAGE,PRIORITY,_PID,_UID\n"
            "--since=@1704066300\n_UID=0\n_UID=" +
                std::to_string(getuid()) + "\n");

  // A tool that cannot be started gives the status -1, which no finished process has, and a text
  // that names its path.
  JournalLog missing(machine.command, machine.clock, (machine.temp / "none").string());
  EXPECT_EQ(missing.recent(15min, 4096, {}),
            (SystemLog::Extract{
                -1, (machine.temp / "none").string() + ": No such file or directory", false}));
}

// An entry of the product numbered `n`, as journalctl writes it, and its line.
std::string productEntry(int n) {
  return nlohmann::json{{"_UID", std::to_string(getuid())},
                        {"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"},
                        {"MESSAGE", "entry " + std::to_string(n)}}
      .dump();
}
// An entry with a subsystem but no category keeps the colon, and each missing part of the sender
// shows as "?".
std::string productLine(int n) { return "- - ?[?] [app.quillbox.mac:] entry " + std::to_string(n); }

TEST(JournalLog, ReadsNewestFirstUntilTheNextEntryWouldNotFit) {
  Machine machine;
  // A journal that never ends, newest entry first: only what fits is read, and the tool stopped.
  testing::writeScript(
      machine.temp / "journalctl",
      "u=$(id -u); i=1; while :; do printf '{\"_UID\":\"%s\",\"QUILLBOX_SUBSYSTEM\":"
      "\"app.quillbox.mac\",\"MESSAGE\":\"entry %d\"}\\n' \"$u\" $i; "
      "i=$((i+1)); done");
  JournalLog endless(machine.command, machine.clock, (machine.temp / "journalctl").string());
  const std::size_t maxBytes = 4096;
  SystemLog::Extract extract = endless.recent(15min, maxBytes, {});
  // The reader itself stopped the tool once enough was read, so the status is 0 and not that of a
  // killed process; truncated tells that entries were left out.
  EXPECT_EQ(extract.status, 0);
  EXPECT_TRUE(extract.truncated);
  std::string expected = productLine(1);
  // Entries arrive newest first and are put in front, so the text ends with the newest. Each costs
  // its line and a line feed. Lines with one digit have 36 bytes, so 107 entries take 4064 bytes,
  // and the next, with 39 more, would pass 4096.
  for (int n = 2; expected.size() + productLine(n).size() + 1 <= maxBytes; ++n) {
    expected = productLine(n) + "\n" + expected;
  }
  EXPECT_EQ(extract.text, expected);

  // Entries too long for any line to fit are passed over as they come; the ones after them are
  // still read.
  const std::string huge = nlohmann::json{{"_UID", "0"},
                                          {"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"},
                                          {"MESSAGE", std::string(9 * maxBytes, 'h')}}
                               .dump();
  // The journal alternates between fitting and huge entries and ends with a huge one without a
  // line feed, so the last piece is tried in its incomplete form too.
  writeFile(machine.temp / "journal",
            productEntry(1) + "\n" + huge + "\n" + productEntry(2) + "\n" + huge);
  testing::writeScript(machine.temp / "journalctl",
                       "cat '" + (machine.temp / "journal").string() + "'");
  JournalLog withHuge(machine.command, machine.clock, (machine.temp / "journalctl").string());
  // Entry 1 is the newest and comes last. Passing over the huge entries does not count as
  // truncation.
  EXPECT_EQ(withHuge.recent(15min, maxBytes, {}),
            (SystemLog::Extract{0, productLine(2) + "\n" + productLine(1), false}));
}

TEST(JournalLog, StopsReadingAtItsTimeLimitOnTheClock) {
  Machine machine;
  // A journal that never ends and in which nothing is selected.
  testing::writeScript(machine.temp / "journalctl",
                       "echo started > '" + (machine.temp / "started").string() +
                           "'; while :; do echo '{\"_UID\":\"65534\",\"MESSAGE\":\"quillbox\"}'; "
                           "done");
  JournalLog log(machine.command, machine.clock, (machine.temp / "journalctl").string());
  // Taken before the reading starts. The manual clock stands still until it is advanced, so the
  // reader works out the same instant.
  const Instant limit = machine.clock.monotonicNow() + JournalLog::timeout;
  auto reading = std::async(std::launch::async, [&] { return log.recent(15min, 4096, {}); });
  // The script must be running before time moves, otherwise the limit could end a run that has not
  // read anything yet.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(machine.temp / "started"); }));
  // The reader has to be asleep on the clock with its deadline set. If the clock were advanced
  // earlier, the deadline would be counted from the new time and not be reached.
  ASSERT_TRUE(machine.clock.waitForSleeperDueBy(limit));
  machine.clock.advance(JournalLog::timeout);
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  SystemLog::Extract extract = reading.get();
  // The time limit ends the tool with SIGTERM, and that becomes the status, unlike the stop for a
  // full buffer, which gives 0.
  EXPECT_EQ(extract.status, SIGTERM);
  EXPECT_EQ(extract.text, "");
  EXPECT_FALSE(extract.truncated);
}

TEST(JournalLog, SelectsByTheSixClausesAndOnlyEntriesOfTrustedSenders) {
  const uid_t reader = 1000;
  // The product's subsystem itself needs one of the known categories, while one below it, after a
  // dot, does not. "app.quillboxer" merely shares the letters and is refused even though its
  // message names the product. The sender is checked first: without a user id made of digits that
  // belongs to the reader or root, no clause helps.
  struct Case {
    const char* what;
    nlohmann::json entry;
    bool selected;
    // The sender as the journal records it; none for an entry the journal took from elsewhere.
    std::optional<std::string> uid = "1000";
  } cases[] = {
      {"a system file-system service", {{"_COMM", "fskitd"}, {"MESSAGE", "x"}}, true},
      {"named by its identifier only", {{"SYSLOG_IDENTIFIER", "fskit_agent"}}, true},
      {"a framework subsystem", {{"QUILLBOX_SUBSYSTEM", "com.apple.FSKit.module"}}, true},
      {"the registry naming the product in another case",
       {{"_COMM", "lsd"}, {"MESSAGE", "registered QuillBox.app"}},
       true},
      {"the registry naming the framework",
       {{"QUILLBOX_SUBSYSTEM", "com.apple.PlugInKit"}, {"MESSAGE", "FSKit module found"}},
       true},
      {"the registry about something else", {{"_COMM", "pkd"}, {"MESSAGE", "other"}}, false},
      {"the product in one of its five categories",
       {{"QUILLBOX_SUBSYSTEM", "app.quillbox"}, {"QUILLBOX_CATEGORY", "auth"}},
       true},
      {"the product in another category",
       {{"QUILLBOX_SUBSYSTEM", "app.quillbox"}, {"QUILLBOX_CATEGORY", "cache"}},
       false},
      {"the product without a category", {{"QUILLBOX_SUBSYSTEM", "app.quillbox"}}, false},
      {"a subsystem below the product", {{"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"}}, true},
      {"a sibling of the product's subsystem naming it",
       {{"QUILLBOX_SUBSYSTEM", "app.quillboxer"}, {"MESSAGE", "quillbox"}},
       false},
      {"any program naming the product", {{"_COMM", "cron"}, {"MESSAGE", "QUILLBOX sync"}}, true},
      {"a message as bytes naming the product",
       {{"_COMM", "cron"}, {"MESSAGE", {113, 117, 105, 108, 108, 98, 111, 120, 255}}},
       true},
      {"any program about something else", {{"_COMM", "cron"}, {"MESSAGE", "daily"}}, false},
      {"root's entry", {{"QUILLBOX_SUBSYSTEM", "app.quillbox.mac.tolvane"}}, true, "0"},
      {"another user's entry in the product's fields",
       {{"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"}, {"MESSAGE", "quillbox"}},
       false,
       "65534"},
      {"the kernel's message about another user's crashing process",
       {{"_TRANSPORT", "kernel"},
        {"SYSLOG_IDENTIFIER", "kernel"},
        {"MESSAGE", "quillbox[4242]: segfault at 0 ip 0 sp 0 error 4 in evil[1000+1000]"}},
       false,
       std::nullopt},
      {"an entry without a sender in the product's fields",
       {{"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"}, {"_COMM", "fskitd"}},
       false,
       std::nullopt},
      {"a sender that is no number", {{"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"}}, false, "0x0"},
      {"a sender with a sign", {{"QUILLBOX_SUBSYSTEM", "app.quillbox.mac"}}, false, "+0"},
      {"not an object", nlohmann::json::array({"quillbox"}), false},
  };
  for (const Case& c : cases) {
    nlohmann::json entry = c.entry;
    // The entry that is a list gets no sender, as nlohmann::json throws when a list is indexed by
    // a key.
    if (c.uid && entry.is_object()) entry["_UID"] = *c.uid;
    EXPECT_EQ(JournalLog::selects(entry, reader), c.selected) << c.what;
  }

  // Lines: the time, the level, the process and a message; a message or field of several lines
  // cannot pass for entries of their own; lines that are not JSON are passed over.
  std::string output =
      nlohmann::json{{"__REALTIME_TIMESTAMP", "1704067200123456"},
                     {"PRIORITY", "3"},
                     {"_COMM", "quillbox-app"},
                     {"_PID", "7"},
                     {"_UID", "1000"},
                     {"MESSAGE", "quillbox failed\n2024-01-01 00:00:00.000Z E fake[1] forged"}}
          .dump() +
      "\nnot json\n" +
      nlohmann::json{{"PRIORITY", "7"}, {"_COMM", "fskitd"}, {"_UID", "0"}}.dump() + "\n" +
      nlohmann::json{{"QUILLBOX_SUBSYSTEM", "app.quillbox.mac\nforged"}, {"_UID", "1000"}}.dump();
  // A line feed inside a message or a field is followed by a tab, so no continuation can start
  // like an entry with a time. The microseconds are cut to milliseconds, .123456 to .123, and the
  // priorities 3 and 7 become E and D.
  EXPECT_EQ(JournalLog::selectedLines(output, reader),
            "2024-01-01 00:00:00.123Z E quillbox-app[7] quillbox failed\n"
            "\t2024-01-01 00:00:00.000Z E fake[1] forged\n"
            "- D fskitd[?] \n"
            "- - ?[?] [app.quillbox.mac\n\tforged:] ");
}

TEST(DiagnosticsCollector, KeepsTheLogRedactedWithinItsLimitOrSaysWhyItFailed) {
  const std::string hexWord(40000, 'a');
  std::string longLog;
  // The lines are about 100 bytes long and numbered, so a tail that starts in the middle of a line
  // can be recognised.
  for (int i = 0; longLog.size() < 300000; ++i) {
    longLog += "line " + std::to_string(i) + std::string(90, '.') + "\n";
  }
  std::string words;
  for (int i = 0; i < 96; ++i) words += "word ";  // 480 characters
  // Places the address across the limit of 500. Cut first, the text would end in "mail
  // annika.berg@exa", which is no longer an address. Redacted first, it takes 480 + 13 characters
  // and leaves room for "word wo".
  const std::string failure = words + "mail annika.berg@example.org " + words;
  const std::string failureRedacted = words + "mail <email> " + words;
  struct Case {
    const char* what;
    SystemLog::Extract log;
    std::string logs;
    bool truncated;
    std::optional<std::string> error;
  } cases[] = {
      {"a long log is cut to its tail after redaction",
       {0, longLog + "token=abcdef", {}},
       "",  // checked below
       true,
       std::nullopt},
      {"a log that redaction brings within the limit stays whole",
       {0,
        "a " + hexWord + "\nb " + hexWord + "\nc " + hexWord + "\nd " + hexWord + "\ne " + hexWord +
            "\nf " + hexWord,
        {}},
       "a <hex>\nb <hex>\nc <hex>\nd <hex>\ne <hex>\nf <hex>",
       false,
       std::nullopt},
      {"a failed query gives its status and the redacted start of its output",
       {1, failure, {}},
       "",
       false,
       "exit 1: " + failureRedacted.substr(0, 500)},
      {"a log whose older entries were left out when it was read",
       {0, "line 1\nline 2", true},
       "line 1\nline 2",
       true,
       std::nullopt},
      {"a query that never started",
       {-1, "/usr/bin/journalctl: No such file or directory", {}},
       "",
       false,
       "exit -1: /usr/bin/journalctl: No such file or directory"},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.services.log = std::make_shared<FixedLog>(c.log, machine.events);
    DiagnosticsPayload report = machine.collector()->collect(Source::settings, {});
    EXPECT_EQ(report.report.logsTruncated, c.truncated) << c.what;
    EXPECT_EQ(report.report.logsError, c.error) << c.what;
    // Just the long log has an empty expectation together with truncation, and it goes on to the
    // checks below. A query that failed also expects an empty text, but is compared here.
    if (!c.logs.empty() || !c.truncated) {
      EXPECT_EQ(report.logs, c.logs) << c.what;
      continue;
    }
    EXPECT_LE(report.logs.size(), DiagnosticsCollector::maxLogBytes) << c.what;
    // Cutting at the start of a line costs less than one line, so the tail stays within 200 bytes
    // of the limit.
    EXPECT_GT(report.logs.size(), DiagnosticsCollector::maxLogBytes - 200) << c.what;
    EXPECT_TRUE(report.logs.starts_with("line ")) << c.what;
    // The token stood on the last line, inside the tail that is kept, so it must have been
    // replaced.
    EXPECT_TRUE(report.logs.ends_with("\ntoken=<redacted>")) << c.what;
  }
}

TEST(DiagnosticsCollector, AwaitsTheStepsInTheirOrderAndStopsEachAtItsLimit) {
  Machine machine;
  const std::string planted = plantedLine(machine.home);
  std::map<int, std::string> scripts;
  // The final exec replaces the shell with sleep, so the signal that stops the run reaches the
  // process that hangs and no child is left behind.
  for (int step : {4, 5, 6, 7, 8}) {
    // Writes what it has, says it started, then hangs until it is stopped.
    scripts[step] = "echo 'partial " + planted + "'; : > '" +
                    (machine.temp / ("started-" + std::to_string(step))).string() +
                    "'; exec sleep 600";
  }
  machine.useScripts(scripts);
  std::unique_ptr<DiagnosticsCollector> collector = machine.collector();
  // One limit for all five. A single advance of the clock below ends them all, so their time runs
  // side by side and does not add up.
  const Instant limit = machine.clock.monotonicNow() + DiagnosticsCollector::stepTimeLimit;

  auto collecting =
      std::async(std::launch::async, [&] { return collector->collect(Source::settings, {}); });
  // All five have to start while none has ended, which also proves that they run at the same time.
  ASSERT_TRUE(testing::eventually([&] {
    for (int step : {4, 5, 6, 7, 8}) {
      if (!fs::exists(machine.temp / ("started-" + std::to_string(step)))) return false;
    }
    return true;
  }));
  ASSERT_TRUE(machine.clock.waitForSleeperDueBy(limit));
  // A short wait in real time: with the clock standing still the collector must not return while
  // its tools hang.
  EXPECT_EQ(collecting.wait_for(50ms), std::future_status::timeout);
  machine.clock.advance(DiagnosticsCollector::stepTimeLimit);
  ASSERT_EQ(collecting.wait_for(20s), std::future_status::ready);
  DiagnosticsPayload report = collecting.get();

  // The log alone first; after step 1 the three signatures; then the stops, in the order in
  // which the steps are awaited.
  const int log = FixedLog::kLogQuery;
  const int signature = RecordedSigning::kSignature;
  // 4 and 7 are awaited before 5, 6 and 8. The stops follow this order and not the step numbers,
  // which makes the sequence repeatable although the tools run in parallel.
  EXPECT_EQ(machine.events->values(),
            (std::vector<int>{log, signature, signature, signature, 4, 7, 5, 6, 8}));
  // Each stopped tool's field holds what it wrote before it was stopped, redacted.
  const std::string partial = "partial " + kRedactedLine;
  const DiagnosticsDetails& details = report.report;
  // A stopped run counts as failed, so its output is the error and there is no list. The other
  // fields hold plain text and show the partial output directly.
  EXPECT_EQ(details.fsModules, std::nullopt);
  EXPECT_EQ(details.fsModulesError, partial);
  EXPECT_EQ(details.gatekeeper, partial);
  EXPECT_EQ(details.pluginkitFSModules, partial);
  EXPECT_EQ(details.pluginkitQuillbox, partial);
  EXPECT_EQ(details.mdmEnrollment, partial);
  // Taken once steps 1 and 4 were awaited: after the limit.
  EXPECT_EQ(details.collectedAt, *dateFromUnixTime(1704067200 + 30));
}

// Stands for an assessment that hangs where no stop reaches it (a read of a hung mount); notes
// that it was asked to stop.
class StuckAssessment final : public SecurityAssessment {
 public:
  explicit StuckAssessment(std::shared_ptr<testing::Gate> gate) : gate_(std::move(gate)) {}
  Command::Output assess(const fs::path&, std::stop_token stop) const override {
    // Runs on the thread that requests the stop, not on the one waiting at the gate, hence the
    // atomic flag. It is mutable because assess is const.
    std::stop_callback noteStop(stop, [this] { stopped_ = true; });
    // Waits without regard to the token, until the test opens the gate.
    gate_->wait();
    return {0, "too late", {}};
  }
  bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<testing::Gate> gate_;
  mutable std::atomic<bool> stopped_ = false;
};

TEST(DiagnosticsCollector, LeavesBehindAStepThatIgnoresItsStop) {
  Machine machine;
  auto gate = std::make_shared<testing::Gate>();
  auto assessment = std::make_shared<StuckAssessment>(gate);
  machine.services.assessment = assessment;
  // No disk-image tool runs, so that the collector alone sleeps until the limit.
  machine.services.diskImages =
      std::make_shared<DiskImageTool>(machine.command, (machine.temp / "none").string());
  std::unique_ptr<DiagnosticsCollector> collector = machine.collector();
  // Declared after the collector and so destroyed before it, also when an assertion leaves the
  // test early. In the other order the collector would wait for a worker that is still held at the
  // gate.
  testing::GateOpener opener{gate};  // before the collector joins its workers
  const Instant limit = machine.clock.monotonicNow() + DiagnosticsCollector::stepTimeLimit;

  auto collecting =
      std::async(std::launch::async, [&] { return collector->collect(Source::settings, {}); });
  ASSERT_TRUE(machine.clock.waitForSleeperDueBy(limit));
  machine.clock.advance(DiagnosticsCollector::stepTimeLimit);
  // Reaching the limit requests the stop first. Just then does the collector begin its second
  // wait, which the next step looks for.
  ASSERT_TRUE(testing::eventually([&] { return assessment->stopped(); }));
  ASSERT_TRUE(
      machine.clock.waitForSleeperDueBy(limit + DiagnosticsCollector::stoppedStepAllowance));
  // The step has been asked to stop but still has its allowance, so the report must not be ready
  // yet.
  EXPECT_EQ(collecting.wait_for(50ms), std::future_status::timeout);
  machine.clock.advance(DiagnosticsCollector::stoppedStepAllowance);
  ASSERT_EQ(collecting.wait_for(20s), std::future_status::ready);

  DiagnosticsPayload report = collecting.get();
  // The answer "too late" is never used; a fixed sentence takes the field's place. The stuck step
  // does not cost the other steps their answers, as the next check shows.
  EXPECT_EQ(report.report.gatekeeper, "the security assessment did not end within 30 seconds");
  EXPECT_EQ(report.report.mdmEnrollment, UnavailableDiagnosticsServices::deviceManagementText);
}

TEST(DiagnosticsCollector, SaysWhatLinuxDoesNotHave) {
  Machine machine;
  DiagnosticsPayload report = machine.collector()->collect(Source::settings, {});
  const DiagnosticsDetails& details = report.report;
  EXPECT_EQ(details.gatekeeper, UnavailableDiagnosticsServices::assessmentText);
  EXPECT_EQ(details.pluginkitFSModules, UnavailableDiagnosticsServices::registryText);
  EXPECT_EQ(details.pluginkitQuillbox, UnavailableDiagnosticsServices::registryText);
  EXPECT_EQ(details.mdmEnrollment, UnavailableDiagnosticsServices::deviceManagementText);
  // No list and an empty list are different answers: a listing that is not available leaves the
  // value unset and gives the reason beside it.
  EXPECT_EQ(details.fsModules, std::nullopt);
  EXPECT_EQ(details.fsModulesError, UnavailableDiagnosticsServices::moduleListingText);
  EXPECT_TRUE(details.managedPreferences.empty());
  EXPECT_EQ(details.location, (DiagnosticsDetails::Location{"applications", false}));
  EXPECT_TRUE(details.registeredCopies.app.empty());
  EXPECT_TRUE(details.installerImages.empty());
  EXPECT_TRUE(details.crashReports.empty());
  EXPECT_EQ(report.app.path, "~/Applications/Quillbox.app");
  // Without a list the key is left out; the readable text never says null.
  EXPECT_EQ(report.jsonString().find("null"), std::string::npos);
}

TEST(DiagnosticsCollector, KeepsOnlyTheStartOfEachCrashField) {
  // Ten crafted reports whose every text is long, with many lines of details; each begins with a
  // secret that a cut first would break into a piece no rule knows.
  Machine machine;
  // A secret of 500 characters, then words up to 3003 bytes and a two-byte character at the end,
  // so a cut within the limit falls among the words.
  std::string longText = "access_token=" + std::string(500, 'k');
  while (longText.size() < 3000) longText += " word";
  longText += "\xC3\xA9";
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) lines.push_back(longText);
  nlohmann::json header = {{"name", longText},
                           {"timestamp", longText},
                           {"os_version", longText},
                           {"app_version", longText}};
  nlohmann::json body = {
      {"exception", {{"type", longText}}},
      {"termination", {{"namespace", longText}}},
      {"asi", {{"Quillbox", lines}}},
      {"threads", {{{"frames", nlohmann::json::array({{{"symbol", longText}}})}}}},
  };
  for (int i = 0; i < 10; ++i) {
    writeFile(machine.temp / "reports" / ("Quillbox-" + std::to_string(i) + ".ips"),
              header.dump() + "\n" + body.dump());
  }

  DiagnosticsPayload report = machine.collector()->collect(Source::settings, {});
  const std::vector<CrashReports::Summary>& crashes = report.report.crashReports;
  ASSERT_EQ(crashes.size(), 10u);
  // The expected text is made in the order the collector has to follow, redaction first and then
  // the cut. The redactor needs no home or user here, as the text holds neither.
  const std::string kept = keepHead(DiagnosticsRedactor("", {}).redact(longText),
                                    DiagnosticsCollector::maxCrashTextBytes);
  // Guards the expectation itself: a redactor that left the secret alone would otherwise agree
  // with the collector on a wrong text.
  ASSERT_TRUE(kept.starts_with("access_token=<redacted> word word")) << kept;
  for (const CrashReports::Summary& crash : crashes) {
    for (const std::string& text : {crash.process, crash.timestamp, crash.osVersion,
                                    crash.appVersion, *crash.exception, *crash.termination}) {
      EXPECT_EQ(text, kept);
    }
    ASSERT_EQ(crash.details.size(), DiagnosticsCollector::maxCrashDetailLines);
    // The prefix counts towards the 1024 bytes, so "Quillbox: " takes ten of them from the text.
    EXPECT_EQ(crash.details[0], keepHead("Quillbox: " + kept, 1024));
    EXPECT_EQ(crash.frames, std::vector<std::string>{keepHead("? " + kept, 1024)});
  }
  // Uncut, the details alone would come to about a million bytes: 10 reports with 40 lines of some
  // 2500 bytes each. The bound is 409600.
  EXPECT_LT(report.jsonString().size(), 10u * 40 * 1024);
}

TEST(DiagnosticsCollector, RedactsOnlyTheHeadOfAHugeCrashFieldAndKeepsNothingOfItsTail) {
  // A crafted report whose fields are megabytes long: the report keeps each one's redacted head,
  // and nothing of what lies beyond it, a secret cut at the window's edge included.
  Machine machine;
  const std::string head = plantedLine(machine.home) + " ";
  // Grows in three parts: the planted line, padding up to the edge of the window, and then more
  // planted lines until it has at least 1 MiB.
  std::string huge = head;
  const std::size_t window =
      DiagnosticsCollector::redactionWindowFactor * DiagnosticsCollector::maxCrashTextBytes;
  while (huge.size() < window - 8) huge += "pad ";
  // Begins 5 to 8 bytes before the window's edge, so the edge cuts through "/home/annika" and
  // leaves a piece such as "/home/an" that no rule recognises as a path to hide.
  huge += "/home/annika/Secret/plan.txt Bearer sk_live_tail ";
  while (huge.size() < (1u << 20)) huge += plantedLine(machine.home) + " ";
  // There is no os_version, so that field stays empty and is missing from the loop below.
  nlohmann::json header = {{"name", huge}, {"timestamp", huge}, {"app_version", huge}};
  nlohmann::json body = {{"asi", {{"Quillbox", {huge}}}},
                         {"threads", {{{"frames", nlohmann::json::array({{{"symbol", huge}}})}}}}};
  writeFile(machine.temp / "reports" / "Quillbox-1.ips", header.dump() + "\n" + body.dump());

  DiagnosticsPayload report = machine.collector()->collect(Source::settings, {});
  ASSERT_EQ(report.report.crashReports.size(), 1u);
  const CrashReports::Summary& crash = report.report.crashReports[0];
  for (const std::string& text : {crash.process, crash.timestamp, crash.appVersion,
                                  crash.details.at(0), crash.frames.at(0)}) {
    EXPECT_LE(text.size(), DiagnosticsCollector::maxCrashTextBytes);
    // The head has to survive in its redacted form. Dropping the whole field would pass the other
    // checks but lose what the report is for.
    EXPECT_NE(text.find(kRedactedLine), std::string::npos) << text.substr(0, 200);
    expectNothingPlanted(text, machine.home);
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    EXPECT_EQ(text.find("sk_live_tail"), std::string::npos);
  }
}

TEST(DiagnosticsCollector, RedactsPathsBelowTheVolumesOfTheMountHistory) {
  // The drive was served below the home folder and elsewhere, and is mounted nowhere now (it
  // crashed): the names of its files in the log and in a crash still stay on the machine.
  Machine machine;
  const fs::path gone = machine.home / "GoneDrive";
  const fs::path other = machine.temp / "mnt" / "drive";
  // The history has one path per line. The line that is not a path must be passed over without
  // spoiling the ones around it.
  writeFile(machine.temp / "state" / "mount-points",
            other.string() + "\nnot a path\n" + gone.string() + "\n");
  machine.services.facts =
      std::make_shared<SystemFacts>(SystemFacts::Places{{machine.temp / "os-release"},
                                                        machine.temp / "product_name",
                                                        machine.temp / "state" / "mount-points"});
  // None of these files or folders exist, so the redaction has to work on the text and the history
  // alone.
  const std::string line = "opened " + (gone / "Private" / "unmounted-secret.pdf").string() +
                           "\nsaved '" + (other / "Letters" / "to Bo.odt").string() + "'";
  machine.services.log =
      std::make_shared<FixedLog>(SystemLog::Extract{0, line, false}, machine.events);

  DiagnosticsPayload report = machine.collector()->collect(Source::settings, {});
  // The result has the same form as for volumes that are still mounted: the place stays, and the
  // names below it go.
  EXPECT_EQ(report.logs,
            "opened ~/GoneDrive/<redacted>\nsaved '" + other.string() + "/<redacted>'");
}

TEST(DiagnosticsCollector, NamesTheVersionAndBuildOfTheDiagnosedBundle) {
  // An empty info still makes the bundle's folder, just without the file, while no value makes
  // neither. In the crafted case the run of 400000 letters becomes "<blob>" where it stands alone,
  // and is gone where it follows other words.
  struct Case {
    const char* what;
    std::optional<std::string> info;  // the information file; none: no bundle at all
    std::string version;
    std::string build;
  } cases[] = {
      {"an installed release",
       R"({"CFBundleShortVersionString": "3.0.2", "CFBundleVersion": "3020"})", "3.0.2", "3020"},
      {"values that are not text", R"({"CFBundleShortVersionString": 3, "CFBundleVersion": []})",
       "", ""},
      {"an information file that is not JSON", "CFBundleVersion=7", "", ""},
      {"a bundle without an information file", "", "", ""},
      {"texts from a crafted bundle: redacted and cut",
       nlohmann::json{{"CFBundleShortVersionString", "3.0 annika " + std::string(400000, 'v')},
                      {"CFBundleVersion", std::string(400000, 'x')}}
           .dump(),
       "3.0 <user>", "<blob>"},
      {"no bundle", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    Machine machine;
    if (c.info && !c.info->empty()) {
      writeFile(machine.app / "Contents" / "Info.json", *c.info);
    } else if (c.info) {
      fs::create_directories(machine.app);
    }
    DiagnosticsPayload report = machine.collector()->collect(Source::settings, {});
    EXPECT_EQ(report.app.version, c.version) << c.what;
    EXPECT_EQ(report.app.build, c.build) << c.what;
    // The path is reported even when there is no bundle at the place, so a report can still say
    // where the application was expected.
    EXPECT_EQ(report.app.path, "~/Applications/Quillbox.app") << c.what;
  }
}

TEST(SystemFacts, ReadsTheSystemsNameModelAndBuild) {
  // Lines that are comments, blank or without an equals sign are skipped. Quotes are removed, and
  // a backslash in double quotes protects the next character. Without a pretty name, the name and
  // version are joined by a space when both are there.
  struct Case {
    const char* what;
    std::string osRelease;
    std::string name;
  } cases[] = {
      {"the pretty name first",
       "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"name and version", "# comment\nNAME='Testix'\n\nVERSION_ID=3.1\nbroken line\n",
       "Testix 3.1"},
      {"escapes in double quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\\\ name\"",
       "A \"quoted\" \\ name"},
      {"an empty pretty name counts as missing", "PRETTY_NAME=\nNAME=Testix", "Testix"},
      {"the version alone", "VERSION_ID=7", "7"},
      {"a later assignment wins", "NAME=One\nNAME=Two", "Two"},
      {"nothing", "", "Linux"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemFacts::osVersionOf(c.osRelease), c.name) << c.what;

  testing::TempDir temp;
  writeFile(temp / "usr-os-release", "NAME=Fallback\n");
  writeFile(temp / "product_name", "  Example Board  \nsecond line\n");
  // The candidates are tried in order, so the first file, which is missing, gives way to the
  // second.
  SystemFacts facts(
      {{temp / "missing", temp / "usr-os-release"}, temp / "product_name", std::nullopt});
  EXPECT_EQ(facts.osVersion(), "Fallback");
  // Just the first line counts, without the spaces around it.
  EXPECT_EQ(facts.hardwareModel(), "Example Board");
  // With nothing to read the system is still called "Linux", whereas an unknown model stays empty.
  SystemFacts nothing({{temp / "missing"}, temp / "missing", std::nullopt});
  EXPECT_EQ(nothing.osVersion(), "Linux");
  EXPECT_EQ(nothing.hardwareModel(), "");

  testing::ManualClock clock;
  Command command(clock);
  // Asks uname for the kernel release, so the expected build comes from a second source and fits
  // any machine the test runs on.
  EXPECT_EQ(facts.osBuild(), command.run("/bin/uname", {"-r"}, 10s).text);
  EXPECT_FALSE(facts.quarantined(temp.path()));
  EXPECT_TRUE(facts.managedPreferences().empty());
}

}  // namespace
}  // namespace varnel
