// The download descriptor a file request answers with, in its envelope as the
// service client reads it and on its own.
#include "api_envelope.h"
#include "drive_core/drive_file_download.h"
#include "fuzz_check.h"
#include "platform/url.h"

using drive_core::DriveFileDownload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  if (const auto bare = DriveFileDownload::decode(text)) {
    FUZZ_CHECK(platform::isAbsoluteUrl(bare->url));
  } else {
    FUZZ_CHECK(bare.error().domain == platform::kCocoaErrorDomain);
  }

  const std::string body(text);
  const auto wrapped = file_provider::api_envelope::decodeTyped<DriveFileDownload>(
      body, [](const simdjson::dom::element& value) { return DriveFileDownload::decode(value); });
  if (wrapped) FUZZ_CHECK(platform::isAbsoluteUrl(wrapped->url));
  return 0;
}
