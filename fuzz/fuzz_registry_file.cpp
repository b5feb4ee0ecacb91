// The domain registry file, shared by the host tool and the runtime and open
// to any process of the user: what decodes must encode to the same registry.
#include "fuzz_check.h"
#include "registry_file.h"

using platform::linux_impl::RegistryFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto contents = RegistryFile::decode(fuzzText(data, size), "/registry.json");
  if (!contents) {
    FUZZ_CHECK(contents.error().is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileReadCorruptFile));
    return 0;
  }
  const std::string encoded = RegistryFile::encode(*contents);
  const auto again = RegistryFile::decode(encoded, "/registry.json");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *contents);
  FUZZ_CHECK(RegistryFile::encode(*again) == encoded);
  return 0;
}
