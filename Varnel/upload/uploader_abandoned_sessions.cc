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
  const AbortOutcome outcome = abortUploadSession(uploadId, baseDelay, *api_, *clock_, stop);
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

}  // namespace varnel
