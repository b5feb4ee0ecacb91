/*
 * Turns the service's JSON answers into a result or an error, at two levels of strictness.
 * parseOutcome rejects a missing or mistyped member and leaves the raw result to decodeTyped's
 * decoder, while decodeUntyped treats mistyped members as absent and yields only a status. Both
 * parse through parseDom and map a refused call with api_errors::providerError; paddedView serves
 * the on-demand listing decoder instead.
 */
#include "api_envelope.h"

#include "api_errors.h"
#include "platform/json_decoding.h"
#include "platform/json_fields.h"
#include "platform/url_session.h"

namespace file_provider::api_envelope {

using platform::fail;

simdjson::padded_string_view paddedView(const std::string& body) {
  static_assert(platform::kResponseBodyPadding >= simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(body.data(), body.size(), body.capacity());
}

namespace {

simdjson::error_code parseDom(simdjson::dom::parser& parser, const std::string& body, simdjson::dom::element& doc) {
  // simdjson reads past the end of the text, so parsing in place needs spare capacity: with 64
  // bytes of padding, a 100-byte body needs a capacity of 164. A tighter string is copied by the
  // parser.
  if (body.capacity() >= body.size() + simdjson::SIMDJSON_PADDING) {
    return parser.parse(body.data(), body.size(), false).get(doc);
  }
  return parser.parse(body.data(), body.size(), true).get(doc);
}

}  // namespace

// `result` points into the parser's document, so the caller must keep `parser` alive and not parse
// with it again until the result is decoded.
platform::Result<Outcome> parseOutcome(simdjson::dom::parser& parser, const std::string& body,
                                       std::optional<simdjson::dom::element>& result) {
  simdjson::dom::element doc;
  if (parseDom(parser, body, doc)) return fail(platform::decodingNotJson());
  simdjson::dom::object object;
  if (doc.get(object)) return fail(platform::decodingTypeMismatch("", "a dictionary"));
  Outcome outcome;
  simdjson::dom::element success;
  if (object["success"].get(success)) return fail(platform::decodingKeyNotFound("success"));
  if (success.get(outcome.success)) return fail(platform::decodingTypeMismatch("success", "a boolean"));
  outcome.error = KESTRO_TRY(platform::json_fields::optionalString(object, "error"));
  outcome.code = KESTRO_TRY(platform::json_fields::optionalString(object, "code"));
  simdjson::dom::element value;
  // A null or absent result leaves `result` as the caller passed it, so it must come in empty.
  if (!object["result"].get(value) && !value.is_null()) result = value;
  return outcome;
}

platform::Error failure(const Outcome& outcome) { return api_errors::providerError(outcome.code, outcome.error); }

platform::Status decodeUntyped(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parseDom(parser, body, doc)) {
    return fail(platform::jsonSerializationError("The data is not valid JSON."));
  }
  simdjson::dom::object object;
  if (doc.get(object)) {
    if (!doc.is_array()) {
      return fail(platform::jsonSerializationError("JSON text did not start with array or object."));
    }
    // An array is valid JSON but has no members, so it fails with the default message.
    return fail(api_errors::providerError(std::nullopt, std::nullopt));
  }
  bool success = false;
  simdjson::dom::element value;
  // get returns an error code, zero on success, hence the negations; "success": "true" is a string
  // and counts as failure.
  if (!object["success"].get(value) && !value.get(success) && success) return platform::ok();
  std::optional<std::string_view> code;
  std::optional<std::string_view> message;
  std::string_view text;
  if (!object["code"].get(value) && !value.get(text)) code = text;
  if (!object["error"].get(value) && !value.get(text)) message = text;
  // The views in `code` and `message` point into the local parser; providerError copies the
  // message before it goes.
  return fail(api_errors::providerError(code, message));
}

}  // namespace file_provider::api_envelope
