// Varnel/store/chunk_record.h
//
// One row of the table "chunks": the index entry of one cached plaintext chunk of a file version,
// whose bytes lie in a file of the chunk cache. The chunk cache is its only writer and stores it
// with an upsert (a rewritten chunk keeps only its key). A plain value: copyable, comparable and
// hashable over all five fields in declaration order.

#ifndef VARNEL_STORE_CHUNK_RECORD_H_
#define VARNEL_STORE_CHUNK_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Varnel/platform/base/date.h"
#include "Varnel/platform/sqlite/record_table.h"

namespace varnel {

struct ChunkRecord {
  static constexpr std::string_view tableName = "chunks";

  // Every column. "index" is an SQL keyword: hand-written SQL puts it in double quotes.
  struct Columns {
    static constexpr std::string_view versionId = "versionId";
    static constexpr std::string_view index = "index";
    static constexpr std::string_view byteCount = "byteCount";
    static constexpr std::string_view lastAccessAt = "lastAccessAt";
    static constexpr std::string_view pinned = "pinned";
  };

  std::string versionId;       // the file version whose plaintext the chunk holds
  std::int64_t index = 0;      // chunk number within the version, from 0
  std::int64_t byteCount = 0;  // bytes in the chunk file
  Date lastAccessAt{};         // last write or recorded read; eviction goes by it
  bool pinned = false;         // the version belongs to a pinned node or lies below one

  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

// The declaration of the table "chunks", key (versionId, index). Built once; shared by
// every thread.
const RecordTable<ChunkRecord>& chunkRecordTable();

}  // namespace varnel

template <>
struct std::hash<varnel::ChunkRecord> {
  std::size_t operator()(const varnel::ChunkRecord& record) const noexcept;
};

#endif  // VARNEL_STORE_CHUNK_RECORD_H_
