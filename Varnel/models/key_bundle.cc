/*
 * Defines the known key states as function-local statics, so their use does not depend on
 * initialization order between translation units.
 */
#include "Varnel/models/key_bundle.h"

namespace varnel {

const KeyState& KeyState::enabled() {
  static const KeyState state("enabled");
  return state;
}

const KeyState& KeyState::migrating() {
  static const KeyState state("migrating");
  return state;
}

const KeyState& KeyState::disabling() {
  static const KeyState state("disabling");
  return state;
}

}  // namespace varnel
