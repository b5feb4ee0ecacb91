#pragma once

#include <string>
#include <vector>

#include "drive_core/drive_entry.h"
#include "platform/result.h"

namespace file_provider::api_list_decoder {

// Reads a list response: an envelope whose "result" is an array of entries.
// Takes the body over: the entries' texts may point into it.
platform::Result<std::vector<drive_core::DriveEntry>> decodeListEnvelope(std::string body);

}  // namespace file_provider::api_list_decoder
