// The mount helper's entry point.

#include <string>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/logger.h"

int main() {
  varnel::Logger logger(std::string(varnel::DriveIdentifiers::helperBundleID), "TolvaneService",
                        varnel::makeSystemLogSink());
  logger.info("started; no requests are served yet");
  return 0;
}
