/*
 * Turns the JSON listing of coredumpctl into crash records for a chosen set of program names. The
 * listing is fetched through Command, parsed as a whole or else line by line, and only then
 * filtered by name. A value that does not fit is skipped without an error, so one bad entry does
 * not cost the others.
 */
#include "Varnel/diagnostics/coredump_journal.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "Varnel/diagnostics/diagnostics_places.h"

namespace varnel {
namespace {

// The file name of an executable path, without the " (deleted)" the kernel adds to the path of a
// program that was replaced or removed while it ran.
std::string programName(std::string_view executable) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable.size() >= kDeleted.size() &&
      executable.substr(executable.size() - kDeleted.size()) == kDeleted) {
    executable.remove_suffix(kDeleted.size());
  }
  std::size_t slash = executable.rfind('/');
  // Text without a slash is the name itself; "/opt/a/tool (deleted)" is "/opt/a/tool" by now and
  // gives "tool".
  return std::string(slash == std::string_view::npos ? executable : executable.substr(slash + 1));
}

std::optional<CoredumpJournal::Record> recordOf(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto time = entry.find("time");
  // The parser stores integers from zero up as unsigned, so this turns away negative and
  // fractional times.
  if (time == entry.end() || !time->is_number_unsigned()) return std::nullopt;
  std::uint64_t microseconds = time->get<std::uint64_t>();
  // 1700000000123456 becomes 1700000000 seconds and 123456000 nanoseconds. Dividing before the
  // cast keeps even the largest unsigned value within int64.
  std::optional<Date> date =
      dateFromUnixTime(static_cast<std::int64_t>(microseconds / 1000000),
                       static_cast<std::int64_t>(microseconds % 1000000) * 1000);
  if (!date) return std::nullopt;
  CoredumpJournal::Record record{*date, "", std::nullopt};
  auto executable = entry.find("exe");
  if (executable != entry.end() && executable->is_string()) {
    record.process = programName(executable->get<std::string>());
  }
  auto signal = entry.find("sig");
  // A signal out of range is left out but the record stays. Values too big for int64 wrap to
  // negative and fail the first test; the upper bound keeps the cast to int exact.
  if (signal != entry.end() && signal->is_number_integer() && signal->get<std::int64_t>() > 0 &&
      signal->get<std::int64_t>() <= 1024) {
    record.signal = static_cast<int>(signal->get<std::int64_t>());
  }
  return record;
}

void appendRecords(const nlohmann::json& value, std::vector<CoredumpJournal::Record>& records) {
  if (!value.is_array()) {
    if (auto record = recordOf(value)) records.push_back(std::move(*record));
    return;
  }
  for (const nlohmann::json& entry : value) {
    if (auto record = recordOf(entry)) records.push_back(std::move(*record));
  }
}

}  // namespace

CoredumpJournal::CoredumpJournal(const Command& command, std::string tool)
    : command_(command), tool_(std::move(tool)) {}

CoredumpJournal CoredumpJournal::forThisSystem(const Command& command) {
  return CoredumpJournal(command, std::string(DiagnosticsPlaces::coredumpctlTool));
}

std::vector<CoredumpJournal::Record> CoredumpJournal::records(
    Date since, const std::vector<std::string>& processNames) const {
  // A date before 1970 asks from "@0", never a negative time.
  std::int64_t seconds = std::max<std::int64_t>(unixTime(since).seconds, 0);
  Command::Output listed =
      command_.run(tool_, {"--json=short", "--since=@" + std::to_string(seconds), "list"}, timeout);
  // A tool that never started leaves empty data, which is not JSON and has no lines, hence no
  // records.
  std::vector<Record> records = parseRecords(toString(listed.data));
  std::erase_if(records, [&](const Record& record) {
    return std::find(processNames.begin(), processNames.end(), record.process) ==
           processNames.end();
  });
  return records;
}

std::vector<CoredumpJournal::Record> CoredumpJournal::parseRecords(std::string_view output) {
  std::vector<Record> records;
  // Several values on separate lines are not one JSON document, so they come back discarded and go
  // to the loop below.
  nlohmann::json whole = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (!whole.is_discarded()) {
    appendRecords(whole, records);
    return records;
  }
  // One JSON value per line.
  while (!output.empty()) {
    std::size_t newline = output.find('\n');
    // Without a newline this takes all that remains, and the next statement empties `output`,
    // ending the loop.
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) appendRecords(value, records);
  }
  return records;
}

}  // namespace varnel
