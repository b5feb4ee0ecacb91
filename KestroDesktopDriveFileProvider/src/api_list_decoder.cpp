#include "api_list_decoder.h"

#include "api_envelope.h"

namespace file_provider::api_list_decoder {

platform::Result<std::vector<drive_core::DriveEntry>> decodeListEnvelope(std::string body) {
  return api_envelope::decodeTyped<std::vector<drive_core::DriveEntry>>(
      body, [](const simdjson::dom::element& value) { return drive_core::DriveEntry::decodeList(value); });
}

}  // namespace file_provider::api_list_decoder
