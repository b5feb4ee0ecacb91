#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace httplib {
class Response;
}  // namespace httplib

namespace devservice {

inline constexpr const char* kJsonType = "application/json";

// The drive API's answers: {"success":true,"result":...} or
// {"success":false,"error":"<message>"[,"code":"..."]}.
std::string successEnvelope(std::string_view resultJson);
std::string failureEnvelope(std::string_view message, std::string_view code = {});

// 200 with the success envelope around `resultJson`.
void replySuccess(httplib::Response& res, std::string_view resultJson);
// The failure envelope for `error`: a service error answers 400 when the
// request was malformed and 200 otherwise (with the conflict code for a
// version conflict); any other error answers 500.
void replyFailure(httplib::Response& res, const platform::Error& error);
// 400 with `message`.
void replyBadRequest(httplib::Response& res, std::string message = "La solicitud no es válida.");
// 404 for a path or operation the service does not have.
void replyUnknownRoute(httplib::Response& res);
// 200 with `answer` as the JSON body, sent straight from the shared bytes (no
// copy per request).
void replyVerbatim(httplib::Response& res, std::shared_ptr<const std::string> answer);

}  // namespace devservice
