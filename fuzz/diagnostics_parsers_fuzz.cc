// Feeds arbitrary bytes to every reader of the diagnostics' outside input (crash-report files,
// crash records, the loop-device and disk-image listings, the plug-in tool's text, desktop
// entries): none may crash, a summary keeps at most 12 frames and survives its JSON form, and
// every listed image has a mount point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Varnel/diagnostics/coredump_journal.h"
#include "Varnel/diagnostics/crash_reports.h"
#include "Varnel/diagnostics/desktop_entry.h"
#include "Varnel/diagnostics/disk_image_tool.h"
#include "Varnel/diagnostics/installation.h"
#include "Varnel/models/api_coding.h"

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
  return 0;
}
