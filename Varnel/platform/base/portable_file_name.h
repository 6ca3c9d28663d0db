// Varnel/platform/base/portable_file_name.h
//
// The rule by which outside names (notification names, group identifiers, settings suites) become
// file names inside one of our folders: only a name made of the portable file-name characters, and
// neither "." nor "..", stays a single entry of that folder and cannot reach anything outside it.

#ifndef VARNEL_PLATFORM_BASE_PORTABLE_FILE_NAME_H_
#define VARNEL_PLATFORM_BASE_PORTABLE_FILE_NAME_H_

#include <string_view>

namespace varnel {

// True when `name` is 1 to 255 characters of ASCII letters, digits, ".", "-" and "_", and is not
// "." or "..". Such a name is one path component naming an entry inside its folder.
bool isPortableFileName(std::string_view name) noexcept;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_PORTABLE_FILE_NAME_H_
