// demo/host_termination.h
//
// How the drive's host ends when it is told to: a watch that turns the first SIGINT or SIGTERM
// into a stop request, and a transport whose every call also ends at that request, wherever in
// the library it was made. So a host that is still starting (asking for its keys, pulling the
// server's changes) stops at once instead of waiting out a request that hangs.

#ifndef DEMO_HOST_TERMINATION_H_
#define DEMO_HOST_TERMINATION_H_

#include <signal.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "Varnel/platform/http/http_transport.h"

namespace varnel {

// Waits for the signals of `signals` on a thread of its own; the first one requests the stop.
// REQUIRES: `signals` is blocked in every thread of the process (so only sigwait sees them).
class TerminationWatch final {
 public:
  explicit TerminationWatch(const sigset_t& signals);
  // Ends the waiting thread, also when no signal came.
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  int wakeUp_;  // a signal of the set, sent to the waiter to end it
  std::jthread waiter_;
};

// Passes every call on to `inner`, ending it (TransportError `cancelled`) when either the caller's
// stop token or `stop` is requested. Safe for concurrent calls as `inner` is.
class StoppableTransport final : public HTTPTransport {
 public:
  StoppableTransport(std::shared_ptr<HTTPTransport> inner, std::stop_token stop);

  HTTPResponse send(const HTTPRequest& request, std::stop_token stop = {},
                    const ResponseBodyHandler& onBody = {}) override;
  std::unique_ptr<ResponseStream> stream(const HTTPRequest& request,
                                         std::stop_token stop = {}) override;

 private:
  std::shared_ptr<HTTPTransport> inner_;
  std::stop_token stop_;
};

}  // namespace varnel

#endif  // DEMO_HOST_TERMINATION_H_
