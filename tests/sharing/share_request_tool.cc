// The other process of the share-request tests.
//
//   share_request_tool submit <container> <node id>...
//     submits one "copyLink" request per node id, each posting the share-requested notification.
//   share_request_tool drain <container> <count> <output file>
//     observes the share-requested notification, then drains at once and after every signal until
//     it has <count> requests; writes them as a JSON list to <output file>. Exits 1 when ten
//     seconds pass without a signal.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/sharing/share_request.h"
#include "Varnel/store/darwin_notifier.h"

namespace {

using varnel::AppGroup;
using varnel::ShareRequest;

int submit(const AppGroup& container, int argc, char** argv) {
  for (int index = 3; index < argc; ++index) {
    ShareRequest request{varnel::ShareTarget::node(argv[index]), ShareRequest::Action::copyLink,
                         varnel::SystemClock().now()};
    request.submit(container, [](varnel::DarwinNotification notification) {
      varnel::DarwinNotifier::post(notification);
    });
  }
  return 0;
}

int drain(const AppGroup& container, std::size_t count, const char* output) {
  varnel::NotificationStream signals =
      varnel::DarwinNotifier::observe(varnel::DarwinNotification::shareRequested);
  varnel::SystemClock clock;
  std::vector<ShareRequest> drained;
  for (;;) {
    for (ShareRequest& request : ShareRequest::drain(container, clock.now())) {
      drained.push_back(request);
    }
    if (drained.size() >= count) break;
    auto event = signals.wait(clock, clock.monotonicNow() + std::chrono::seconds(10));
    if (event != varnel::NotificationStream::Event::signal) return 1;
  }
  std::ofstream(output) << varnel::APICoding::encode(drained);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "submit") {
    return submit(AppGroup("test.group", argv[2]), argc, argv);
  }
  if (argc == 5 && std::string(argv[1]) == "drain") {
    return drain(AppGroup("test.group", argv[2]), std::strtoul(argv[3], nullptr, 10), argv[4]);
  }
  std::fprintf(stderr,
               "usage: %s submit <container> <node id>... | drain <container> <count> "
               "<output>\n",
               argv[0]);
  return 2;
}
