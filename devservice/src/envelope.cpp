/*
 * Builds the JSON envelopes of the drive API and puts them, with the matching HTTP status, into an
 * httplib response. The reply functions for results and errors go through successEnvelope or
 * failureEnvelope, while replyVerbatim sends bytes that are already a complete body.
 */
#include "envelope.h"

#include <algorithm>

#include <httplib.h>

#include "platform/json_writer.h"
#include "service_error.h"

namespace devservice {
namespace {

// The piece a shared answer is handed to the connection in.
constexpr std::size_t kVerbatimChunk = 1 << 20;

}  // namespace

// The result is inserted raw, without escaping, so it must already be one valid JSON value.
std::string successEnvelope(std::string_view resultJson) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("success").boolean(true).key("result").raw(resultJson).endObject();
  return out;
}

std::string failureEnvelope(std::string_view message, std::string_view code) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("success").boolean(false).key("error").string(message);
  if (!code.empty()) json.key("code").string(code);
  json.endObject();
  return out;
}

void replySuccess(httplib::Response& res, std::string_view resultJson) {
  res.status = 200;
  res.set_content(successEnvelope(resultJson), kJsonType);
}

void replyFailure(httplib::Response& res, const platform::Error& error) {
  const std::string message = error.localizedDescription.value_or("No se pudo completar la operación.");
  // Codes have meaning only within their domain, so the domain is compared first; a foreign error
  // whose number equals kConflict must not be answered as a conflict.
  if (error.domain != kServiceErrorDomain) {
    res.status = 500;
    res.set_content(failureEnvelope(message), kJsonType);
    return;
  }
  res.status = error.code == service_error::kInvalidRequest ? 400 : 200;
  res.set_content(failureEnvelope(message, error.code == service_error::kConflict ? kConflictCode : ""), kJsonType);
}

void replyBadRequest(httplib::Response& res, std::string message) {
  replyFailure(res, serviceError(service_error::kInvalidRequest, std::move(message)));
}

// Sets the status itself because replyFailure can give only 200, 400 or 500.
void replyUnknownRoute(httplib::Response& res) {
  res.status = 404;
  res.set_content(failureEnvelope("Ruta desconocida."), kJsonType);
}

void replyVerbatim(httplib::Response& res, std::shared_ptr<const std::string> answer) {
  res.status = 200;
  const std::size_t size = answer->size();
  // httplib calls the provider repeatedly with the offset reached and the length left. A body of
  // 2.5 MiB goes out as 1, 1 and 0.5 MiB. The lambdas hold the shared pointer, so the bytes
  // outlive this call.
  res.set_content_provider(
      size, kJsonType,
      [answer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(answer->data() + offset, std::min(length, kVerbatimChunk));
      },
      [answer](bool) {});
}

}  // namespace devservice
