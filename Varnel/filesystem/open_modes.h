// Varnel/filesystem/open_modes.h
//
// The ways a file is open: a set of flags over its raw bits (`read` 1, `write` 2; the empty set is
// 0). A plain value: copyable, comparable (by raw value) and hashable.

#ifndef VARNEL_FILESYSTEM_OPEN_MODES_H_
#define VARNEL_FILESYSTEM_OPEN_MODES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace varnel {

class OpenModes final {
 public:
  using RawValue = std::uint32_t;

  static const OpenModes read;
  static const OpenModes write;

  // The empty set.
  constexpr OpenModes() = default;
  // The set whose bits are `rawValue` (bits without a member are kept as given).
  constexpr explicit OpenModes(RawValue rawValue) : rawValue_(rawValue) {}
  // The union of `members`: `OpenModes{OpenModes::read, OpenModes::write}`.
  constexpr OpenModes(std::initializer_list<OpenModes> members) {
    for (OpenModes member : members) rawValue_ |= member.rawValue_;
  }

  constexpr RawValue rawValue() const noexcept { return rawValue_; }
  constexpr bool isEmpty() const noexcept { return rawValue_ == 0; }
  // Whether every bit of `other` is in this set.
  constexpr bool contains(OpenModes other) const noexcept {
    return (rawValue_ & other.rawValue_) == other.rawValue_;
  }

  // Adds the bits of `member`; returns whether some of them were missing before.
  constexpr bool insert(OpenModes member) noexcept {
    bool added = !contains(member);
    rawValue_ |= member.rawValue_;
    return added;
  }
  // Removes the bits of `member`; returns whether some of them were present before.
  constexpr bool remove(OpenModes member) noexcept {
    bool removed = (rawValue_ & member.rawValue_) != 0;
    rawValue_ &= ~member.rawValue_;
    return removed;
  }

  friend constexpr OpenModes operator|(OpenModes a, OpenModes b) {
    return OpenModes(a.rawValue_ | b.rawValue_);
  }
  friend constexpr OpenModes operator&(OpenModes a, OpenModes b) {
    return OpenModes(a.rawValue_ & b.rawValue_);
  }
  friend constexpr OpenModes operator^(OpenModes a, OpenModes b) {
    return OpenModes(a.rawValue_ ^ b.rawValue_);
  }
  // The bits of `a` that are not in `b`.
  friend constexpr OpenModes operator-(OpenModes a, OpenModes b) {
    return OpenModes(a.rawValue_ & ~b.rawValue_);
  }
  friend constexpr bool operator==(OpenModes, OpenModes) = default;

 private:
  RawValue rawValue_ = 0;
};

inline constexpr OpenModes OpenModes::read{1};
inline constexpr OpenModes OpenModes::write{2};

}  // namespace varnel

template <>
struct std::hash<varnel::OpenModes> {
  std::size_t operator()(varnel::OpenModes modes) const noexcept {
    return std::hash<varnel::OpenModes::RawValue>{}(modes.rawValue());
  }
};

#endif  // VARNEL_FILESYSTEM_OPEN_MODES_H_
