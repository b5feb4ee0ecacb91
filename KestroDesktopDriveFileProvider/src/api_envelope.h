#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/result.h"

// The service's response envelope: {"success": bool, "result": T?, "error":
// string?, "code": string?}, other keys ignored.
namespace file_provider::api_envelope {

// The members of the envelope other than "result", decoded strictly.
struct Outcome {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> code;
};

// A view of a response body that keeps the readable padding the URL session
// leaves past its end, so it parses in place.
simdjson::padded_string_view paddedView(const std::string& body);

// Typed reading with the keyed decoder's rules: the body must be a JSON object
// with a boolean "success"; "error" and "code" are strings when present and not
// null; "result", when present and not null, is handed to `decodeResult`, whose
// failure is the call's. Completes with the result when "success" is true and a
// result is present, otherwise fails with providerError(code, error).
template <typename T, typename Decode>
platform::Result<T> decodeTyped(const std::string& body, Decode decodeResult);

// Untyped reading: the body must be JSON (an object or an array at the top);
// it succeeds when it is an object whose "success" is true, otherwise fails
// with providerError of the string members "code" and "error".
platform::Status decodeUntyped(const std::string& body);

// Parses the body as a DOM, checks that it is an object and reads the outcome;
// `result` is set when "result" is present and not null.
platform::Result<Outcome> parseOutcome(simdjson::dom::parser& parser, const std::string& body,
                                       std::optional<simdjson::dom::element>& result);

platform::Error failure(const Outcome& outcome);

template <typename T, typename Decode>
platform::Result<T> decodeTyped(const std::string& body, Decode decodeResult) {
  simdjson::dom::parser parser;
  std::optional<simdjson::dom::element> resultElement;
  auto outcome = KESTRO_TRY(parseOutcome(parser, body, resultElement));
  std::optional<T> result;
  if (resultElement) result = KESTRO_TRY(decodeResult(*resultElement));
  if (outcome.success && result) return std::move(*result);
  return platform::fail(failure(outcome));
}

}  // namespace file_provider::api_envelope
