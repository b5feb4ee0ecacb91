#include "api_list_decoder.h"

#include <memory>

#include "api_envelope.h"
#include "platform/encoding.h"
#include "platform/json_decoding.h"
#include "platform/json_fields.h"

namespace file_provider::api_list_decoder {

using platform::fail;
namespace ondemand = simdjson::ondemand;

// The listing is the one large response: it is read on demand in one pass,
// in place in the received buffer (which the URL session pads for this), and
// the entries keep views into that buffer instead of a copy of each text. The
// envelope's own errors come before those of the entries, whatever the order
// of its members.
platform::Result<std::vector<drive_core::DriveEntry>> decodeListEnvelope(std::string body) {
  auto document = std::make_shared<std::string>(std::move(body));
  api_envelope::Outcome outcome;
  // The last "result" member counts; null stands for none.
  std::optional<platform::Result<std::vector<drive_core::DriveEntry>>> result;
  ondemand::parser parser;
  ondemand::document doc;
  // The parser refuses bytes that are not UTF-8 anywhere, and a listing may
  // hold a name made of such bytes: that name's entry is refused later, on
  // its own (the daemon leaves it out), while the rest of the folder is read
  // from a copy the parser takes.
  std::string parsed;
  if (parser.iterate(api_envelope::paddedView(*document)).get(doc)) {
    if (platform::isValidUtf8(*document)) return fail(platform::decodingNotJson());
    parsed = drive_core::DriveEntry::parsableCopy(*document, simdjson::SIMDJSON_PADDING);
    if (parser.iterate(parsed.data(), parsed.size(), parsed.capacity()).get(doc))
      return fail(platform::decodingNotJson());
  }
  ondemand::object root;
  if (auto error = doc.get_object().get(root)) {
    return fail(error == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("", "a dictionary")
                                                  : platform::decodingNotJson());
  }
  bool hasSuccess = false;
  for (auto member : root) {
    ondemand::field field;
    if (std::move(member).get(field)) return fail(platform::decodingNotJson());
    const ondemand::raw_json_string key = field.key();
    ondemand::value value = field.value();
    if (key.unsafe_is_equal("success")) {
      if (value.get_bool().get(outcome.success)) return fail(platform::decodingTypeMismatch("success", "a boolean"));
      hasSuccess = true;
    } else if (key.unsafe_is_equal("result")) {
      result.reset();
      ondemand::json_type type;
      if (value.type().get(type)) return fail(platform::decodingNotJson());
      if (type == ondemand::json_type::null) continue;
      ondemand::array array;
      if (type != ondemand::json_type::array || value.get_array().get(array)) {
        return fail(platform::decodingTypeMismatch("result", "an array"));
      }
      std::size_t count = 0;
      if (array.count_elements().get(count)) return fail(platform::decodingNotJson());
      // A bad entry is reported once the envelope is known to be sound; the
      // parser skips the rest of the array.
      result = drive_core::DriveEntry::decodeArrayInPlace(array, document, count, parsed.empty() ? nullptr : &parsed);
    } else if (key.unsafe_is_equal("error")) {
      outcome.error = KESTRO_TRY(platform::json_fields::optionalString(value, "error"));
    } else if (key.unsafe_is_equal("code")) {
      outcome.code = KESTRO_TRY(platform::json_fields::optionalString(value, "code"));
    }
  }
  // The parser leaves unmatched closing brackets after the envelope to the
  // caller: anything there is not JSON.
  const char* trailing;
  if (!doc.current_location().get(trailing)) return fail(platform::decodingNotJson());
  if (!hasSuccess) return fail(platform::decodingKeyNotFound("success"));
  if (result && !*result) return fail(std::move(*result).error());
  if (outcome.success && result) return std::move(**result);
  return fail(api_envelope::failure(outcome));
}

}  // namespace file_provider::api_list_decoder
