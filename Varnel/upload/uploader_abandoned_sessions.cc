// The end of server sessions that nothing will use any more: those the database recorded when
// their rows went or dropped them, aborted at each pass of the run claim's holder, and those the
// uploader gives up itself, whose records then go too.

#include <exception>
#include <string>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/upload/uploader.h"

namespace varnel {

bool Uploader::abortAbandonedSessions(std::stop_token stop) {
  if (!holdsRunClaim()) return false;
  std::vector<std::string> sessions;
  try {
    sessions = database_->abandonedSessions();
  } catch (const std::exception& error) {
    logger_.error(std::string("the abandoned upload sessions could not be read: ") + error.what());
    return true;
  }
  bool left = false;
  for (const std::string& session : sessions) {
    if (stop.stop_requested()) return true;
    logger_.info("aborting an upload session that no upload uses any more");
    if (endSession(session, retryBaseDelay_, stop) == AbortOutcome::unanswered) left = true;
  }
  return left;
}

AbortOutcome Uploader::endSession(const std::string& uploadId, std::chrono::nanoseconds baseDelay,
                                  std::stop_token stop) noexcept {
  const AbortOutcome outcome = abortBounded(uploadId, baseDelay, stop);
  if (outcome == AbortOutcome::unanswered) return outcome;
  if (outcome == AbortOutcome::refused) {
    logger_.error("the server refused to abort an upload session; it is not asked again");
  }
  try {
    database_->forgetAbandonedSession(uploadId);
  } catch (const std::exception& error) {
    logger_.error(std::string("an aborted upload session stays recorded: ") + error.what());
  }
  return outcome;
}

AbortOutcome Uploader::abortBounded(const std::string& uploadId, std::chrono::nanoseconds baseDelay,
                                    std::stop_token stop) const noexcept {
  try {
    DeadlineStop deadline(timer(), kServerCallTimeout, std::move(stop));
    return abortUploadSession(uploadId, baseDelay, *api_, *clock_, deadline.token());
  } catch (const std::exception& error) {
    // Only the deadline's scheduling can fail here (no memory): the session is asked again later.
    logger_.error(std::string("an upload session was not aborted: ") + error.what());
    return AbortOutcome::unanswered;
  }
}

Timer& Uploader::timer() const {
  std::call_once(timerMade_, [this] { timer_.emplace(*clock_); });
  return *timer_;
}

TransportError Uploader::callTimedOut(std::chrono::nanoseconds timeout) {
  return TransportError(
      TransportError::Kind::timedOut,
      "the server did not answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
}

}  // namespace varnel
