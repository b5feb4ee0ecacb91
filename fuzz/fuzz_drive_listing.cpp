// A whole listing response as the service client reads it: the envelope read
// on demand, then its result array decoded in place in the received buffer.
#include <simdjson.h>

#include "api_list_decoder.h"
#include "file_provider/drive_item.h"
#include "fuzz_check.h"
#include "platform/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The URL session leaves readable padding past every body it hands out.
  std::string body;
  body.reserve(size + simdjson::SIMDJSON_PADDING);
  body.assign(fuzzText(data, size));
  auto entries = file_provider::api_list_decoder::decodeListEnvelope(std::move(body));
  if (!entries) return 0;
  // Not checked: that the body is JSON throughout. Members the decoder does
  // not know are skipped without validating their values.
  for (const auto& entry : *entries) {
    FUZZ_CHECK(platform::isValidUtf8(entry.path) && platform::isValidUtf8(entry.name));
  }
  for (const auto& item : file_provider::DriveItem::makeItems(std::move(*entries))) {
    (void)item->itemIdentifier();
    (void)item->parentItemIdentifier();
    (void)item->contentType();
    (void)item->contentModificationDate();
    (void)item->capabilities();
  }
  return 0;
}
