#include "Varnel/upload/upload_parts.h"

#include <cstdint>
#include <set>

namespace varnel {

bool allPartsUploaded(const UploadRecord& record) {
  std::set<std::int64_t> done;
  for (const CompletedPart& part : record.completedParts) done.insert(part.partNumber);
  if (!record.mode) return false;
  if (*record.mode == UploadMode::single) return done.contains(1);
  if (!record.partCount || *record.partCount < 1) return false;
  // The set is {1..partCount} when it has that many members, all within 1..partCount.
  return static_cast<std::int64_t>(done.size()) == *record.partCount && *done.begin() >= 1 &&
         *done.rbegin() <= *record.partCount;
}

}  // namespace varnel
