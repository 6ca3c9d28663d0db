// A seeded random workload through the drive's real mount, checked against a model of what each
// call acknowledged. The drive's host program serves the mount on the fake drive server, with
// end-to-end encryption set up as a user sets it up, and is killed with SIGKILL between
// operations and started again. Each operation enters the model only once it returned; one that
// failed must be one the model says fails (with the error it says). At the end the host is
// stopped and started cleanly, the upload queue is waited on until it is quiet, and the mount's
// listing and bytes, and what another device of the account lists, downloads and decrypts, are
// compared with the model byte for byte; no upload may have failed and no conflict copy exist.
//
// The seed also shapes the run: how soon a closed file's upload is due, how long the server
// holds the answer of an upload's completion and each part, and whether files go in parts. A
// failure names the seed, the shape and the last operations, for a replay with
// QUILLBOX_WORKLOAD_SEEDS (the timing of the uploads against the operations differs from run to
// run, so a replay finds a timing fault often, not always).
//
//   QUILLBOX_WORKLOAD_SEEDS=1-200    seeds 1 to 200 (or one seed: =17) instead of the CI table
//   QUILLBOX_WORKLOAD_OPERATIONS=300 operations per seed of those (150 by default)
//   QUILLBOX_WORKLOAD_CALM=1         runs those seeds calm (see SeedRun); 0 runs them racing
//   QUILLBOX_KEEP_WORK=1             keeps each seed's folder (see runSeeds)
//
// A knob that holds anything else fails the test with a line naming it, before any seed runs.
// scripts/workload.sh runs seed ranges in several of these programs side by side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <sstream>

#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/openssl/sha256.h"
#include "tests/support/eventually.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/gate.h"
#include "tests/support/temp_dir.h"
#include "tests/workload/drive_devices.h"
#include "tests/workload/work_cleaner.h"
#include "tests/workload/workload_model.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WorkloadOperation::Kind;

// A seed and how many operations it runs. A calm run holds the answers of the server's session
// openings until the workload is over, so that no upload completes while an operation runs: the
// operations, the kills and the uploads of the end are checked without the timing of uploads
// against renames.
struct SeedRun {
  std::uint64_t seed;
  std::size_t operations;
  bool calm = false;
};

// The short form that runs in CI, racing: uploads complete while the operations and the kills
// run.
const SeedRun kSeeds[] = {
    {1, 60},
    {2, 60},
    {3, 60},
    // A file saved while its session opened was refused "as after a power loss".
    {5, 60},
};

// Racing seeds that found faults now mended (DISABLED_MendedSeeds runs them): completions whose
// answer no row took any more (the file renamed away, replaced or removed meanwhile, and the host
// killed or stopped before recording it) brought the file or a temporary name back, made "(1)"
// and conflict copies, or lost the save that replaced it; reads and writes that found the upload
// row before its completion answered ENOENT.
const SeedRun kMendedSeeds[] = {
    {17, 60},
    {21, 60},
    {23, 60},
    {24, 60},
    {27, 60},
    {28, 60},
    {33, 100},
    {47, 100},
    {49, 100},
    {54, 100},
    {8, 60},
    {121, 60},
    {103, 60},
    {115, 60},
    // A rename of a new file whose completion was recorded meanwhile never reached the server,
    // and the file came back under its old name.
    {13, 60},
    {32, 60},
    // A file saved through a temporary name while the file it replaced completed took "(1)".
    {11, 60},
    // A file replaced through a temporary name, or a pending file renamed over a file of the
    // drive, while its own upload completed: conflict copies of this device's own save, or the
    // save lost and the temporary name back.
    {102, 60},
    {16, 60},
    {89, 60},
    {91, 60},
    // A new file given "name (1)" on the server while its own device's node still held the name,
    // which then answered ENOENT under the name the user gave it; a rename into a name another
    // file's unsent rename frees answered EEXIST or took "(1)".
    {22, 60},
    {6, 60},
    {104, 60},
    // An acknowledged rename undone: f05.bin listed as f02.bin after the clean restart.
    {5, 60},
    // A temporary file renamed over a file after its upload had settled, before its session
    // opened: the session went on the version before the file's own completion, a conflict copy.
    {30, 60},
    // A rename that gave the file another inode of the core (a temporary merged into the file it
    // replaced, or promoted to an uploaded one): calls made with the inode the kernel held met a
    // row already gone (ENOENT), the kernel was made to drop the entry it had made and took the
    // file under a second inode with pages of its own, and the forget of the replaced file's
    // inode closed the merged file's state while it was still open.
    {1032, 150},
    {1034, 150},
    {1105, 150},
    {1156, 150},
    {1142, 150},
    {1228, 150},
    {1231, 150},
    {1080, 150},
    {1181, 150},
    // A removed file back, or EEXIST for a free or replaceable name, after a replace through a
    // temporary name or a kill.
    {1054, 150},
    {1001, 150},
    {1029, 150},
    {1147, 150},
    // An upload that read its row just before a replace through a temporary name moved the row
    // onto the replaced file: its folder taken for gone, the row failed for good.
    {1195, 150},
    // A file with an unsent rename renamed over another file: the rename stayed for a row that
    // was gone, and the queue was never quiet.
    {240, 60},
    {1097, 150},
};

constexpr std::size_t kDefaultLongOperations = 150;
// Operation lines that a failure shows (the seed gives the rest back).
constexpr std::size_t kLoggedOperations = 40;

// Names the file system shows that are no user's files.
const std::set<std::string> kSystemNames = {".metadata_never_index"};

// A fault found by the workload: what differs from the model.
struct Fault {
  std::string text;
};

std::string errorName(int error) {
  if (error == 0) return "success";
  const char* name = ::strerrorname_np(error);
  return name ? name : "errno " + std::to_string(error);
}

std::string digestOf(const std::string& content) { return hexEncode(sha256(asBytes(content))); }

// Where two contents first differ, for a failure message.
std::string difference(const std::string& expected, const std::string& found) {
  auto [at, other] = std::mismatch(expected.begin(), expected.end(), found.begin(), found.end());
  return "expected " + std::to_string(expected.size()) + " bytes, found " +
         std::to_string(found.size()) + ", first difference at byte " +
         std::to_string(at - expected.begin());
}

// The seed's shape of the run.
struct Shape {
  double uploadDelay = 0;
  std::chrono::milliseconds completionDelay{0};
  std::chrono::milliseconds partDelay{0};
  bool smallParts = false;

  static Shape of(std::uint64_t seed) {
    std::mt19937_64 random(seed ^ 0x5eed5eedULL);
    auto pick = [&](auto... choices) {
      std::array values{choices...};
      return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)];
    };
    Shape shape;
    shape.uploadDelay = pick(0.0, 0.05, 0.3);
    shape.completionDelay = pick(0ms, 40ms, 250ms);
    shape.partDelay = pick(0ms, 0ms, 30ms);
    shape.smallParts = pick(false, true);
    return shape;
  }

  std::string describe() const {
    std::ostringstream text;
    text << "upload delay " << uploadDelay << " s, completions held " << completionDelay.count()
         << " ms, parts held " << partDelay.count() << " ms, "
         << (smallParts ? "parts of 64 KiB" : "parts of the server's size");
    return text.str();
  }
};

// The whole content of the file at `path`, or the errno of the call that failed.
std::pair<int, std::string> readWhole(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {errno, ""};
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) return {errno, content};
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return {0, content};
}

// Writes all of `bytes` at `offset` (or at the end with O_APPEND); 0 or the errno.
int writeAll(int fd, const std::string& bytes, std::int64_t offset, bool append) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = append ? ::write(fd, bytes.data() + done, bytes.size() - done)
                           : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (count < 0) return errno;
    if (count == 0) return EIO;
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

// Opens `path` with `flags`, writes `bytes` (at `offset`), fsyncs when asked and closes; 0 or the
// errno of the first call that failed.
int writeFile(const fs::path& path, int flags, const std::string& bytes, std::int64_t offset,
              bool fsync) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = writeAll(fd, bytes, offset, (flags & O_APPEND) != 0);
  if (error == 0 && fsync && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

class MountWorkload {
 public:
  MountWorkload(SeedRun run, const fs::path& folder)
      : run_(run), shape_(Shape::of(run.seed)), random_(run.seed), folder_(folder) {}

  // Runs the workload and its final comparison; throws Fault on the first difference from the
  // model and DeviceError when a device cannot run.
  void run() {
    shapeServer();
    devices_.emplace(server_, folder_, DriveDevices::Options{shape_.uploadDelay});
    devices_->startHost();
    if (::mkdir(path(WorkloadModel::kFolder).c_str(), 0755) != 0) {
      throw Fault{"mkdir " + std::string(WorkloadModel::kFolder) + ": " + errorName(errno)};
    }
    for (std::size_t index = 0; index < run_.operations; ++index) {
      WorkloadOperation operation = drawOperation(random_, model_, index, true);
      log_.push_back(std::to_string(index) + " " + operation.describe());
      perform(operation);
    }
    log_.push_back("end: clean restart, quiet queue, comparison");
    calm_->open();
    devices_->stopHost();
    devices_->startHost();
    waitUntilQuiet();
    compareMount();
    expectNoFailedUpload();
    compareOtherDevice();
    devices_->stopHost();
  }

  // The report of a failure: the seed, its shape, the last operations and the host's last words.
  std::string report(const std::string& what) const {
    std::ostringstream text;
    text << "seed " << run_.seed << " (" << run_.operations << " operations; replay with "
         << "QUILLBOX_WORKLOAD_SEEDS=" << run_.seed
         << " QUILLBOX_WORKLOAD_OPERATIONS=" << run_.operations
         << (run_.calm ? " QUILLBOX_WORKLOAD_CALM=1" : "") << "): " << what << "\n"
         << "shape: " << shape_.describe() << (run_.calm ? ", calm" : "") << "\n"
         << "operations" << (log_.size() > kLoggedOperations ? " (the last ones)" : "") << ":\n";
    const std::size_t first = log_.size() > kLoggedOperations ? log_.size() - kLoggedOperations : 0;
    for (std::size_t index = first; index < log_.size(); ++index)
      text << "  " << log_[index] << "\n";
    if (devices_) text << "the host's log ends:\n" << devices_->hostLogTail(15);
    return text.str();
  }

 private:
  void shapeServer() {
    if (run_.calm) {
      ScriptedAnswer held{.response = {}, .times = 0, .handled = true};
      held.rewrite = [gate = calm_](FakeResponse&) { gate->wait(); };
      server_.scriptMatching("POST", "uploads", std::move(held));
    }
    if (shape_.completionDelay > 0ms) {
      server_.scriptMatching(
          "POST", "uploads/[^/]+/complete",
          {.response = {}, .delay = shape_.completionDelay, .times = 0, .handled = true});
    }
    server_.storage().setPartBehaviour({.delay = shape_.partDelay});
    if (shape_.smallParts) {
      server_.withState([](FakeDriveState& state) {
        state.uploads.rules.multipartThreshold = 64 * 1024;
        state.uploads.rules.partSize = 64 * 1024;
      });
    }
  }

  fs::path path(const std::string& relative) const { return devices_->mountPoint() / relative; }

  void perform(const WorkloadOperation& operation) {
    if (operation.kind == Kind::kill) {
      devices_->killHost();
      devices_->startHost();
      compareListing("after the restart");
      return;
    }
    const int expected = model_.expectedError(operation);
    const int error = execute(operation);
    if (error != expected) {
      throw Fault{operation.describe() + " answered " + errorName(error) + " where the model " +
                  (expected == 0 ? "expects success"
                                 : "expects " + errorName(expected) + " (" +
                                       (model_.files().contains(operation.path) ? "it exists"
                                                                                : "it is absent") +
                                       ")")};
    }
    if (error == 0) model_.apply(operation);
  }

  // The operation's calls through the mount: 0, or the errno of the first that failed.
  int execute(const WorkloadOperation& operation) {
    const fs::path file = path(operation.path);
    switch (operation.kind) {
      case Kind::write:
        return writeFile(file, O_RDWR | O_CREAT, operation.bytes, operation.offset,
                         operation.fsync);
      case Kind::append:
        return writeFile(file, O_WRONLY | O_APPEND | O_CREAT, operation.bytes, 0, operation.fsync);
      case Kind::truncate:
        return ::truncate(file.c_str(), static_cast<off_t>(operation.offset)) == 0 ? 0 : errno;
      case Kind::rewrite:
        return writeFile(file, O_WRONLY | O_CREAT | O_TRUNC, operation.bytes, 0, operation.fsync);
      case Kind::create:
        return writeFile(file, O_WRONLY | O_CREAT | O_EXCL, operation.bytes, 0, operation.fsync);
      case Kind::rename:
        return ::rename(file.c_str(), path(operation.target).c_str()) == 0 ? 0 : errno;
      case Kind::replace: {
        const fs::path temporary = path(operation.temporary);
        if (int error = writeFile(temporary, O_WRONLY | O_CREAT | O_EXCL, operation.bytes, 0,
                                  operation.fsync)) {
          return error;
        }
        return ::rename(temporary.c_str(), file.c_str()) == 0 ? 0 : errno;
      }
      case Kind::remove:
        return ::unlink(file.c_str()) == 0 ? 0 : errno;
      case Kind::fsync: {
        FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.valid()) return errno;
        return ::fsync(fd.get()) == 0 ? 0 : errno;
      }
      case Kind::check:
        return check(operation.path);
      case Kind::kill:
        break;
    }
    return 0;
  }

  // Reads the file through the mount and compares it with the model; 0 or the read's errno.
  int check(const std::string& relative) {
    auto [error, content] = readWhole(path(relative));
    if (error != 0) return error;
    auto expected = model_.files().find(relative);
    if (expected != model_.files().end() && content != expected->second) {
      throw Fault{"the mount reads " + relative +
                  " otherwise than saved: " + difference(expected->second, content)};
    }
    return 0;
  }

  // The model's files of `folder` ("" for the root) by name, and the folder itself in the root.
  std::set<std::string> expectedNames(const std::string& folder) const {
    std::set<std::string> names;
    if (folder.empty()) names.insert(WorkloadModel::kFolder);
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (const auto& [file, content] : model_.files()) {
      const std::string rest = file.substr(prefix.size());
      if (file.starts_with(prefix) && rest.find('/') == std::string::npos) names.insert(rest);
    }
    return names;
  }

  static std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return "{" + text + "}";
  }

  // The listings of the root and the folder through the mount against the model's names.
  void compareListing(const std::string& when) {
    for (const std::string& folder : {std::string(), std::string(WorkloadModel::kFolder)}) {
      std::set<std::string> listed;
      std::error_code error;
      for (fs::directory_iterator entry(path(folder), error), end; !error && entry != end;
           entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (!kSystemNames.contains(name)) listed.insert(std::move(name));
      }
      if (error) throw Fault{"listing /" + folder + " " + when + ": " + error.message()};
      if (listed != expectedNames(folder)) {
        throw Fault{"the mount lists /" + folder + " " + when + " as " + joined(listed) +
                    " where the model holds " + joined(expectedNames(folder))};
      }
    }
  }

  // Until no upload and no rename waits (a failed upload never becomes due again).
  void waitUntilQuiet() {
    const std::string waiting =
        "SELECT (SELECT count(*) FROM uploads WHERE status <> 'failed') + "
        "(SELECT count(*) FROM pending_renames)";
    if (!eventually([&] { return devices_->hostQuery(waiting) == "0"; }, 180s)) {
      throw Fault{"the upload queue is not quiet 180 s after the restart; its rows:\n" +
                  devices_->hostQuery("SELECT nodeInode, name, status, attempts, lastError, "
                                      "nextAttemptAt FROM uploads") +
                  "\npending renames:\n" + devices_->hostQuery("SELECT * FROM pending_renames")};
    }
  }

  void compareMount() {
    compareListing("after the clean restart");
    for (const auto& [file, content] : model_.files()) {
      auto [error, found] = readWhole(path(file));
      if (error != 0) throw Fault{"reading " + file + " at the end: " + errorName(error)};
      if (found != content) {
        throw Fault{"the mount reads " + file +
                    " at the end otherwise than saved: " + difference(content, found)};
      }
    }
  }

  void expectNoFailedUpload() {
    const std::string failed = devices_->hostQuery(
        "SELECT name || ': ' || coalesce(lastError, '') FROM uploads WHERE status = 'failed'");
    if (!failed.empty()) throw Fault{"failed uploads at the end:\n" + failed};
  }

  // What another device lists, downloads and decrypts against the model.
  void compareOtherDevice() {
    std::map<std::string, std::string> sums = devices_->otherDeviceSums();
    std::set<std::string> listedRoot;
    for (std::string& name : devices_->otherDeviceListing()) {
      if (!kSystemNames.contains(name)) listedRoot.insert(std::move(name));
    }
    std::set<std::string> listedFolder;
    for (std::string& name : devices_->otherDeviceListing(WorkloadModel::kFolder)) {
      listedFolder.insert(std::move(name));
    }
    std::set<std::string> conflicts;
    for (const auto& [file, digest] : sums) {
      if (file.find(" (conflict ") != std::string::npos) conflicts.insert(file);
    }
    if (!conflicts.empty()) throw Fault{"conflict copies on the server: " + joined(conflicts)};
    if (listedRoot != expectedNames("") || listedFolder != expectedNames(WorkloadModel::kFolder)) {
      throw Fault{"another device lists / as " + joined(listedRoot) + " and /" +
                  WorkloadModel::kFolder + " as " + joined(listedFolder) +
                  " where the model holds " + joined(expectedNames("")) + " and " +
                  joined(expectedNames(WorkloadModel::kFolder))};
    }
    for (const auto& [file, content] : model_.files()) {
      auto stored = sums.find(file);
      if (stored == sums.end() || stored->second != digestOf(content)) {
        const std::string found = devices_->otherDeviceContent(file);
        throw Fault{"another device reads " + file +
                    " otherwise than saved: " + difference(content, found)};
      }
    }
  }

  SeedRun run_;
  Shape shape_;
  std::mt19937_64 random_;
  fs::path folder_;
  // Holds the answers of session openings in a calm run; opened before the server goes.
  std::shared_ptr<Gate> calm_ = std::make_shared<Gate>();
  FakeDriveServer server_;
  GateOpener calmOpener_{calm_};
  std::optional<DriveDevices> devices_;
  WorkloadModel model_;
  std::vector<std::string> log_;
};

// Runs each seed in a folder of its own; every failure names its seed. With QUILLBOX_KEEP_WORK
// set, the folder (the devices' databases, staging files and logs) stays as
// <tmp>/quillbox-workload-<seed> once the seed has run.
void runSeeds(const std::vector<SeedRun>& runs) {
  const bool keep = std::getenv("QUILLBOX_KEEP_WORK") != nullptr;
  // Should the program be stopped or killed midway, the seed's host, mount and folder go too.
  WorkCleaner cleaner;
  for (const SeedRun& run : runs) {
    std::optional<TempDir> temporary;
    fs::path folder;
    if (keep) {
      folder = fs::temp_directory_path() / ("quillbox-workload-" + std::to_string(run.seed));
      fs::remove_all(folder);
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
    } else {
      folder = temporary.emplace().path();
    }
    cleaner.entered(folder, keep);
    {
      MountWorkload workload(run, folder);
      try {
        workload.run();
      } catch (const Fault& fault) {
        ADD_FAILURE() << workload.report(fault.text);
      } catch (const DeviceError& error) {
        ADD_FAILURE() << workload.report("a device failed: " + error.text);
      } catch (const std::exception& error) {
        ADD_FAILURE() << workload.report(std::string("the harness failed: ") + error.what());
      }
    }  // its host killed and its mount taken away
    temporary.reset();
    cleaner.left();
  }
}

constexpr std::size_t kMaxOperations = 100000;
constexpr std::uint64_t kMaxSeeds = 1000000;

// A knob of the environment that holds no value it takes.
struct KnobError {
  std::string text;
};

[[noreturn]] void refuseKnob(const char* name, const std::string& takes, const std::string& got) {
  throw KnobError{std::string(name) + " takes " + takes + ", got '" + got + "'"};
}

// The whole number `text` spells in decimal, without sign, leading zero or anything after it.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The seeds that `seeds` names ("17" or "1-200"), with `operations` operations each (the
// default when absent) and calm when `calm` is "1"; none when `seeds` is absent or empty. Throws
// KnobError naming the knob that holds anything else: a range that runs backwards, a count of
// operations that is none or beyond kMaxOperations, a sign, a fraction or trailing text.
std::vector<SeedRun> seedsOf(const char* seeds, const char* operations, const char* calm) {
  if (seeds == nullptr || *seeds == '\0') return {};
  const std::string text = seeds;
  const std::size_t dash = text.find('-');
  const std::optional<std::uint64_t> first = wholeNumber(std::string_view(text).substr(0, dash));
  const std::optional<std::uint64_t> last =
      dash == std::string::npos ? first : wholeNumber(std::string_view(text).substr(dash + 1));
  if (!first || !last || *first > *last) {
    refuseKnob("QUILLBOX_WORKLOAD_SEEDS", "a seed or a range FIRST-LAST with FIRST <= LAST", text);
  }
  // One process runs its seeds one after another: a range no run ends is a slip.
  if (*last - *first >= kMaxSeeds) {
    refuseKnob("QUILLBOX_WORKLOAD_SEEDS",
               "a range of at most " + std::to_string(kMaxSeeds) + " seeds", text);
  }
  std::size_t count = kDefaultLongOperations;
  if (operations != nullptr) {
    const std::optional<std::uint64_t> value = wholeNumber(operations);
    if (!value || *value == 0 || *value > kMaxOperations) {
      refuseKnob("QUILLBOX_WORKLOAD_OPERATIONS",
                 "a whole number from 1 to " + std::to_string(kMaxOperations), operations);
    }
    count = static_cast<std::size_t>(*value);
  }
  const std::string calmText = calm ? calm : "";
  if (!calmText.empty() && calmText != "0" && calmText != "1") {
    refuseKnob("QUILLBOX_WORKLOAD_CALM", "0 or 1", calmText);
  }
  std::vector<SeedRun> runs;
  for (std::uint64_t seed = *first;; ++seed) {
    runs.push_back({seed, count, calmText == "1"});
    if (seed == *last) break;  // also where the last seed is the largest number
  }
  return runs;
}

// The seeds the environment's knobs name (see seedsOf).
std::vector<SeedRun> seedsFromEnvironment() {
  return seedsOf(std::getenv("QUILLBOX_WORKLOAD_SEEDS"),
                 std::getenv("QUILLBOX_WORKLOAD_OPERATIONS"),
                 std::getenv("QUILLBOX_WORKLOAD_CALM"));
}

TEST(WorkloadKnobsTest, WhatNoKnobTakesIsRefusedWithALineNamingIt) {
  const std::string seeds =
      "QUILLBOX_WORKLOAD_SEEDS takes a seed or a range FIRST-LAST with "
      "FIRST <= LAST, got ";
  const std::string operations =
      "QUILLBOX_WORKLOAD_OPERATIONS takes a whole number from 1 to 100000, got ";
  struct Case {
    const char* seeds;
    const char* operations;
    const char* calm;
    std::string refusal;
  } cases[] = {
      {"5-3", nullptr, nullptr, seeds + "'5-3'"},
      {"abc", nullptr, nullptr, seeds + "'abc'"},
      {"-4", nullptr, nullptr, seeds + "'-4'"},
      {"3-", nullptr, nullptr, seeds + "'3-'"},
      {"1-2-3", nullptr, nullptr, seeds + "'1-2-3'"},
      {"07", nullptr, nullptr, seeds + "'07'"},
      {"1.5", nullptr, nullptr, seeds + "'1.5'"},
      {" 4", nullptr, nullptr, seeds + "' 4'"},
      {"18446744073709551616", nullptr, nullptr, seeds + "'18446744073709551616'"},
      {"1-18446744073709551615", nullptr, nullptr,
       "QUILLBOX_WORKLOAD_SEEDS takes a range of at most 1000000 seeds, got "
       "'1-18446744073709551615'"},
      {"5-1000005", nullptr, nullptr,
       "QUILLBOX_WORKLOAD_SEEDS takes a range of at most 1000000 seeds, got '5-1000005'"},
      {"1", "-1", nullptr, operations + "'-1'"},
      {"1", "0", nullptr, operations + "'0'"},
      {"1", "", nullptr, operations + "''"},
      {"1", "100001", nullptr, operations + "'100001'"},
      {"1", "18446744073709551615", nullptr, operations + "'18446744073709551615'"},
      {"1", "60x", nullptr, operations + "'60x'"},
      {"1", "+60", nullptr, operations + "'+60'"},
      {"1", "60", "yes", "QUILLBOX_WORKLOAD_CALM takes 0 or 1, got 'yes'"},
      {"1", "60", "2", "QUILLBOX_WORKLOAD_CALM takes 0 or 1, got '2'"},
  };
  for (const Case& c : cases) {
    try {
      seedsOf(c.seeds, c.operations, c.calm);
      ADD_FAILURE() << c.seeds << " / " << (c.operations ? c.operations : "-") << " / "
                    << (c.calm ? c.calm : "-") << " was taken";
    } catch (const KnobError& error) {
      EXPECT_EQ(error.text, c.refusal);
    }
  }
}

TEST(WorkloadKnobsTest, SeedsAndRangesRunWithTheirOperationsAndMode) {
  auto described = [](const std::vector<SeedRun>& runs) {
    std::string text;
    for (const SeedRun& run : runs) {
      text +=
          std::to_string(run.seed) + ":" + std::to_string(run.operations) + (run.calm ? "c " : " ");
    }
    return text;
  };
  EXPECT_EQ(described(seedsOf(nullptr, "60", "1")), "");
  EXPECT_EQ(described(seedsOf("", nullptr, nullptr)), "");
  EXPECT_EQ(described(seedsOf("17", nullptr, nullptr)), "17:150 ");
  EXPECT_EQ(described(seedsOf("0", "1", "0")), "0:1 ");
  EXPECT_EQ(described(seedsOf("3-5", "60", "1")), "3:60c 4:60c 5:60c ");
  EXPECT_EQ(described(seedsOf("9-9", "100000", "")), "9:100000 ");
  EXPECT_EQ(described(seedsOf("18446744073709551614-18446744073709551615", "2", nullptr)),
            "18446744073709551614:2 18446744073709551615:2 ");
}

constexpr const char* kNeedsMounts = "the workload needs root and /dev/fuse to mount";

// A bad knob fails here even where nothing can mount: it would fail wherever the seeds run.
TEST(MountWorkloadTest, SeededRunsEndAsTheModelSays) {
  std::vector<SeedRun> runs;
  try {
    runs = seedsFromEnvironment();
  } catch (const KnobError& error) {
    FAIL() << error.text;
  }
  if (!canMountFuseVolume()) GTEST_SKIP() << kNeedsMounts;
  if (runs.empty()) runs.assign(std::begin(kSeeds), std::end(kSeeds));
  runSeeds(runs);
}

// The seeds whose faults were mended, racing: run with --gtest_also_run_disabled_tests.
TEST(MountWorkloadTest, DISABLED_MendedSeeds) {
  if (!canMountFuseVolume()) GTEST_SKIP() << kNeedsMounts;
  runSeeds({std::begin(kMendedSeeds), std::end(kMendedSeeds)});
}

}  // namespace
}  // namespace varnel::testing
