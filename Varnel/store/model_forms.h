// Varnel/store/model_forms.h
//
// The stored forms of the wire models that database rows embed: a closed enumeration
// (`DriveNodeType`, `UploadMode`) as the text of its case, and a structured model
// (`FileEncryption`, a list of `CompletedPart`) as stored JSON written with the model's own wire
// coding (its member names and layout), then sorted and compact as every stored JSON value is.

#ifndef VARNEL_STORE_MODEL_FORMS_H_
#define VARNEL_STORE_MODEL_FORMS_H_

#include <nlohmann/json.hpp>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/closed_enumeration.h"
#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/platform/sqlite/stored_json.h"

namespace varnel {

// The raw string of each case; a stored text that names no case fails the read.
template <ClosedEnum E>
auto closedEnumForm() {
  return EnumForm(&rawValue<E>, &fromRawValue<E>);
}

template <typename Model>
nlohmann::json modelToStoredJson(const Model& model) {
  return nlohmann::json(APICoding::encodeJSON(model));
}

// Throws the models' DecodingError, which the JSON form reports as a decoding error.
template <typename Model>
Model modelFromStoredJson(const nlohmann::json& json) {
  return APICoding::decodeJSON<Model>(json);
}

// A model (or a list of models) as stored JSON.
template <typename Model>
auto modelJsonForm() {
  return JsonForm(&modelToStoredJson<Model>, &modelFromStoredJson<Model>);
}

}  // namespace varnel

#endif  // VARNEL_STORE_MODEL_FORMS_H_
