// Item identifiers come back from the system in every request: any text must
// either name a drive path or fail with "no such item", and the texts that do
// name a path are exactly the ones the path maps to.
#include "drive_core/drive_paths.h"
#include "fuzz_check.h"
#include "platform/encoding.h"

using drive_core::DrivePaths::identifier;
using drive_core::DrivePaths::parent;
using drive_core::DrivePaths::path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ItemIdentifier item{std::string(fuzzText(data, size))};
  const auto decoded = path(item);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().is(platform::kFileProviderErrorDomain, platform::fileprovider_error::kNoSuchItem));
    return 0;
  }
  FUZZ_CHECK(platform::isValidUtf8(*decoded));
  // One item, one identifier: only the containers and the empty "path:" name
  // the root without being its identifier.
  if (!item.isRootContainer() && !item.isWorkingSet() && item.rawValue != "path:") {
    FUZZ_CHECK(identifier(*decoded) == item);
  }
  // The parent is in normal form and names a path again.
  const std::string up = parent(*decoded);
  FUZZ_CHECK(up.size() <= decoded->size());
  FUZZ_CHECK(up.empty() || (up.front() != '/' && up.back() != '/' && up.find("//") == std::string::npos));
  FUZZ_CHECK(path(identifier(up)).value() == up);
  return 0;
}
