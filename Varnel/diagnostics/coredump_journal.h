// Varnel/diagnostics/coredump_journal.h
//
// The crashes systemd-coredump recorded, which records every crash in the journal, read through its
// tool `coredumpctl --json=short list`. Where the tool is not installed (or no journal runs) there
// are simply no records; nothing is made up.

#ifndef VARNEL_DIAGNOSTICS_COREDUMP_JOURNAL_H_
#define VARNEL_DIAGNOSTICS_COREDUMP_JOURNAL_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/diagnostics/command.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

// Stateless apart from its collaborators; `records` may be called from several threads at once.
class CoredumpJournal final {
 public:
  // One recorded crash. Plain value.
  struct Record {
    Date time;                  // when the process crashed
    std::string process;        // the file name of its executable ("" when not recorded)
    std::optional<int> signal;  // the signal that ended it, when recorded

    friend bool operator==(const Record&, const Record&) = default;
  };

  // How long the tool may run.
  static constexpr std::chrono::seconds timeout{30};

  // Reads through the tool at `tool` (DiagnosticsPlaces::coredumpctlTool in the product), run by
  // `command`, which must outlive this.
  CoredumpJournal(const Command& command, std::string tool);

  // Reads through systemd's tool where it is installed (DiagnosticsPlaces::coredumpctlTool).
  static CoredumpJournal forThisSystem(const Command& command);

  // The crashes recorded since `since` (inclusive, to the second) whose process is one of
  // `processNames`, in the tool's order. Runs the tool with "--json=short", "--since=@<seconds>"
  // and "list" under `timeout`; whatever its status, its standard output is read by
  // parseRecords. A tool that is missing or fails gives an empty list. Never throws (but
  // std::bad_alloc).
  std::vector<Record> records(Date since, const std::vector<std::string>& processNames) const;

  // The records in the tool's JSON output: one JSON array of objects (or one object), or else one
  // such JSON value per line, lines that are not JSON passed over. An object is a record when its
  // "time" is a non-negative integer of microseconds since 1970 that a Date can hold; "exe" gives
  // the process (its file name, without a " (deleted)" that the kernel adds to a replaced program)
  // when it is text, "sig" the signal when it is a positive integer. Any other value is passed
  // over.
  static std::vector<Record> parseRecords(std::string_view output);

 private:
  // Constant after construction.
  const Command& command_;
  const std::string tool_;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_COREDUMP_JOURNAL_H_
