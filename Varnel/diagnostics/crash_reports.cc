#include "Varnel/diagnostics/crash_reports.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "Varnel/models/api_coding.h"
#include "Varnel/platform/os/folder_entries.h"
#include "Varnel/platform/os/regular_file.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// `days` far enough for any Date, yet small enough for nanoseconds.
constexpr int kMaxDays = 100000;

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The text of a JSON value: a string as it is, anything else (a number in decimal) as JSON.
std::string plainText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::optional<std::string> exceptionOf(const nlohmann::json& body) {
  auto exception = body.find("exception");
  if (exception == body.end() || !exception->is_object()) return std::nullopt;
  std::vector<std::string> parts;
  for (const char* key : {"type", "signal", "subtype"}) {
    if (auto part = stringMember(*exception, key)) parts.push_back(std::move(*part));
  }
  return joined(parts, " ");
}

std::optional<std::string> terminationOf(const nlohmann::json& body) {
  auto termination = body.find("termination");
  if (termination == body.end() || !termination->is_object()) return std::nullopt;
  std::vector<std::string> parts;
  for (const char* key : {"namespace", "indicator"}) {
    auto part = termination->find(key);
    if (part != termination->end()) parts.push_back(plainText(*part));
  }
  return joined(parts, ": ");
}

// "key: line" for every line of every key of "asi", keys in code-point order (the order of the
// JSON object's keys, which UTF-8 byte order gives); nothing unless every value is a list of text.
std::vector<std::string> detailsOf(const nlohmann::json& body) {
  auto asi = body.find("asi");
  if (asi == body.end() || !asi->is_object()) return {};
  for (const auto& [key, lines] : asi->items()) {
    if (!lines.is_array()) return {};
    for (const nlohmann::json& line : lines) {
      if (!line.is_string()) return {};
    }
  }
  std::vector<std::string> details;
  for (const auto& [key, lines] : asi->items()) {
    for (const nlohmann::json& line : lines)
      details.push_back(key + ": " + line.get<std::string>());
  }
  return details;
}

bool isListOfObjects(const nlohmann::json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const auto& item) { return item.is_object(); });
}

// An integer member as an index below `size`, or nothing (negative, too large, not an integer).
std::optional<std::size_t> indexMember(const nlohmann::json& object, const char* key,
                                       std::size_t size) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto index = found->get<std::uint64_t>();
    return index < size ? std::optional<std::size_t>(index) : std::nullopt;
  }
  auto index = found->get<std::int64_t>();
  if (index < 0 || static_cast<std::uint64_t>(index) >= size) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// The users whose report files are read: this process's and root. Other users may write to a
// system report folder; a file of theirs, or a link of theirs to one of this user's files, must
// not enter this user's report.
std::array<uid_t, 2> reportOwners() { return {getuid(), 0}; }

bool isReportOwner(uid_t owner) {
  std::array<uid_t, 2> owners = reportOwners();
  return std::find(owners.begin(), owners.end(), owner) != owners.end();
}

// The modification time of the entry `name` of `folder` itself (a link is not followed), when it
// belongs to a report owner.
std::optional<Date> ownedModificationTime(const FileDescriptor& folder, const std::string& name) {
  struct stat info {};
  if (fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!isReportOwner(info.st_uid)) return std::nullopt;
  return dateFromUnixTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

FileDescriptor openFolder(const fs::path& folder) {
  int fd;
  do {
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

std::string signalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  if (abbreviation == nullptr) return "signal " + std::to_string(signal);
  return std::string("SIG") + abbreviation;
}

}  // namespace

// A report file or a crash record that may be summarised.
struct CrashReports::Candidate {
  Date time;
  std::size_t folder = 0;                         // the file's folder, by its index in the sources
  std::string file;                               // the file's name; empty for a record
  std::optional<CoredumpJournal::Record> record;  // set for a record
};

CrashReports::Sources CrashReports::productSources() {
  return Sources{DiagnosticsPlaces::crashReportFolders(),
                 std::vector<std::string>(crashProcessNames.begin(), crashProcessNames.end())};
}

CrashReports::CrashReports(const Clock& clock, const CoredumpJournal& journal, Sources sources)
    : clock_(clock), journal_(journal), sources_(std::move(sources)) {}

bool CrashReports::counts(std::string_view fileName) const {
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || fileName.substr(dot + 1) != "ips") return false;
  return std::any_of(
      sources_.processNames.begin(), sources_.processNames.end(), [&](const std::string& name) {
        return fileName.size() > name.size() && fileName.substr(0, name.size()) == name &&
               fileName[name.size()] == '-';
      });
}

std::vector<CrashReports::Candidate> CrashReports::reportFiles(
    const std::vector<FileDescriptor>& folders, Date cutoff) const {
  std::vector<Candidate> candidates;
  for (std::size_t folder = 0; folder < folders.size(); ++folder) {
    std::vector<std::string> files;
    if (folders[folder].valid()) {
      for (std::string& name : folderEntryNames(folders[folder])) {
        if (counts(name)) files.push_back(std::move(name));
      }
    }
    std::sort(files.begin(), files.end());
    for (std::string& file : files) {
      std::optional<Date> time = ownedModificationTime(folders[folder], file);
      if (time && *time > cutoff) {
        candidates.push_back({*time, folder, std::move(file), std::nullopt});
      }
    }
  }
  return candidates;
}

std::vector<CrashReports::Summary> CrashReports::recent(int days, std::size_t limit) const {
  if (limit == 0) return {};
  days = std::clamp(days, -kMaxDays, kMaxDays);
  const Date cutoff = clock_.now() - std::chrono::hours(24) * days;
  std::vector<FileDescriptor> folders;
  for (const fs::path& folder : sources_.folders) folders.push_back(openFolder(folder));
  std::vector<Candidate> candidates = reportFiles(folders, cutoff);
  for (CoredumpJournal::Record& record : journal_.records(cutoff, sources_.processNames)) {
    if (record.time > cutoff) candidates.push_back({record.time, 0, {}, std::move(record)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  if (candidates.size() > limit) candidates.resize(limit);

  std::vector<Summary> summaries;
  for (const Candidate& candidate : candidates) {
    if (candidate.record) {
      summaries.push_back(summary(*candidate.record));
      continue;
    }
    // Opened without following a link, and read only when it still belongs to a report owner:
    // the entry may have changed since it was listed.
    std::optional<std::string> bytes =
        readRegularFile(folders[candidate.folder], candidate.file, maxReportBytes, reportOwners());
    if (!bytes) continue;
    if (auto parsed = parse(*bytes, candidate.file)) {
      summaries.push_back(std::move(*parsed));
    }
  }
  return summaries;
}

std::optional<CrashReports::Summary> CrashReports::parse(std::string_view bytes,
                                                         const std::string& fileName) {
  std::size_t lineFeed = bytes.find('\n');
  if (lineFeed == std::string_view::npos) return std::nullopt;
  nlohmann::json header =
      nlohmann::json::parse(bytes.substr(0, lineFeed), nullptr, /*allow_exceptions=*/false);
  if (!header.is_object()) return std::nullopt;  // also when it did not parse
  nlohmann::json body =
      nlohmann::json::parse(bytes.substr(lineFeed + 1), nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) body = nlohmann::json::object();

  Summary summary;
  summary.file = fileName;
  summary.process =
      stringMember(header, "name").value_or(stringMember(body, "procName").value_or(""));
  summary.timestamp = stringMember(header, "timestamp").value_or("");
  summary.osVersion = stringMember(header, "os_version").value_or("");
  summary.appVersion = stringMember(header, "app_version").value_or("");
  summary.exception = exceptionOf(body);
  summary.termination = terminationOf(body);
  summary.details = detailsOf(body);
  summary.frames = faultingFrames(body, framesPerReport);
  return summary;
}

std::vector<std::string> CrashReports::faultingFrames(const nlohmann::json& body,
                                                      std::size_t count) {
  if (!body.is_object()) return {};
  auto threads = body.find("threads");
  if (threads == body.end() || !isListOfObjects(*threads)) return {};
  std::vector<std::string> imageNames;
  auto images = body.find("usedImages");
  if (images != body.end() && isListOfObjects(*images)) {
    for (const nlohmann::json& image : *images) {
      imageNames.push_back(stringMember(image, "name").value_or("?"));
    }
  }
  std::optional<std::size_t> index;
  auto faulting = body.find("faultingThread");
  if (faulting != body.end() && faulting->is_number_integer()) {
    index = indexMember(body, "faultingThread", threads->size());
  } else {
    index = threads->empty() ? std::nullopt : std::optional<std::size_t>(0);
  }
  if (!index) return {};
  const nlohmann::json& thread = (*threads)[*index];
  auto frames = thread.find("frames");
  if (frames == thread.end() || !isListOfObjects(*frames)) return {};
  std::vector<std::string> formatted;
  for (std::size_t i = 0; i < frames->size() && i < count; ++i) {
    formatted.push_back(formatFrame((*frames)[i], imageNames));
  }
  return formatted;
}

std::string CrashReports::formatFrame(const nlohmann::json& frame,
                                      std::span<const std::string> imageNames) {
  if (!frame.is_object()) return "? +0";
  std::optional<std::size_t> index = indexMember(frame, "imageIndex", imageNames.size());
  std::string line = (index ? imageNames[*index] : std::string("?")) + " ";
  if (auto symbol = stringMember(frame, "symbol")) return line + *symbol;
  auto offset = frame.find("imageOffset");
  if (offset != frame.end() && offset->is_number_integer()) return line + "+" + offset->dump();
  return line + "+0";
}

CrashReports::Summary CrashReports::summary(const CoredumpJournal::Record& record) {
  Summary summary;
  summary.process = record.process;
  summary.timestamp = APICoding::formatDate(record.time);
  if (record.signal) summary.exception = signalName(*record.signal);
  return summary;
}

}  // namespace varnel
