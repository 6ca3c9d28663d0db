// Varnel/diagnostics/crash_reports.h
//
// Finds the recent crashes of the product's processes and of the system's programs that serve its
// file system, and boils each down to a short `CrashReports::Summary`: which process crashed, when,
// on which system and application version, with what exception and termination reason, the
// application-specific lines and the first frames of the crashed thread.
//
// Two sources are read, neither written: crash-report files (one line of JSON as header, then the
// JSON body) in the report folders, and, on Linux, the crash records that systemd-coredump keeps,
// through `CoredumpJournal`. Which folders and which process names count comes from
// DiagnosticsPlaces.

#ifndef VARNEL_DIAGNOSTICS_CRASH_REPORTS_H_
#define VARNEL_DIAGNOSTICS_CRASH_REPORTS_H_

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Varnel/diagnostics/coredump_journal.h"
#include "Varnel/diagnostics/diagnostics_places.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// Stateless apart from its collaborators: `recent` may be called from several threads at once.
class CrashReports final {
 public:
  // One crash. Plain value, compared field by field. JSON form: an object with the field names as
  // keys, in this order; "exception" and "termination" left out when absent (and read as absent
  // when missing or null), every other key always written and required when read.
  struct Summary {
    std::string file;                        // the report's file name; "" for a crash record
    std::string process;                     // the crashed process's name; "" when none is named
    std::string timestamp;                   // the header's time stamp as written; "" when absent
    std::string osVersion;                   // the header's system version; "" when absent
    std::string appVersion;                  // the header's application version; "" when absent
    std::optional<std::string> exception;    // absent without an exception object
    std::optional<std::string> termination;  // absent without a termination object
    std::vector<std::string> details;        // the application-specific information lines
    std::vector<std::string> frames;         // at most 12 formatted frames of the crashed thread

    static constexpr auto codingFields() {
      return std::tuple{requiredField("file", &Summary::file),
                        requiredField("process", &Summary::process),
                        requiredField("timestamp", &Summary::timestamp),
                        requiredField("osVersion", &Summary::osVersion),
                        requiredField("appVersion", &Summary::appVersion),
                        optionalField("exception", &Summary::exception),
                        optionalField("termination", &Summary::termination),
                        requiredField("details", &Summary::details),
                        requiredField("frames", &Summary::frames)};
    }
    friend bool operator==(const Summary&, const Summary&) = default;
  };

  // The processes whose crashes count; a report file's name starts with one of them and "-".
  static constexpr const auto& crashProcessNames = DiagnosticsPlaces::crashProcessNames;
  // How many frames of the crashed thread a summary keeps.
  static constexpr std::size_t framesPerReport = 12;
  // The largest report file that is read; a larger one is skipped like an unreadable one.
  static constexpr std::size_t maxReportBytes = 16 << 20;

  // Where the crashes are looked for.
  struct Sources {
    std::vector<std::filesystem::path> folders;  // report folders, in order
    std::vector<std::string> processNames;       // names that count, for files and records alike
  };

  // The folders and names of DiagnosticsPlaces.
  static Sources productSources();

  // `clock` gives the current time; `journal` the crash records. Both must outlive this.
  CrashReports(const Clock& clock, const CoredumpJournal& journal, Sources sources);

  // The summaries of at most `limit` crashes of the last `days` days, newest first; never fails.
  //
  // A crash counts when it is later than now less `days` × 86400 seconds (strictly): a report
  // file by its modification time, a crash record by its time. Report files count when their
  // extension is exactly "ips", their name starts with one of the process names and "-", and the
  // entry itself (a link is not followed) belongs to this process's user or to root: other users
  // may write to a system report folder, and what they put there is not this user's. Each
  // folder's files are taken in name order, the folders in their order, then the crash records in
  // the journal's order; among crashes of the same time that order stands. Only the newest `limit`
  // are read, each opened without following a link: a file that cannot be read (a link, not a
  // regular file, no longer this user's or root's, larger than maxReportBytes) or parsed is
  // dropped, not replaced by an older one. Missing or unreadable folders and an unavailable
  // journal give nothing. With `limit` 0 nothing is read and the journal not asked.
  // REQUIRES: limit is not negative.
  std::vector<Summary> recent(int days, std::size_t limit) const;

  // The summary of one report file (`bytes`, named `fileName`), or nothing when the bytes have no
  // line feed or the line before the first one is not a JSON object. A body after it that is not
  // a JSON object counts as an empty one.
  static std::optional<Summary> parse(std::string_view bytes, const std::string& fileName);

  // The first `count` frames of the body's crashed thread ("faultingThread" when it is an
  // integer, else the first), each formatted by formatFrame with the body's "usedImages" names;
  // empty when the threads or that thread's frames are not lists of objects or the index is out of
  // range.
  static std::vector<std::string> faultingFrames(const nlohmann::json& body, std::size_t count);

  // One frame as "<image> <symbol>", or "<image> +<imageOffset>" (0 when it has none), where the
  // image is imageNames[frame's "imageIndex"] when that index is valid, else "?".
  static std::string formatFrame(const nlohmann::json& frame,
                                 std::span<const std::string> imageNames);

  // The summary of one crash record: the process, the time as the API's date text, the signal
  // as the exception ("SIGSEGV"; "signal <n>" for a number without a name); no frames.
  static Summary summary(const CoredumpJournal::Record& record);

 private:
  struct Candidate;

  // The report files of `folders` (open, in the order of the sources; invalid for a folder that
  // could not be opened) later than `cutoff`.
  std::vector<Candidate> reportFiles(const std::vector<FileDescriptor>& folders, Date cutoff) const;
  bool counts(std::string_view fileName) const;

  // Constant after construction.
  const Clock& clock_;
  const CoredumpJournal& journal_;
  const Sources sources_;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_CRASH_REPORTS_H_
