/*
 * Runs one transfer on its own thread and hands the body to a reader through one mutex-guarded
 * buffer. `open` starts the thread and waits for the head; the thread then steps libcurl in
 * `drive`, the answer comes in through `headArrived` and `offer`, and `read` takes whatever has
 * gathered. The condition variable wakes the reader's side, the channel's `wake` wakes the
 * transfer's side, and a cancellation uses both.
 */
#include "Varnel/platform/http/curl_response_stream.h"

#include <algorithm>
#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace varnel::curl {

std::unique_ptr<ResponseStream> ResponseStreamImpl::open(const HTTPRequest& request,
                                                         std::stop_token stop) {
  if (stop.stop_requested()) throw TransportError(TransportError::Kind::cancelled, "stopped");
  std::unique_ptr<ResponseStreamImpl> stream(new ResponseStreamImpl(request));
  ResponseStreamImpl* self = stream.get();
  stream->thread_ = std::jthread([self] { self->run(); });
  // If the stop was requested after the check above, this constructor runs `cancel` at once on
  // this thread. A throw from `waitForHead` destroys the stream, which cancels and joins.
  stream->onStop_.emplace(std::move(stop), Canceller{self});
  stream->waitForHead();
  return stream;
}

ResponseStreamImpl::ResponseStreamImpl(const HTTPRequest& request) : request_(request) {
  transfer_.request = &request_;
  transfer_.stream = this;
}

ResponseStreamImpl::~ResponseStreamImpl() {
  // Goes first: destroying the stop callback waits for one running on another thread, so it cannot
  // call `cancel` on a stream that is already gone.
  onStop_.reset();
  cancel();
  if (thread_.joinable()) thread_.join();
}

void ResponseStreamImpl::waitForHead() {
  MutexLock lock(mutex_);
  changed_.wait(lock, [&]() REQUIRES(mutex_) { return head_ || ended_ || cancelled_; });
  if (head_) return;
  if (cancelled_) throw TransportError(TransportError::Kind::cancelled, "stopped");
  if (failure_) std::rethrow_exception(failure_);
  throw TransportError(TransportError::Kind::badServerResponse, "the answer has no head");
}

bool ResponseStreamImpl::read(Bytes& piece) {
  bool resumes = false;
  {
    MutexLock lock(mutex_);
    changed_.wait(lock,
                  [&]() REQUIRES(mutex_) { return cancelled_ || ended_ || !buffer_.empty(); });
    if (cancelled_) throw TransportError(TransportError::Kind::cancelled, "stopped");
    piece.clear();
    // Bytes received before a failure are delivered first; the failure surfaces on the read that
    // finds the buffer empty.
    if (buffer_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return false;
    }
    // The reader's old buffer becomes the next one to fill: neither side allocates again.
    piece.swap(buffer_);
    resumes = std::exchange(paused_, false);
    // The OR keeps an earlier wish that the transfer thread has not yet taken.
    resumeWanted_ = resumeWanted_ || resumes;
  }
  if (resumes) channel_.wake();
  return true;
}

void ResponseStreamImpl::cancel() {
  {
    MutexLock lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
  channel_.wake();
}

void ResponseStreamImpl::run() {
  std::exception_ptr failure;
  try {
    Channel::HeaderList headers = channel_.begin(request_, transfer_);
    CURLcode result = drive();
    Outcome outcome = channel_.finish(result, transfer_);
    if (result != CURLE_OK) failure = failureOf(outcome, transfer_);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    MutexLock lock(mutex_);
    ended_ = true;
    failure_ = failure;
    // A head that the header callback did not see end (no final answer) is the one there is.
    if (!head_ && !failure_) head_ = transfer_.response;
  }
  changed_.notify_all();
}

// Runs the transfer until it ends, is cancelled, or times out. A paused transfer is not idle:
// the server waits for us, not we for it.
CURLcode ResponseStreamImpl::drive() {
  while (true) {
    bool resumes = false;
    {
      MutexLock lock(mutex_);
      if (cancelled_) return CURLE_ABORTED_BY_CALLBACK;
      resumes = std::exchange(resumeWanted_, false);
    }
    if (resumes) {
      // Cleared before `resume`, because libcurl may deliver the held bytes inside that call and
      // be refused again.
      transfer_.paused = false;
      transfer_.lastActivity = SteadyClock::now();
      channel_.resume();
    }
    CURLcode result = CURLE_OK;
    if (channel_.perform(result)) return result;
    auto now = SteadyClock::now();
    if (transfer_.isOverdue(now)) return CURLE_OPERATION_TIMEDOUT;
    // Rounded up: with 0.4 ms left this gives 1 ms, where truncation to 0 would spin until the
    // limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer_.lastActivity +
                                                             request_.idleTimeout - now);
    channel_.poll(transfer_.paused ? std::chrono::milliseconds(1000) : left);
  }
}

void ResponseStreamImpl::headArrived(const HTTPResponse& head) {
  {
    MutexLock lock(mutex_);
    if (head_) return;
    head_ = head;
    head_->body.clear();
  }
  changed_.notify_all();
}

bool ResponseStreamImpl::offer(ByteView piece) {
  {
    MutexLock lock(mutex_);
    if (cancelled_) return true;  // dropped: the transfer ends at its next step
    // An empty buffer takes a piece of any size, or an oversized one could never get through.
    // Otherwise 200 KiB held plus 16 KiB fits, while 250 KiB plus 16 KiB exceeds 256 KiB and
    // pauses.
    if (!buffer_.empty() && buffer_.size() + piece.size() > kBufferBytes) {
      paused_ = true;
      return false;
    }
    append(buffer_, piece);
  }
  changed_.notify_all();
  return true;
}

}  // namespace varnel::curl
