// Varnel/filesystem/attribute_changes.h
//
// The changes a set-attribute call asks for: a new logical size (truncate or extend) and a new
// modification time; an absent field leaves that attribute alone. A plain value: copyable,
// comparable and hashable (each field with its presence).

#ifndef VARNEL_FILESYSTEM_ATTRIBUTE_CHANGES_H_
#define VARNEL_FILESYSTEM_ATTRIBUTE_CHANGES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "Varnel/platform/base/date.h"
#include "Varnel/store/record_hash.h"

namespace varnel {

struct AttributeChanges {
  std::optional<std::uint64_t> size;
  std::optional<Date> modifyTime;

  friend bool operator==(const AttributeChanges&, const AttributeChanges&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::AttributeChanges> {
  std::size_t operator()(const varnel::AttributeChanges& c) const noexcept {
    return varnel::hashRecordFields(c.size, c.modifyTime);
  }
};

#endif  // VARNEL_FILESYSTEM_ATTRIBUTE_CHANGES_H_
