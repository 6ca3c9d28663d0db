/*
 * Converts upload states to their stored text and back through one array indexed by the
 * enumerator's value.
 */
#include "Varnel/store/upload_status.h"

#include <array>
#include <cstddef>

namespace varnel {
namespace {

// Follows the enumerators' order: pending is 1 and reads kTexts[1].
constexpr std::array<std::string_view, 4> kTexts{"writing", "pending", "uploading", "failed"};

}  // namespace

std::string_view uploadStatusText(UploadStatus status) {
  return kTexts.at(static_cast<std::size_t>(status));
}

std::optional<UploadStatus> parseUploadStatus(std::string_view text) {
  for (std::size_t index = 0; index < kTexts.size(); ++index) {
    if (kTexts[index] == text) return static_cast<UploadStatus>(index);
  }
  return std::nullopt;
}

}  // namespace varnel
