/*
 * Ties the columns of "chunks" to the fields of ChunkRecord and hashes a record over those fields.
 */
#include "Varnel/store/chunk_record.h"

#include "Varnel/store/record_hash.h"

namespace varnel {

const RecordTable<ChunkRecord>& chunkRecordTable() {
  // The language runs a local static's initialiser once, even when several threads race to the
  // first call.
  static const RecordTable<ChunkRecord> table(
      std::string(ChunkRecord::tableName),
      {{"versionId", &ChunkRecord::versionId},
       {"index", &ChunkRecord::index},
       {"byteCount", &ChunkRecord::byteCount},
       {"lastAccessAt", &ChunkRecord::lastAccessAt},
       {"pinned", &ChunkRecord::pinned}},
      RecordKey<ChunkRecord>::columns({"versionId", "index"}));
  return table;
}

}  // namespace varnel

std::size_t std::hash<varnel::ChunkRecord>::operator()(
    const varnel::ChunkRecord& record) const noexcept {
  // Equal records must hash alike, so only fields that equality compares may enter here.
  return varnel::hashRecordFields(record.versionId, record.index, record.byteCount,
                                  record.lastAccessAt, record.pinned);
}
