// Varnel/diagnostics/diagnostics_redactor.h
//
// Takes out of a text what must not leave the machine in a diagnostics report: the user's home
// folder path ("~"), the user and account names ("<user>"), paths on the product's volume, the
// secrets of share links, e-mail addresses, bearer tokens, secrets written as key and value, JSON
// web tokens and long hexadecimal or base64-like strings ("<redacted>", "<email>", "<jwt>",
// "<hex>", "<blob>"). Beside it,
// `keepLogTail` cuts a redacted log to its last bytes.
//
// Every text that comes from outside the product (tool output, logs, crash reports, paths) gets
// the full `redact`, and is redacted before it is cut: a cut first could split a secret into a
// piece that no rule recognises.
//
// A redactor is an immutable value: copies share its compiled patterns, and any thread may use any
// redactor at any time. No operation fails: every text gives a text. Bytes that are not UTF-8 are
// first replaced as the shared decoder replaces them (unicode::decodeReplacingInvalid), so every
// result is well-formed UTF-8.

#ifndef VARNEL_DIAGNOSTICS_DIAGNOSTICS_REDACTOR_H_
#define VARNEL_DIAGNOSTICS_DIAGNOSTICS_REDACTOR_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/diagnostics/crash_reports.h"
#include "Varnel/environment/drive_identifiers.h"

namespace varnel {

class DiagnosticsRedactor final {
 public:
  // `homePath`: the user's home folder, kept as given. `names`: the user and account names to
  // hide; only those longer than 2 user-perceived characters are kept, longest first, names of
  // equal length in the order given. `volumePaths`: where the product's volumes are mounted (by
  // default the mount helper's configured mount point); rule 1 runs once for each, in order (for a
  // volume below the home folder, also for the "~" form that the home step leaves of it), and ""
  // or none leaves it out.
  DiagnosticsRedactor(std::string homePath, const std::vector<std::string>& names,
                      std::vector<std::string> volumePaths = {
                          std::string(DriveIdentifiers::volumePath)});

  const std::string& homePath() const { return homePath_; }
  // The kept names, longest first, each as well-formed UTF-8.
  const std::vector<std::string>& names() const { return names_; }
  // The volumes of rule 1, each once, in the order given.
  const std::vector<std::string>& volumePaths() const { return volumePaths_; }

  // This redactor, with rule 1 also for those of `volumePaths` that it does not have yet (after
  // its own).
  DiagnosticsRedactor withVolumes(const std::vector<std::string>& volumePaths) const;

  // The full redaction, in this order:
  //  1. the home step: unless `homePath` is "" or "/", every occurrence of it becomes "~": a
  //     case-sensitive search blind to word boundaries (so "/home/anna" gives "~a" for the home
  //     "/home/ann") in which composed and decomposed forms of the same characters are equal;
  //  2. the rules of RedactionRules, the volume's and then the pattern rules, in order, each on
  //     the output of the one before;
  //  3. the name step: for each name in order, every case-insensitive occurrence that has no
  //     ASCII letter or digit directly before or after it becomes "<user>"; an occurrence inside
  //     a placeholder ("<user>", "<redacted>", ... with its brackets) is left, so a name such as
  //     "user" or "redacted" never breaks what was already put in.
  // When ICU cannot finish a rule's search on the text (more backtracking than
  // unicode::Regex::backtrackingLimitBytes), the whole result is "<redacted>".
  std::string redact(std::string_view text) const;

  // The home step and the name step, without the rules.
  std::string redactHomeAndNames(std::string_view text) const;

  // The name step alone.
  std::string redactNames(std::string_view text) const;

  // The first `maxCharacters` user-perceived characters of `redact(text)`: redacted first, so no
  // secret, address or path is cut into a piece that no rule recognises.
  std::string redactedPrefix(std::string_view text, std::size_t maxCharacters) const;

  // `summary` with every text of it through `redact`: the file, process, time stamp and version
  // texts, the exception and termination descriptions, and each line of details and frames
  // (assertion and abort messages carry tokens, addresses and paths).
  CrashReports::Summary redact(const CrashReports::Summary& summary) const;

 private:
  struct Patterns;

  bool hasHomeStep() const;
  std::string homeStep(std::string text) const;
  std::string ruleStep(std::string text) const;
  std::string nameStep(std::string text) const;

  // Constant after construction.
  std::string homePath_;
  std::vector<std::string> names_;
  std::vector<std::string> volumePaths_;
  std::shared_ptr<const Patterns> patterns_;  // the volume rules and one pattern per name
};

// A log cut to its tail. Plain value.
struct LogTail {
  std::string text;
  bool truncated = false;

  friend bool operator==(const LogTail&, const LogTail&) = default;
};

// The last `maxBytes` bytes of `text` at most, on whole lines where it can: when the UTF-8 text is
// not longer than `maxBytes` it comes back whole with `truncated` false. Otherwise the first
// `maxBytes` bytes from the end are taken; when they hold a line feed, everything up to and
// including the first one is dropped (so is the whole tail when that line feed is its last byte);
// when they hold none, the bytes of a character cut at the start are dropped. The result never
// exceeds `maxBytes` bytes, never starts inside a character, and has `truncated` true; no marker
// is added. Bytes that are not UTF-8 are replaced first, as everywhere in the redactor.
LogTail keepLogTail(std::string_view text, std::size_t maxBytes);

// The first `maxBytes` bytes of `text` at most, without a character cut at the end; `text` whole
// when it is not longer. Bytes that are not UTF-8 are replaced first, as everywhere in the
// redactor.
std::string keepHead(std::string_view text, std::size_t maxBytes);

// The head of `text` that is worth redacting when only the head of the result is kept: at most
// `windowBytes` bytes, cut just before the last white space in them, so that no word (a token, an
// address, a path's part) is cut into a piece that no rule recognises; `text` whole when it is not
// longer. A first word longer than the window is cut inside it: a rule that recognises it does so
// from its start. Redacting the window instead of the whole text bounds the redactor's time and
// memory by the window, however large the text. Bytes are not changed.
std::string_view redactionWindow(std::string_view text, std::size_t windowBytes);

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_DIAGNOSTICS_REDACTOR_H_
