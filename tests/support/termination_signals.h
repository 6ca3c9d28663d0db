// tests/support/termination_signals.h
//
// For the test programs that serve until they are told to stop (the fake drive server, the test
// volume): SIGINT and SIGTERM blocked in every thread, to be taken with sigwait.

#ifndef TESTS_SUPPORT_TERMINATION_SIGNALS_H_
#define TESTS_SUPPORT_TERMINATION_SIGNALS_H_

#include <pthread.h>
#include <signal.h>

namespace varnel::testing {

// Blocks SIGINT and SIGTERM in the calling thread and answers the set. Call it before any thread
// starts, so that every thread inherits the mask and sigwait on the set sees them.
inline sigset_t blockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_TERMINATION_SIGNALS_H_
