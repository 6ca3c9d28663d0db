// Varnel/upload/upload_names.h
//
// The fallback names an upload offers the server: alternative names for a new file whose name is
// taken among its siblings ("Report (2).pdf"), and the dated name of a conflict copy for a change
// made on an older version ("Report (conflict 2025-03-07 0905).pdf"). Names are measured in UTF-16
// code units, as the server counts them, and fitted to 255 units by shortening the base name by
// whole user-perceived characters, so that no surrogate pair, combining sequence, emoji sequence
// or flag is ever cut in half.
//
// Names are UTF-8. A name that is not well-formed UTF-8 (none reaches here from the database,
// which stores only well-formed names) is first decoded with every ill-formed subpart replaced by
// U+FFFD, so that the result is always well-formed. Stateless; every function may run on any
// thread and none fails.

#ifndef VARNEL_UPLOAD_UPLOAD_NAMES_H_
#define VARNEL_UPLOAD_UPLOAD_NAMES_H_

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Varnel/platform/base/date.h"

namespace varnel {

// The longest name, in UTF-16 code units.
inline constexpr std::size_t kMaximumNameUnits = 255;

// The name cut before its extension: (base, extension) with the extension starting at the last
// "." that is a character of its own ("archive.tar.gz" gives ("archive.tar", ".gz")). A directory
// is never split, nor is a name without such a dot, with the dot as its first character
// (".bashrc") or as its last (("notes.", "")); those give (name, "").
std::pair<std::string, std::string> splitNameExtension(std::string_view name, bool isDirectory);

// base + middle + extension, with the base shortened from its end, one user-perceived character
// at a time, until the whole is at most 255 UTF-16 units. The middle and the extension are never
// shortened and the base keeps at least one character, so when middle and extension alone take
// 254 units or more the result may be longer than 255.
std::string fitNameLength(std::string_view base, std::string_view middle,
                          std::string_view extension);

// The name of a conflict copy made at `date`: the base, " (conflict YYYY-MM-DD HHMM)" with the
// date's parts in UTC (whatever the process's time zone), then the extension, fitted to 255 units:
// "Budget.xlsx" at 2024-12-31T23:59:30Z gives "Budget (conflict 2024-12-31 2359).xlsx".
std::string makeConflictName(std::string_view name, Date date);

// Whether a name key (NodeRecord::makeNameKey, the key the database stores names under) is taken
// among a file's siblings.
using NameKeyTaken = std::function<bool(const std::string& nameKey)>;

// Up to 20 names for a file called `name` whose name is taken: the base without a trailing
// " (<digits>)" (removed once), then " (n)" for n = 1, 2, ... up to 9,999, then the extension,
// each fitted to 255 units, skipping every candidate whose name key `taken` says is taken. "Report
// (3).pdf" among "report.pdf", "report (1).pdf" and "report (3).pdf" gives "Report (2).pdf",
// "Report (4).pdf", ... "Report (22).pdf". Fewer than 20 names only when the numbers up to 9,999
// run out. `taken` is asked about each candidate in turn, once, and about nothing else; an
// exception it throws passes to the caller.
std::vector<std::string> makeAltNames(std::string_view name, bool isDirectory,
                                      const NameKeyTaken& taken);

// makeAltNames with the name keys taken given whole.
std::vector<std::string> makeAltNames(std::string_view name, bool isDirectory,
                                      const std::set<std::string>& existingNameKeys);

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOAD_NAMES_H_
