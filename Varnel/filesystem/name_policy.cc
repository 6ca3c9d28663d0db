/*
 * Decides by name alone how the volume treats an item: whether the name is acceptable, reserved or
 * local-only, and which MIME type its extension gives. `validate` and `isValid` both rest on
 * `refusalOf`, so throwing and asking cannot disagree. The reserved and local-only checks look up
 * a name key in a fixed set, the latter after trying raw prefixes, while `mimeType` runs a binary
 * search over a sorted table. The checks don't call one another, so a name found reserved or
 * local-only has not thereby been validated.
 */
#include "Varnel/filesystem/name_policy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>

#include "Varnel/filesystem/posix_error.h"
#include "Varnel/platform/icu/unicode.h"
#include "Varnel/store/node_record.h"

namespace varnel::NamePolicy {
namespace {

using KeySet = std::unordered_set<std::string>;

// Stores keys, not the names as spelled, because `hasKeyIn` looks up the result of the same
// `makeNameKey`; a raw ".DS_Store" in the set would miss its own lower-cased key.
KeySet keysOf(std::initializer_list<std::string_view> names) {
  KeySet keys;
  for (std::string_view name : names) keys.insert(NodeRecord::makeNameKey(name));
  return keys;
}

const KeySet& reservedKeys() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards, so lookups need no lock.
  static const KeySet keys =
      keysOf({".Trashes", ".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100"});
  return keys;
}

const KeySet& localOnlyKeys() {
  static const KeySet keys =
      keysOf({".DS_Store", ".localized", "Icon\r", ".TemporaryItems", ".VolumeIcon.icns",
              ".metadata_never_index", ".apdisk", "._drive-refresh"});
  return keys;
}

constexpr std::array<std::string_view, 3> kLocalOnlyPrefixes = {"._", "~$", ".~lock."};

bool hasKeyIn(std::string_view name, const KeySet& keys) {
  // Must come before the key is made: ill-formed bytes answer false here and never reach
  // `makeNameKey`.
  if (!unicode::isValidUtf8(name)) return false;
  return keys.contains(NodeRecord::makeNameKey(name));
}

// Extensions in lower case with their registered MIME types, sorted by extension.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c++"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python-script"},
    {"rar", "application/vnd.rar"},
    {"rtf", "text/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"swift", "text/x-swift"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};
// The binary search in `mimeType` needs this order, so a misplaced entry stops the build. Digits
// sort before letters and a prefix before the longer word ("aif", "aiff"). Letter case is not
// checked: an upper-case entry could pass here yet never match the lowered key.
static_assert(std::ranges::is_sorted(kMimeTypes, {},
                                     &std::pair<std::string_view, std::string_view>::first));

// The text after the name's last ".", when that "." is not its first byte; empty otherwise.
std::string_view extensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives nothing, while
  // "a.tar.gz" gives "gz". For "notes." the dot is at 5 and `substr(6)` starts exactly at the end,
  // which is allowed and yields an empty view.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Changes only the bytes A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters lie
// outside that range and pass through intact.
std::string asciiLowercased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

namespace {

// The errno with which `validate` refuses `name`; 0 when it accepts it.
int refusalOf(std::string_view name) noexcept {
  // One pass for both bytes: every listed entry comes through here.
  const bool separatorOrNul =
      std::ranges::any_of(name, [](char c) { return c == '/' || c == '\0'; });
  // These tests precede the length test, so a 300-byte name containing "/" is EINVAL, not
  // ENAMETOOLONG.
  if (name.empty() || name == "." || name == ".." || separatorOrNul ||
      !unicode::isValidUtf8(name)) {
    return EINVAL;
  }
  // Counts bytes, not characters: 255 pass, but 128 two-byte characters make 256 and are refused.
  return name.size() > maximumNameLength ? ENAMETOOLONG : 0;
}

}  // namespace

void validate(std::string_view name) {
  // No case needs a `break`, since `throwPosixError` never returns; a call that could return would
  // fall through into the next case.
  switch (refusalOf(name)) {
    case 0:
      return;
    case ENAMETOOLONG:
      throwPosixError(ENAMETOOLONG, "name too long");
    default:
      throwPosixError(EINVAL, "invalid name");
  }
}

bool isValid(std::string_view name) noexcept { return refusalOf(name) == 0; }

bool isReserved(std::string_view name) { return hasKeyIn(name, reservedKeys()); }

bool isLocalOnly(std::string_view name) {
  // Prefixes are compared on the raw bytes before any UTF-8 check, so "._" followed by an
  // ill-formed byte still counts as local-only.
  for (std::string_view prefix : kLocalOnlyPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return hasKeyIn(name, localOnlyKeys());
}

std::optional<std::string> mimeType(std::string_view name) {
  std::string_view extension = extensionOf(name);
  if (extension.empty()) return std::nullopt;
  // Kept in a named string because the search below views its bytes.
  std::string key = asciiLowercased(extension);
  const auto* found = std::ranges::lower_bound(
      kMimeTypes, std::string_view(key), {}, &std::pair<std::string_view, std::string_view>::first);
  // `lower_bound` finds the first extension not less than the key, which need not be equal: "jpx"
  // lands on "js", and "zzz" runs past "zip" to the end. The end test must come first, as there is
  // no entry to read there.
  if (found == std::end(kMimeTypes) || found->first != key) return std::nullopt;
  return std::string(found->second);
}

}  // namespace varnel::NamePolicy
