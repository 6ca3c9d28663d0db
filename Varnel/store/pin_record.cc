/*
 * Declares how pin rows map to their table and hashes them; nodeId alone is the key, while the
 * hash, like equality, also takes in createdAt.
 */
#include "Varnel/store/pin_record.h"

#include "Varnel/store/record_hash.h"

namespace varnel {

const RecordTable<PinRecord>& pinRecordTable() {
  static const RecordTable<PinRecord> table(
      std::string(PinRecord::tableName),
      {{"nodeId", &PinRecord::nodeId}, {"createdAt", &PinRecord::createdAt}},
      RecordKey<PinRecord>::columns({"nodeId"}));
  return table;
}

}  // namespace varnel

std::size_t std::hash<varnel::PinRecord>::operator()(
    const varnel::PinRecord& record) const noexcept {
  return varnel::hashRecordFields(record.nodeId, record.createdAt);
}
