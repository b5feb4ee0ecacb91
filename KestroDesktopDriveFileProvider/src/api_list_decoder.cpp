#include "api_list_decoder.h"

#include <memory>

#include "api_envelope.h"
#include "platform/json_decoding.h"

namespace file_provider::api_list_decoder {

using platform::fail;
namespace ondemand = simdjson::ondemand;

namespace {

platform::Error corrupted() { return platform::decodingCorrupted("The given data was not valid JSON."); }

platform::Result<std::optional<std::string>> optionalString(ondemand::value& value, std::string_view key) {
  ondemand::json_type type;
  if (value.type().get(type)) return fail(corrupted());
  if (type == ondemand::json_type::null) return std::optional<std::string>();
  std::string_view text;
  if (type != ondemand::json_type::string) return fail(platform::decodingTypeMismatch(key, "a string"));
  if (value.get_string().get(text)) return fail(corrupted());
  return std::optional<std::string>(std::string(text));
}

}  // namespace

// The listing is the one large response: it is read on demand, in place in the
// received buffer (which the URL session pads for this), and the entries keep
// views into that buffer instead of a copy of each text.
platform::Result<std::vector<drive_core::DriveEntry>> decodeListEnvelope(std::string body) {
  auto document = std::make_shared<std::string>(std::move(body));
  api_envelope::Outcome outcome;
  std::optional<std::string_view> resultJson;
  std::size_t resultCount = 0;
  {
    // First the envelope, with the result array only checked, counted and
    // located; its parser (whose index is proportional to the whole body) is
    // gone before the entries are built.
    ondemand::parser parser;
    ondemand::document doc;
    if (parser.iterate(api_envelope::paddedView(*document)).get(doc)) return fail(corrupted());
    ondemand::object root;
    if (auto error = doc.get_object().get(root)) {
      return fail(error == simdjson::INCORRECT_TYPE ? platform::decodingTypeMismatch("", "a dictionary") : corrupted());
    }
    bool hasSuccess = false;
    for (auto member : root) {
      ondemand::field field;
      if (std::move(member).get(field)) return fail(corrupted());
      const ondemand::raw_json_string key = field.key();
      ondemand::value value = field.value();
      if (key.unsafe_is_equal("success")) {
        if (value.get_bool().get(outcome.success)) return fail(platform::decodingTypeMismatch("success", "a boolean"));
        hasSuccess = true;
      } else if (key.unsafe_is_equal("result")) {
        ondemand::json_type type;
        if (value.type().get(type)) return fail(corrupted());
        if (type == ondemand::json_type::null) {
          resultJson.reset();
          continue;
        }
        ondemand::array array;
        std::string_view raw;
        if (type != ondemand::json_type::array || value.get_array().get(array)) {
          return fail(platform::decodingTypeMismatch("result", "an array"));
        }
        if (array.count_elements().get(resultCount) || array.raw_json().get(raw)) return fail(corrupted());
        resultJson = raw;
      } else if (key.unsafe_is_equal("error")) {
        outcome.error = KESTRO_TRY(optionalString(value, "error"));
      } else if (key.unsafe_is_equal("code")) {
        outcome.code = KESTRO_TRY(optionalString(value, "code"));
      }
    }
    // The parser leaves unmatched closing brackets after the envelope to the
    // caller: anything there is not JSON.
    const char* trailing;
    if (!doc.current_location().get(trailing)) return fail(corrupted());
    if (!hasSuccess) return fail(platform::decodingKeyNotFound("success"));
  }
  std::optional<std::vector<drive_core::DriveEntry>> result;
  if (resultJson) result = KESTRO_TRY(drive_core::DriveEntry::decodeListInPlace(*resultJson, document, resultCount));
  if (outcome.success && result) return std::move(*result);
  return fail(api_envelope::failure(outcome));
}

}  // namespace file_provider::api_list_decoder
