// The service's response envelope around every answer: the untyped reading
// (writes) and the typed reading with a result the caller decodes.
#include "api_envelope.h"
#include "fuzz_check.h"

namespace envelope = file_provider::api_envelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(fuzzText(data, size));
  const auto untyped = envelope::decodeUntyped(body);

  // The typed reading sees the raw result; it must hand over a result exactly
  // when the envelope says success, whatever the result is.
  const auto typed = envelope::decodeTyped<std::string>(body, [](const simdjson::dom::element& value) {
    return platform::Result<std::string>(simdjson::to_string(value));
  });
  if (typed) FUZZ_CHECK(untyped.has_value());

  // The same bytes with the readable padding the URL session leaves take the
  // in-place path; the answer must not change.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  const auto padded = envelope::decodeUntyped(body);
  FUZZ_CHECK(padded.has_value() == untyped.has_value());
  if (!padded) FUZZ_CHECK(padded.error() == untyped.error());
  return 0;
}
