// Varnel/diagnostics/desktop_entry.h
//
// The keys of a freedesktop.org desktop entry file (".desktop") that tell which program an entry
// starts: the group "Desktop Entry" with its "Type", "Exec", "TryExec" and "Hidden", read by the
// rules of the Desktop Entry Specification (escapes of string values, quoting of the Exec line).

#ifndef VARNEL_DIAGNOSTICS_DESKTOP_ENTRY_H_
#define VARNEL_DIAGNOSTICS_DESKTOP_ENTRY_H_

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// Plain value.
struct DesktopEntry {
  std::string type;                    // "Application", "Link", ...; "" when missing
  std::optional<std::string> exec;     // the Exec line, its string escapes resolved
  std::optional<std::string> tryExec;  // the TryExec value, its string escapes resolved
  bool hidden = false;                 // "Hidden=true": the entry counts as deleted

  // The entry in `text`, or nothing when it has no "[Desktop Entry]" group. Lines of other groups,
  // comments, localised keys ("Exec[de]") and lines that are not "key=value" are passed over; the
  // first value of a key counts.
  static std::optional<DesktopEntry> parse(std::string_view text);

  // The program the entry starts: "TryExec" when present, else the first argument of the Exec
  // line (a double-quoted argument unquoted, with its backslash escapes resolved), or nothing
  // when neither gives one.
  std::optional<std::string> program() const;

  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_DESKTOP_ENTRY_H_
