// Varnel/store/record_hash.h
//
// The hash of a database record: all of its fields mixed in declaration order, each as the wire
// models mix theirs (optionals by presence then value, dates by their nanoseconds, lists by
// length then elements, enumerations by case).

#ifndef VARNEL_STORE_RECORD_HASH_H_
#define VARNEL_STORE_RECORD_HASH_H_

#include <cstddef>

#include "Varnel/models/model_hash.h"
#include "Varnel/platform/base/hasher.h"

namespace varnel {

// The hash of `fields`, in the order given.
template <typename... Fields>
std::size_t hashRecordFields(const Fields&... fields) {
  Hasher hasher;
  (hashInto(hasher, fields), ...);
  return hasher.finalize();
}

}  // namespace varnel

#endif  // VARNEL_STORE_RECORD_HASH_H_
