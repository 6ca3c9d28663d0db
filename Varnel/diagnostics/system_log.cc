#include "Varnel/diagnostics/system_log.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "Varnel/diagnostics/diagnostics_places.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/icu/unicode.h"

namespace varnel {
namespace {

using namespace std::string_view_literals;

constexpr std::array kServiceProcesses = {"fskitd"sv, "fskit_agent"sv, "FSKitModuleManagement"sv};
constexpr std::array kRegistryProcesses = {"pkd"sv, "extensionkitservice"sv, "lsd"sv};
constexpr std::array kProductCategories = {"app"sv, "setup"sv, "mount"sv, "auth"sv, "keys"sv};

template <std::size_t N>
bool isOneOf(const std::optional<std::string>& value, const std::array<std::string_view, N>& set) {
  if (!value) return false;
  for (std::string_view member : set) {
    if (*value == member) return true;
  }
  return false;
}

bool beginsWith(const std::optional<std::string>& value, std::string_view prefix) {
  return value && value->starts_with(prefix);
}

// A journal field as text: a string as it is, an array of byte values (journalctl's form for a
// value that is not UTF-8) decoded with replacements; anything else (absent, null for a value too
// large to show) is none.
std::optional<std::string> field(const nlohmann::json& entry, const char* name) {
  auto found = entry.find(name);
  if (found == entry.end()) return std::nullopt;
  if (found->is_string()) return unicode::decodeReplacingInvalid(found->get<std::string>());
  if (!found->is_array()) return std::nullopt;
  std::string bytes;
  for (const nlohmann::json& byte : *found) {
    if (!byte.is_number_integer() || byte.get<std::int64_t>() < 0 ||
        byte.get<std::int64_t>() > 255) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(byte.get<std::int64_t>()));
  }
  return unicode::decodeReplacingInvalid(bytes);
}

std::optional<std::int64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<std::string> process(const nlohmann::json& entry) {
  if (auto name = field(entry, "_COMM")) return name;
  return field(entry, "SYSLOG_IDENTIFIER");
}

bool mentions(const std::optional<std::string>& message, std::string_view word) {
  if (!message) return false;
  std::optional<std::string> lower = unicode::lowercased(*message);
  return lower && lower->find(word) != std::string::npos;
}

// Whether the journal's own record of the sender (its trusted "_UID", which no sender can forge)
// names root or the reader. The kernel's messages have none: the kernel writes them for any
// user's process, naming it as that process chose to be called.
bool fromTrustedSender(const nlohmann::json& entry, uid_t reader) {
  std::optional<std::int64_t> uid = number(field(entry, "_UID"));
  return uid && (*uid == 0 || *uid == static_cast<std::int64_t>(reader));
}

std::string_view levelLetter(const std::optional<std::int64_t>& priority) {
  if (!priority || *priority < 0 || *priority > 7) return "-";
  if (*priority <= 3) return "E";
  if (*priority == 4) return "W";
  if (*priority <= 6) return "I";
  return "D";
}

std::string timeText(const std::optional<std::string>& microseconds) {
  std::optional<std::int64_t> value = number(microseconds);
  if (!value || *value < 0) return "-";
  std::optional<Date> date = dateFromUnixTime(*value / 1000000, (*value % 1000000) * 1000);
  return date ? formatUTCDate(*date, ' ', true) + "Z" : "-";
}

// `text` with a tab before each of its further lines.
std::string indented(std::string_view message) {
  std::string text;
  for (char c : message) {
    text += c;
    if (c == '\n') text += '\t';
  }
  return text;
}

std::string line(const nlohmann::json& entry) {
  std::optional<std::string> subsystem = field(entry, "QUILLBOX_SUBSYSTEM");
  std::string text = timeText(field(entry, "__REALTIME_TIMESTAMP"));
  text.append(" ").append(levelLetter(number(field(entry, "PRIORITY")))).append(" ");
  text.append(process(entry).value_or("?"));
  text.append("[").append(field(entry, "_PID").value_or("?")).append("] ");
  if (subsystem) {
    text.append("[").append(*subsystem).append(":");
    text.append(field(entry, "QUILLBOX_CATEGORY").value_or("")).append("] ");
  }
  return indented(text + field(entry, "MESSAGE").value_or(""));
}

// The line of the entry whose JSON text is `json`, when it is selected.
std::optional<std::string> selectedLine(std::string_view json, uid_t reader) {
  nlohmann::json entry = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (entry.is_discarded() || !JournalLog::selects(entry, reader)) return std::nullopt;
  return line(entry);
}

// The extract of journalctl's output, taken as it is read: entries newest first, each selected
// one's line kept until the next would not fit.
class ReverseExtract final {
 public:
  ReverseExtract(uid_t reader, std::size_t maxBytes)
      : reader_(reader), maxBytes_(maxBytes), maxEntryBytes_(8 * maxBytes) {}

  // Takes the next piece of output; returns whether more is wanted.
  bool take(std::string_view piece) {
    while (!full_ && !piece.empty()) {
      std::size_t end = piece.find('\n');
      std::string_view part = piece.substr(0, end);
      piece = end == std::string_view::npos ? std::string_view() : piece.substr(end + 1);
      if (!skipping_ && pending_.size() + part.size() > maxEntryBytes_) {
        // Too long for its line to fit: dropped as it comes instead of being held.
        skipping_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
      }
      if (!skipping_) pending_.append(part);
      if (end == std::string_view::npos) break;
      if (!skipping_) entry(pending_);
      pending_.clear();
      skipping_ = false;
    }
    return !full_;
  }

  // The last entry, when the output does not end with a line feed.
  void finish() {
    if (!full_ && !skipping_ && !pending_.empty()) entry(pending_);
    pending_.clear();
  }

  bool full() const { return full_; }

  // The kept lines, oldest first, joined by line feeds.
  std::string text() const {
    std::string text;
    text.reserve(bytes_);
    for (auto kept = lines_.rbegin(); kept != lines_.rend(); ++kept) {
      if (!text.empty()) text += '\n';
      text += *kept;
    }
    return text;
  }

 private:
  void entry(std::string_view json) {
    std::optional<std::string> selected = selectedLine(json, reader_);
    if (!selected) return;
    std::size_t size = selected->size() + (lines_.empty() ? 0 : 1);
    if (bytes_ + size > maxBytes_) {
      full_ = true;
      return;
    }
    bytes_ += size;
    lines_.push_back(std::move(*selected));
  }

  const uid_t reader_;
  const std::size_t maxBytes_;
  const std::size_t maxEntryBytes_;
  std::string pending_;             // the entry read so far
  bool skipping_ = false;           // the entry read so far is too long and is being dropped
  std::vector<std::string> lines_;  // newest first
  std::size_t bytes_ = 0;           // the size of text()
  bool full_ = false;
};

}  // namespace

JournalLog::JournalLog(const Command& command, const Clock& clock, std::string journalctl)
    : command_(command), clock_(clock), journalctl_(std::move(journalctl)) {}

JournalLog JournalLog::forThisSystem(const Command& command, const Clock& clock) {
  return JournalLog(command, clock, std::string(DiagnosticsPlaces::journalctlTool));
}

SystemLog::Extract JournalLog::recent(std::chrono::minutes window, std::size_t maxBytes,
                                      std::stop_token stop) const {
  const uid_t reader = getuid();
  std::int64_t since = unixTime(clock_.now() - window).seconds;
  ReverseExtract extract(reader, maxBytes);
  Command::Output run = command_.run(
      journalctl_,
      {"-o", "json", "--all", "--no-pager", "--reverse",
       "--output-fields=" + std::string(outputFields), "--since=@" + std::to_string(since),
       "_UID=0", "_UID=" + std::to_string(reader)},
      timeout, std::move(stop), [&extract](std::string_view piece) { return extract.take(piece); });
  if (extract.full()) return Extract{0, extract.text(), true};  // stopped here, on purpose
  extract.finish();
  if (run.status == -1) return Extract{-1, std::move(run.text), false};  // never started
  std::string text = extract.text();
  if (run.status != 0 && !run.text.empty()) {
    if (!text.empty()) text += '\n';
    text += run.text;  // the tool's standard error
  }
  return Extract{run.status, std::move(text), false};
}

bool JournalLog::selects(const nlohmann::json& entry, uid_t reader) {
  if (!entry.is_object() || !fromTrustedSender(entry, reader)) return false;
  std::optional<std::string> name = process(entry);
  std::optional<std::string> subsystem = field(entry, "QUILLBOX_SUBSYSTEM");
  std::optional<std::string> message = field(entry, "MESSAGE");
  bool registry = beginsWith(subsystem, "com.apple.extensionkit") ||
                  beginsWith(subsystem, "com.apple.PlugInKit") || isOneOf(name, kRegistryProcesses);
  return isOneOf(name, kServiceProcesses) || beginsWith(subsystem, "com.apple.FSKit") ||
         (registry && (mentions(message, "fskit") || mentions(message, "quillbox"))) ||
         (subsystem == "app.quillbox" &&
          isOneOf(field(entry, "QUILLBOX_CATEGORY"), kProductCategories)) ||
         beginsWith(subsystem, "app.quillbox.") ||
         (!beginsWith(subsystem, "app.quillbox") && mentions(message, "quillbox"));
}

std::string JournalLog::selectedLines(std::string_view output, uid_t reader) {
  std::string text;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::optional<std::string> selected = selectedLine(output.substr(0, end), reader);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!selected) continue;
    if (!text.empty()) text += '\n';
    text += *selected;
  }
  return text;
}

}  // namespace varnel
