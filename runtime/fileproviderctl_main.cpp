#include <string>
#include <vector>

#include "domains_command.h"
#include "platform/standard_streams.h"

namespace {

// One request per run. Failures end the run with the error's description on
// standard error and exit status 1.
platform::Status dispatch(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return platform::fail(platform::Error::cocoa(platform::cocoa_error::kValidationMissingMandatoryProperty,
                                                 "usage: fileproviderctl domains"));
  }
  const std::string& command = arguments[0];
  if (command == "domains") return runtime::DomainsCommand::run();
  return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFeatureUnsupported,
                                               "Unknown request \xE2\x80\x9C" + command + "\xE2\x80\x9D."));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const platform::Status status = dispatch(arguments);
  if (status) return 0;
  (void)platform::StandardStreams::writeError(status.error().description() + "\n");
  return 1;
}
