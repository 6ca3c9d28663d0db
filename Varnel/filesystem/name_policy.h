// Varnel/filesystem/name_policy.h
//
// Which names the mounted volume accepts, which it refuses because the desktop keeps them for
// itself, which items stay on this machine and are never uploaded, and the MIME type a new file
// is given. Names arrive from the kernel as raw bytes; a name that is not well-formed UTF-8 is
// refused by `validate` and never repaired.
//
// Rules that compare "by key" compare name keys (NFC, lower-cased, final sigma folded: the key the
// database stores names under), so they hold in any letter case and Unicode form. Stateless but
// for two fixed sets built once on first use; every function may run on any thread.

#ifndef VARNEL_FILESYSTEM_NAME_POLICY_H_
#define VARNEL_FILESYSTEM_NAME_POLICY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::NamePolicy {

// The longest name, in UTF-8 bytes and in user-perceived characters alike.
inline constexpr std::size_t maximumNameLength = 255;

// Returns when `name` may name an item. Throws the POSIX error (posix_error.h) EINVAL when it is
// empty, "." or "..", holds "/" or a NUL byte, or is not well-formed UTF-8; ENAMETOOLONG when it
// is longer than 255 bytes. Nothing else is refused: leading or trailing spaces, other control
// characters and names that differ from existing ones only by case are valid here.
//
// The Part's second bound, 255 grapheme clusters, needs no count of its own: every cluster is at
// least one byte, so a name within 255 bytes is within 255 clusters.
void validate(std::string_view name);

// Whether `validate` accepts `name`. The volume shows a name stored by others (the server's, in
// the database) only when it is valid: the kernel refuses a whole listing for one entry with "/"
// or an empty name, cuts a name at a NUL, and could never look up the others.
bool isValid(std::string_view name) noexcept;

// Whether `name` is, by key, one of the names the desktop keeps for itself (".Trashes",
// ".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100"). False for a name that is not
// well-formed UTF-8.
bool isReserved(std::string_view name);

// Whether the item named `name` stays on this machine: by key one of ".DS_Store", ".localized",
// "Icon\r", ".TemporaryItems", ".VolumeIcon.icns", ".metadata_never_index", ".apdisk",
// "._drive-refresh"; or, byte for byte and case-sensitively, beginning with "._", "~$" or
// ".~lock.". A name that is not well-formed UTF-8 is local-only only by those prefixes.
bool isLocalOnly(std::string_view name);

// The registered MIME type of the name's extension (the text after its last ".", compared without
// regard to ASCII case), from a built-in table of common types. Absent when the name has no
// extension (no ".", only a leading ".", or a trailing ".") or the table lacks it.
std::optional<std::string> mimeType(std::string_view name);

}  // namespace varnel::NamePolicy

#endif  // VARNEL_FILESYSTEM_NAME_POLICY_H_
