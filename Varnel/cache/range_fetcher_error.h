// Varnel/cache/range_fetcher_error.h
//
// The errors of the range fetcher: a presigned URL of another version, an unexpected HTTP answer
// of storage, a body of the wrong length, a passed deadline, a missing object, and ciphertext that
// does not decrypt. `timedOut` is also what every deadline of the fetcher's deadline race raises.

#ifndef VARNEL_CACHE_RANGE_FETCHER_ERROR_H_
#define VARNEL_CACHE_RANGE_FETCHER_ERROR_H_

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace varnel {

// A plain value that can be thrown; copyable; safe to read from any thread. Two errors are equal
// when their case and payload are equal.
class RangeFetcherError final : public std::exception {
 public:
  // The cases, in declaration order.
  enum class Kind { versionChanged, http, shortRead, timedOut, notFound, integrity };

  // The presigned URL obtained for a file belongs to version `current`, not the one requested.
  static RangeFetcherError versionChanged(std::string current);
  // A ranged GET was answered with `status`, which is handled no other way; 0 when the answer was
  // not an HTTP response.
  static RangeFetcherError http(std::int64_t status);
  // The body of a ranged GET had `received` bytes where `expected` were due.
  static RangeFetcherError shortRead(std::int64_t expected, std::int64_t received);
  // A deadline passed before the operation finished.
  static RangeFetcherError timedOut();
  // Storage answered 404, or the batch request returned no URL for the node.
  static RangeFetcherError notFound();
  // The fetched ciphertext of a chunk does not decrypt.
  static RangeFetcherError integrity();

  Kind kind() const noexcept { return kind_; }
  // The payload of `versionChanged`; empty for the other cases.
  const std::string& current() const noexcept { return current_; }
  // The payload of `http`; 0 for the other cases.
  std::int64_t status() const noexcept { return status_; }
  // The payload of `shortRead`; 0 for the other cases.
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t received() const noexcept { return received_; }

  // The case and its payload, for logs: "shortRead(expected: 10, received: 9)".
  const char* what() const noexcept override { return what_.c_str(); }

  friend bool operator==(const RangeFetcherError& a, const RangeFetcherError& b) {
    return a.kind_ == b.kind_ && a.current_ == b.current_ && a.status_ == b.status_ &&
           a.expected_ == b.expected_ && a.received_ == b.received_;
  }

 private:
  RangeFetcherError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}

  Kind kind_;
  std::string current_;
  std::int64_t status_ = 0;
  std::int64_t expected_ = 0;
  std::int64_t received_ = 0;
  std::string what_;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_RANGE_FETCHER_ERROR_H_
