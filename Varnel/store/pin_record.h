// Varnel/store/pin_record.h
//
// One row of the table "pins": a node the user asked to keep available on this machine. Stored
// with an upsert, so pinning a node again replaces its time. A plain value: copyable, comparable
// and hashable over both fields in declaration order.

#ifndef VARNEL_STORE_PIN_RECORD_H_
#define VARNEL_STORE_PIN_RECORD_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Varnel/platform/base/date.h"
#include "Varnel/platform/sqlite/record_table.h"

namespace varnel {

struct PinRecord {
  static constexpr std::string_view tableName = "pins";

  std::string nodeId;  // server id of the pinned node; the key
  Date createdAt{};    // when it was pinned

  friend bool operator==(const PinRecord&, const PinRecord&) = default;
};

// The declaration of the table "pins", key nodeId. Built once; shared by
// every thread.
const RecordTable<PinRecord>& pinRecordTable();

}  // namespace varnel

template <>
struct std::hash<varnel::PinRecord> {
  std::size_t operator()(const varnel::PinRecord& record) const noexcept;
};

#endif  // VARNEL_STORE_PIN_RECORD_H_
