/*
 * Writes the node request bodies as ordered JSON objects, putting the name's members directly into
 * the body, not under a key of their own.
 */
#include "Varnel/api/node_bodies.h"

#include "Varnel/models/coding_field.h"

namespace varnel {

nlohmann::ordered_json JSONCoder<ParentAndName>::write(const ParentAndName& body) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  writeMember(object, "parentId", body.parentId);
  JSONCoder<NodeName>::writeMembers(object, body.name);
  return object;
}

nlohmann::ordered_json JSONCoder<NameBody>::write(const NameBody& body) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  JSONCoder<NodeName>::writeMembers(object, body.name);
  return object;
}

nlohmann::ordered_json JSONCoder<UpdateNodeBody>::write(const UpdateNodeBody& body) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (body.name) JSONCoder<NodeName>::writeMembers(object, *body.name);
  // Two absences differ here: without a parent the key is left out, while root() is a parent with
  // an empty folderId, so the key is written.
  if (body.parent) writeMember(object, "parentId", body.parent->folderId());
  return object;
}

}  // namespace varnel
