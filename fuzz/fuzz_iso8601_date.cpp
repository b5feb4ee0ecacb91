// Dates in listings ("updatedAt") and download descriptors: a text that parses
// names an instant whose formatted text parses to the same instant.
#include "fuzz_check.h"
#include "platform/iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto instant = platform::parseIso8601Date(fuzzText(data, size));
  if (!instant) return 0;
  const std::string formatted = platform::formatIso8601Date(*instant);
  const auto again = platform::parseIso8601Date(formatted);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *instant);
  return 0;
}
