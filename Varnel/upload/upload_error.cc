/*
 * Builds upload failures as finished values: a named factory picks the kind, the number or text
 * that goes with it, and the sentence for the user. The constructor is private, so callers go
 * through the factories and cannot pair a kind with a foreign payload. Because the sentence is
 * stored at construction, what() can hand out a pointer into it that lives as long as the error.
 */
#include "Varnel/upload/upload_error.h"

#include <utility>

namespace varnel {

UploadError::UploadError(Kind kind, std::int64_t number, std::optional<std::string> text,
                         std::string description)
    : kind_(kind), number_(number), text_(std::move(text)), description_(std::move(description)) {}

UploadError UploadError::storage(std::int64_t status) {
  return UploadError(Kind::storage, status, std::nullopt,
                     "Storage responded with HTTP " + std::to_string(status));
}

UploadError UploadError::missingETag(std::int64_t partNumber) {
  return UploadError(Kind::missingETag, partNumber, std::nullopt,
                     "Missing ETag for part " + std::to_string(partNumber));
}

UploadError UploadError::sessionUnusable(std::string text) {
  // The description is composed before the text is moved into the constructor; afterwards the text
  // could no longer be relied on.
  std::string description = "Upload session unusable: " + text;
  return UploadError(Kind::sessionUnusable, 0, std::move(text), std::move(description));
}

UploadError UploadError::failed(std::optional<std::string> text) {
  std::string description = "This file couldn't be uploaded";
  // Presence decides, not content: "disk" gives "...uploaded: disk", no text gives "...uploaded.",
  // and a present but empty text still gets the colon.
  description += text ? ": " + *text : ".";
  return UploadError(Kind::failed, 0, std::move(text), std::move(description));
}

UploadError UploadError::stagingFileMissing() {
  return UploadError(Kind::stagingFileMissing, 0, std::nullopt, "The staged file is missing");
}

UploadError UploadError::stagingFileChanged() {
  return UploadError(Kind::stagingFileChanged, 0, std::nullopt,
                     "The staged file changed while uploading");
}

UploadError UploadError::uploadRemoved() {
  return UploadError(Kind::uploadRemoved, 0, std::nullopt, "The upload was removed");
}

UploadError UploadError::stillWriting() {
  return UploadError(Kind::stillWriting, 0, std::nullopt,
                     "This file is still being copied to Quillbox. Try again when it's done.");
}

UploadError UploadError::notEnoughSpace() {
  return UploadError(Kind::notEnoughSpace, 0, std::nullopt,
                     "Not enough disk space to prepare the upload; it will be retried.");
}

}  // namespace varnel
