// The session record: the host tool's "configure" input and the session file
// read back by both deliverables. Whatever decodes must encode to a document
// that decodes to the same record.
#include "drive_core/drive_session_config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = drive_core::DriveSessionConfig::decode(fuzzText(data, size));
  if (!config) {
    FUZZ_CHECK(config.error().domain == platform::kCocoaErrorDomain);
    return 0;
  }
  const std::string encoded = config->encode();
  const auto again = drive_core::DriveSessionConfig::decode(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);
  FUZZ_CHECK(again->encode() == encoded);
  return 0;
}
