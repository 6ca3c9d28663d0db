// Varnel/diagnostics/system_log.h
//
// The part of the systemd journal that a diagnostics report carries: the entries of the last
// minutes that concern the product and the system's file-system services, as readable lines.
//
// On Linux the log is the systemd journal, read as a stream through `journalctl -o json --reverse
// --since`, newest entry first, and filtered in this process by the six clauses below (journalctl
// itself can only match fields exactly). Only what a report can hold is kept: reading ends once
// the next selected entry would not fit, and the time it may take is bounded. The
// product's Logger writes its subsystem and category as journal fields of their own
// (QUILLBOX_SUBSYSTEM, QUILLBOX_CATEGORY; see Varnel/platform/os/logger.h). An entry is selected
// when one clause holds, where process is the entry's _COMM (else its SYSLOG_IDENTIFIER),
// subsystem its QUILLBOX_SUBSYSTEM, category its QUILLBOX_CATEGORY and message its MESSAGE, and
// "contains" ignores case:
//  1. process is "fskitd", "fskit_agent" or "FSKitModuleManagement";
//  2. subsystem begins with "com.apple.FSKit";
//  3. (subsystem begins with "com.apple.extensionkit" or "com.apple.PlugInKit", or process is
//     "pkd", "extensionkitservice" or "lsd") and message contains "fskit" or "quillbox";
//  4. subsystem is "app.quillbox" and category is "app", "setup", "mount", "auth" or "keys";
//  5. subsystem begins with "app.quillbox.";
//  6. subsystem does not begin with "app.quillbox" (an entry without one included) and message
//     contains "quillbox".
// A field that an entry lacks matches no test but the negated one of clause 6. Only entries of
// trusted senders are selected: those whose sender the journal itself recorded (its trusted field
// _UID, which no sender can set) as root or as the reader. Any user may log the product's fields
// or name, and another user's log must not leave the machine in this user's report; nor may the
// kernel's messages, which have no _UID and which the kernel writes for any user's process (a
// crash of a program that merely calls itself "quillbox").

#ifndef VARNEL_DIAGNOSTICS_SYSTEM_LOG_H_
#define VARNEL_DIAGNOSTICS_SYSTEM_LOG_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Varnel/diagnostics/command.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// Implementations may be used from any thread.
class SystemLog {
 public:
  // What was read of the log. Plain value.
  struct Extract {
    // 0 when the log was read; else the reading tool's status (-1: it never started).
    std::int32_t status = -1;
    // The selected entries, one readable line each, oldest first, joined by line feeds; when the
    // status is not 0, followed by why on a line of its own (or only why).
    std::string text;
    // Whether older selected entries of the window were left out to keep within the limit.
    bool truncated = false;

    friend bool operator==(const Extract&, const Extract&) = default;
  };

  virtual ~SystemLog() = default;

  // The newest selected entries of the last `window` whose lines, joined, take at most `maxBytes`
  // bytes. Never throws (but std::bad_alloc).
  virtual Extract recent(std::chrono::minutes window, std::size_t maxBytes,
                         std::stop_token stop) const = 0;
};

// The systemd journal through journalctl. Stateless apart from its collaborators.
class JournalLog final : public SystemLog {
 public:
  // How long journalctl may run.
  static constexpr std::chrono::seconds timeout{60};

  // Reads through the tool at `journalctl` (DiagnosticsPlaces::journalctlTool in the product),
  // run by `command`; `clock` gives the time the window ends at. Both must outlive this.
  JournalLog(const Command& command, const Clock& clock, std::string journalctl);

  // Reads through systemd's tool where it is installed.
  static JournalLog forThisSystem(const Command& command, const Clock& clock);

  // The fields of an entry that the selection and the lines read.
  static constexpr std::string_view outputFields =
      "_COMM,SYSLOG_IDENTIFIER,QUILLBOX_SUBSYSTEM,QUILLBOX_CATEGORY,MESSAGE,PRIORITY,_PID,_UID";

  // Runs journalctl with "-o", "json", "--all", "--no-pager", "--reverse",
  // "--output-fields=<outputFields>", "--since=@<seconds>" (now less `window`, on the clock) and
  // the matches "_UID=0" and "_UID=<reader>" (root's and the reader's entries), under `timeout`
  // on the clock (or until `stop`), and reads its standard output as it comes, newest entry first,
  // holding one entry's text besides what it keeps. Each selected entry's line is kept while the
  // kept lines, joined, take at most `maxBytes` bytes; the first that would not fit ends the
  // reading: the tool is stopped, and the extract has status 0 and `truncated` set. An entry whose
  // JSON text is longer than 8 × `maxBytes` (more than its line could take) is passed over unread.
  // Otherwise the status is the tool's; when it is not 0, the tool's standard error follows the
  // selected lines on a line of its own. The unselected entries are never part of the text.
  Extract recent(std::chrono::minutes window, std::size_t maxBytes,
                 std::stop_token stop) const override;

  // Whether the journal entry `entry` (one object of journalctl's JSON) is selected (see the top
  // of this file); `reader` is the uid of the process that reads the log.
  static bool selects(const nlohmann::json& entry, uid_t reader);

  // The selected entries of `output` (one JSON object per line; other lines are passed over), one
  // line each, in their order, joined by line feeds: "<UTC time to the millisecond> <level>
  // <process>[<pid>]
  // [<subsystem>:<category>] <message>", the bracketed subsystem only when the entry has one, the
  // level "E" (priority 0 to 3), "W" (4), "I" (5 and 6), "D" (7) or "-". Further lines (of a
  // message, or of any field) are indented with a tab, so that no entry can pass for several.
  static std::string selectedLines(std::string_view output, uid_t reader);

 private:
  // Constant after construction.
  const Command& command_;
  const Clock& clock_;
  const std::string journalctl_;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_SYSTEM_LOG_H_
