// Varnel/upload/upload_progress.h
//
// What the uploader tells its subscribers about one upload: which row, how many of its bytes have
// gone out, and where it stands (under way, done, failed for good with the text the row keeps, or
// waiting to be tried again).

#ifndef VARNEL_UPLOAD_UPLOAD_PROGRESS_H_
#define VARNEL_UPLOAD_UPLOAD_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varnel {

// A plain value: copyable, comparable and hashable over all fields, safe to hand between threads.
struct UploadProgress {
  // Where the upload stands. Equal when the kind and the message are equal.
  class State final {
   public:
    // The cases, in this order.
    enum class Kind {
      uploading,  // a transfer is under way; bytesSent counts the plaintext of the parts done
      completed,  // bytesSent equals the size
      failed,     // stopped for good; the message is the row's last error
      waiting,    // to be tried again later, or interrupted
    };

    static State uploading() { return State(Kind::uploading, {}); }
    static State completed() { return State(Kind::completed, {}); }
    static State failed(std::string message) { return State(Kind::failed, std::move(message)); }
    static State waiting() { return State(Kind::waiting, {}); }

    Kind kind() const { return kind_; }
    // The text of `failed`; empty for the other cases.
    const std::string& message() const { return message_; }

    friend bool operator==(const State&, const State&) = default;

   private:
    State(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
  };

  std::int64_t uploadID = 0;  // the upload row's id
  std::int64_t nodeInode = 0;
  std::string name;  // the row's name
  std::int64_t bytesSent = 0;
  std::int64_t totalBytes = 0;  // the row's size
  State state = State::waiting();

  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::UploadProgress> {
  std::size_t operator()(const varnel::UploadProgress& progress) const noexcept;
};

#endif  // VARNEL_UPLOAD_UPLOAD_PROGRESS_H_
