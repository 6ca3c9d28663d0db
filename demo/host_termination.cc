#include "demo/host_termination.h"

#include <pthread.h>

#include <utility>

namespace varnel {
namespace {

// A stop requested as soon as either of two others is.
class EitherStop final {
 public:
  EitherStop(std::stop_token first, std::stop_token second)
      : first_(std::move(first), Forward{&source_}),
        second_(std::move(second), Forward{&source_}) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source_;  // before the callbacks, which may request it as they are made
  std::stop_callback<Forward> first_;
  std::stop_callback<Forward> second_;
};

// A stream that keeps the combined stop it was opened with for as long as it is read.
class StoppableStream final : public ResponseStream {
 public:
  StoppableStream(std::unique_ptr<EitherStop> stop, std::unique_ptr<ResponseStream> inner)
      : stop_(std::move(stop)), inner_(std::move(inner)) {}

  const HTTPResponse& head() const override { return inner_->head(); }
  bool read(Bytes& piece) override { return inner_->read(piece); }

 private:
  std::unique_ptr<EitherStop> stop_;
  std::unique_ptr<ResponseStream> inner_;  // after the stop: ends first
};

int firstMember(const sigset_t& signals) {
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&signals, number) == 1) return number;
  }
  return SIGTERM;
}

}  // namespace

TerminationWatch::TerminationWatch(const sigset_t& signals)
    : wakeUp_(firstMember(signals)), waiter_([this, signals] {
        int received = 0;
        sigwait(&signals, &received);
        stop_.request_stop();
      }) {}

TerminationWatch::~TerminationWatch() {
  // A thread blocked in sigwait ends only with a signal: send it one of its own set.
  if (!stop_.stop_requested()) pthread_kill(waiter_.native_handle(), wakeUp_);
}

StoppableTransport::StoppableTransport(std::shared_ptr<HTTPTransport> inner, std::stop_token stop)
    : inner_(std::move(inner)), stop_(std::move(stop)) {}

HTTPResponse StoppableTransport::send(const HTTPRequest& request, std::stop_token stop,
                                      const ResponseBodyHandler& onBody) {
  EitherStop either(std::move(stop), stop_);
  return inner_->send(request, either.token(), onBody);
}

std::unique_ptr<ResponseStream> StoppableTransport::stream(const HTTPRequest& request,
                                                           std::stop_token stop) {
  auto either = std::make_unique<EitherStop>(std::move(stop), stop_);
  std::unique_ptr<ResponseStream> inner = inner_->stream(request, either->token());
  return std::make_unique<StoppableStream>(std::move(either), std::move(inner));
}

}  // namespace varnel
