/*
 * Labels a node by its name, even an empty one, or else by its id.
 */
#include "Varnel/models/drive_node.h"

namespace varnel {

std::string DriveNode::displayName() const {
  if (name) return *name;
  return "Unreadable item " + id;
}

}  // namespace varnel
