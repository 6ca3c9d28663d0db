// Varnel/upload/upload_error.h
//
// The upload pipeline's own failures, each with the one text a user sees: storage refusing a part,
// a part sent without entity tag, a session that cannot be used, a file that failed for good, the
// staged file missing or changed, an upload row that went away, a file still being written, and a
// staging folder without room for the frozen copy an upload sends.
// Every other failure of an upload (the API client's, the database's, the key ring's) is passed on
// as it was raised.

#ifndef VARNEL_UPLOAD_UPLOAD_ERROR_H_
#define VARNEL_UPLOAD_UPLOAD_ERROR_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace varnel {

// A plain value that can be thrown; copyable and safe to read from any thread. Two errors are
// equal when their case and payload are equal.
class UploadError final : public std::exception {
 public:
  // The cases, in declaration order.
  enum class Kind {
    storage,             // a part transfer answered outside 200-299
    missingETag,         // a part transfer answered without entity tag
    sessionUnusable,     // the session is inconsistent or incomplete
    failed,              // the upload failed for good
    stagingFileMissing,  // the staged file (or its snapshot) is gone
    stagingFileChanged,  // the staged file (or its snapshot) changed while it was read
    uploadRemoved,       // the upload row went away
    stillWriting,        // the file is still being written
    notEnoughSpace,      // no room for the snapshot of the staged file (ENOSPC, EDQUOT)
  };

  // "Storage responded with HTTP <status>".
  static UploadError storage(std::int64_t status);
  // "Missing ETag for part <partNumber>".
  static UploadError missingETag(std::int64_t partNumber);
  // "Upload session unusable: <text>".
  static UploadError sessionUnusable(std::string text);
  // "This file couldn't be uploaded: <text>", or "This file couldn't be uploaded." without text.
  static UploadError failed(std::optional<std::string> text);
  // "The staged file is missing".
  static UploadError stagingFileMissing();
  // "The staged file changed while uploading".
  static UploadError stagingFileChanged();
  // "The upload was removed".
  static UploadError uploadRemoved();
  // "This file is still being copied to Quillbox. Try again when it's done."
  static UploadError stillWriting();
  // "Not enough disk space to prepare the upload; it will be retried."
  static UploadError notEnoughSpace();

  Kind kind() const noexcept { return kind_; }
  // The status of `storage`, the part number of `missingETag`; 0 for the other cases.
  std::int64_t number() const noexcept { return number_; }
  // The text of `sessionUnusable` and `failed`; none for the other cases (and for `failed`
  // without text).
  const std::optional<std::string>& text() const noexcept { return text_; }

  // The text shown to the user, as listed above (numbers in decimal without grouping).
  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const UploadError& a, const UploadError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.text_ == b.text_;
  }

 private:
  UploadError(Kind kind, std::int64_t number, std::optional<std::string> text,
              std::string description);

  Kind kind_;
  std::int64_t number_;
  std::optional<std::string> text_;
  std::string description_;
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_UPLOAD_ERROR_H_
