// Feeds arbitrary bytes to every reader of the diagnostics' outside input (crash-report files,
// crash records, the loop-device and disk-image listings, the plug-in tool's text, desktop
// entries, the journal's JSON lines, os-release files): none may crash, a summary keeps at most 12
// frames and survives its JSON form, every listed image has a mount point, the journal's selected
// lines are well-formed UTF-8 with no more entries than input lines, and a system always has a
// name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Varnel/diagnostics/coredump_journal.h"
#include "Varnel/diagnostics/crash_reports.h"
#include "Varnel/diagnostics/desktop_entry.h"
#include "Varnel/diagnostics/disk_image_tool.h"
#include "Varnel/diagnostics/installation.h"
#include "Varnel/diagnostics/system_facts.h"
#include "Varnel/diagnostics/system_log.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/platform/icu/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto summary = CrashReports::parse(bytes, "Tolvane-1.ips")) {
    if (summary->frames.size() > CrashReports::framesPerReport) std::abort();
    // Texts that are not UTF-8 cannot be written as JSON; those that are must come back whole.
    try {
      nlohmann::json written = APICoding::encodeJSON(*summary);
      if (APICoding::decodeJSON<CrashReports::Summary>(nlohmann::json::parse(written.dump())) !=
          *summary) {
        std::abort();
      }
    } catch (const nlohmann::json::type_error&) {
    }
  }
  CoredumpJournal::parseRecords(bytes);

  const std::vector<MountEntry> mounts = {{"/media/a", "ext4", "/dev/loop0"},
                                          {"/media/b", "ext4", "/dev/loop0p1"}};
  for (const Installation::DiskImage& image :
       Installation::diskImages(DiskImageTool::propertyListOf(bytes, mounts))) {
    if (image.mountPoints.empty()) std::abort();
  }
  for (const Installation::DiskImage& image : Installation::diskImages(bytes)) {
    if (image.mountPoints.empty()) std::abort();
  }
  for (const std::string& path : Installation::pluginkitPaths(bytes)) {
    if (path.empty() || path.front() != '/') std::abort();
  }
  if (auto entry = DesktopEntry::parse(bytes)) entry->program();

  std::string lines = JournalLog::selectedLines(bytes, 1000);
  std::size_t entries = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if ((i == 0 || lines[i - 1] == '\n') && lines[i] != '\t') ++entries;
  }
  std::size_t inputLines = 1;
  for (char c : bytes) inputLines += c == '\n';
  if (!unicode::isValidUtf8(lines) || entries > inputLines) std::abort();
  std::string name = SystemFacts::osVersionOf(unicode::decodeReplacingInvalid(bytes));
  if (name.empty() || !unicode::isValidUtf8(name)) std::abort();
  return 0;
}
