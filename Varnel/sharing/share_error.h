// Varnel/sharing/share_error.h
//
// The refusals of sharing, each with the one message a user sees. Every other failure of a sharing
// operation (the API client's, the database's, the crypto formats', the key ring's) is passed on
// as it was raised.

#ifndef VARNEL_SHARING_SHARE_ERROR_H_
#define VARNEL_SHARING_SHARE_ERROR_H_

#include <cstddef>
#include <exception>
#include <functional>

namespace varnel {

// A plain value: copyable, comparable and hashable by case; safe to read from any thread.
class ShareError final : public std::exception {
 public:
  // The cases, in declaration order.
  enum class Kind {
    unreadable,       // the shared item's name cannot be read on this device
    keysUnavailable,  // the keys for end-to-end material are not available here
    notSealed,        // the share has no owner material yet
    changed,          // the share moved on under this device
    uploadReplaced,   // the upload the link belongs to is gone or restarted
    otherItem,        // the server tied the link to another item than it was made for
    unbound,          // nothing in the link's owner material shows which item it was made for
  };

  static ShareError unreadable() { return ShareError(Kind::unreadable); }
  static ShareError keysUnavailable() { return ShareError(Kind::keysUnavailable); }
  static ShareError notSealed() { return ShareError(Kind::notSealed); }
  static ShareError changed() { return ShareError(Kind::changed); }
  static ShareError uploadReplaced() { return ShareError(Kind::uploadReplaced); }
  static ShareError otherItem() { return ShareError(Kind::otherItem); }
  static ShareError unbound() { return ShareError(Kind::unbound); }

  Kind kind() const noexcept { return kind_; }

  // The message shown to the user, for example "This link isn't ready yet." for notSealed.
  const char* errorDescription() const noexcept;
  const char* what() const noexcept override { return errorDescription(); }

  friend bool operator==(const ShareError& a, const ShareError& b) { return a.kind_ == b.kind_; }

 private:
  explicit ShareError(Kind kind) : kind_(kind) {}

  Kind kind_;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ShareError> {
  std::size_t operator()(const varnel::ShareError& error) const noexcept {
    return std::hash<int>{}(static_cast<int>(error.kind()));
  }
};

#endif  // VARNEL_SHARING_SHARE_ERROR_H_
