/*
 * Builds the errors that report failed JSON reading, each a fixed opening sentence with the
 * specific detail in parentheses. The code tells a missing value from malformed data.
 */
#include "platform/json_decoding.h"

#include <string>

namespace platform {

Error decodingKeyNotFound(std::string_view key) {
  return Error::cocoa(
      cocoa_error::kCoderValueNotFound,
      "The data couldn\xE2\x80\x99t be read because it is missing. (No value for key \"" + std::string(key) + "\".)");
}

// The expected type goes into the sentence as given, so it should read as a noun phrase: "a
// string" for key "id" ends in (Expected a string for key "id".).
Error decodingTypeMismatch(std::string_view key, std::string_view expected) {
  return Error::cocoa(
      cocoa_error::kCoderReadCorrupt,
      "The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct format. (Expected " +
          std::string(expected) + " for key \"" + std::string(key) + "\".)");
}

// No full stop is added after the detail, so the caller's text brings its own.
Error decodingCorrupted(std::string_view detail) {
  return Error::cocoa(cocoa_error::kCoderReadCorrupt,
                      "The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct format. (" +
                          std::string(detail) + ")");
}

Error decodingNotJson() { return decodingCorrupted("The given data was not valid JSON."); }

// Gives the same text as decodingCorrupted for the same detail; only the error code sets the two
// apart.
Error jsonSerializationError(std::string_view detail) {
  return Error::cocoa(cocoa_error::kPropertyListReadCorrupt,
                      "The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct format. (" +
                          std::string(detail) + ")");
}

}  // namespace platform
