/*
 * Looks up errno text through glibc's strerrordesc_np, whose static strings need no buffer.
 */
#include "Varnel/platform/base/error_number_text.h"

#include <string.h>

namespace varnel {

std::string errorNumberText(int errorNumber) {
  const char* text = ::strerrordesc_np(errorNumber);
  return text == nullptr ? "unknown" : text;
}

}  // namespace varnel
