// Varnel/platform/base/cleanup.h
//
// Undoing a step when what follows it fails: a Cleanup runs its callback when it goes out of
// scope, by a return or an exception alike, unless the code that made it said the work succeeded
// (`cancel`). It takes the place of `catch (...) { undo; throw; }`, which is easy to get wrong when
// a function grows another way out.
//
//   int fd = open(...);
//   Cleanup closeOnFailure([&] { ::close(fd); });
//   configure(fd);                          // throws: the descriptor is closed
//   std::move(closeOnFailure).cancel();     // from here on the caller owns it
//   return fd;

#ifndef VARNEL_PLATFORM_BASE_CLEANUP_H_
#define VARNEL_PLATFORM_BASE_CLEANUP_H_

#include <utility>

namespace varnel {

// Neither copyable nor movable: it belongs to the scope that made it. Not thread-safe. The
// callback must not throw (it may run while an exception is on its way).
template <typename Callback>
class [[nodiscard]] Cleanup final {
 public:
  explicit Cleanup(Callback callback) : callback_(std::move(callback)) {}
  ~Cleanup() {
    if (armed_) callback_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // The work succeeded: the callback will not run.
  void cancel() && { armed_ = false; }

 private:
  Callback callback_;
  bool armed_ = true;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_CLEANUP_H_
