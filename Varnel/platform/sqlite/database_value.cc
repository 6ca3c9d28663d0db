/*
 * Words a stored value for error messages according to its type.
 */
#include "Varnel/platform/sqlite/database_value.h"

namespace varnel {

std::string DatabaseValue::describe() const {
  constexpr std::size_t kShownTextBytes = 40;
  switch (type()) {
    case Type::null:
      return "NULL";
    case Type::integer:
      return "integer " + std::to_string(*integer());
    case Type::real:
      return "real " + std::to_string(*real());
    case Type::text:
      // The limit counts bytes: text of 40 is shown whole, text of 41 as its first 40 and an
      // ellipsis.
      if (text()->size() > kShownTextBytes) {
        return "text \"" + text()->substr(0, kShownTextBytes) + "...\"";
      }
      return "text \"" + *text() + "\"";
    case Type::blob:
      return "blob of " + std::to_string(blob()->size()) + " bytes";
  }
  return {};
}

}  // namespace varnel
