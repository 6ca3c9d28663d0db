// Varnel/upload/upload_parts.h
//
// What the uploader reads from the parts recorded in an upload row: whether the row's session has
// had every one of its parts sent, so that only the completion is left to do.

#ifndef VARNEL_UPLOAD_UPLOAD_PARTS_H_
#define VARNEL_UPLOAD_UPLOAD_PARTS_H_

#include "Varnel/store/upload_record.h"

namespace varnel {

// By the set of part numbers in `record.completedParts` (a number recorded twice counts once):
//   - a multipart session: true exactly when `partCount` is present and at least 1 and the set is
//     {1, ..., partCount}, no part missing and no other number;
//   - a single-request session: true when the set holds 1;
//   - no session mode: false.
bool allPartsUploaded(const UploadRecord& record);

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOAD_PARTS_H_
