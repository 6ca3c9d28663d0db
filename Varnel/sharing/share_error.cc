/*
 * Maps each refusal kind to one fixed sentence. The strings are literals, so the returned pointer,
 * which what() passes on too, stays valid after the error object is gone.
 */
#include "Varnel/sharing/share_error.h"

namespace varnel {

const char* ShareError::errorDescription() const noexcept {
  switch (kind_) {
    case Kind::unreadable:
      return "This item can't be read on this Mac.";
    case Kind::keysUnavailable:
      return "This Mac doesn't have the keys for your encrypted files yet.";
    case Kind::notSealed:
      return "This link isn't ready yet.";
    case Kind::changed:
      return "This link was just changed on another device. Check it and try again.";
    case Kind::uploadReplaced:
      return "The upload of this file restarted, so this link no longer works. Share the file "
             "again.";
    case Kind::otherItem:
      return "The server tied this link to another item than it was made for, so nothing was "
             "shared.";
    case Kind::unbound:
      return "Nothing shows which item this link was made for, so it can't be kept up to date. "
             "Remove the link and share the item again.";
  }
  // Reached only when kind_ holds a value outside the enumeration; leaving out a default case lets
  // compilers warn about a kind without a message.
  return "";
}

}  // namespace varnel
