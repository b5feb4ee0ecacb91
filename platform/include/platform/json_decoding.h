#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

// The errors of the keyed JSON decoder, as the platform reports them
// (NSCocoaErrorDomain). The detail names the key or the reason, never a value.
Error decodingKeyNotFound(std::string_view key);
Error decodingTypeMismatch(std::string_view key, std::string_view expected);
Error decodingCorrupted(std::string_view detail);
// decodingCorrupted for bytes that are not JSON at all.
Error decodingNotJson();

// The error of the untyped JSON parser for bytes that are not JSON.
Error jsonSerializationError(std::string_view detail);

}  // namespace platform
