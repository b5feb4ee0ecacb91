/*
 * Maps control requests to calls on the shared ControlState and answers in JSON. The listing route
 * reads its own body; for the others the body is read as text before the route is chosen. A
 * refused listing or fault leaves the state as it was.
 */
#include "control_api.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "control_state.h"
#include "envelope.h"
#include "fault_injection.h"
#include "request_body.h"

namespace devservice {
namespace {

// A prepared listing answer stands for a folder of some hundred thousand entries.
constexpr std::size_t kMaxPreparedAnswer = std::size_t{256} << 20;

constexpr const char* kDone = "{\"success\":true}";

void prepareListing(ControlState& control, const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  // Shared ownership lets the state keep the answer without copying a text of up to 256 MiB.
  auto answer = std::make_shared<std::string>();
  // The announced length only sizes the buffer; readText applies the limit to what really arrives.
  // A length over the limit reserves nothing, nor does a negative one, which the cast turns into a
  // huge number.
  if (const std::optional<std::int64_t> length = announcedLength(req);
      length && static_cast<std::size_t>(*length) <= kMaxPreparedAnswer) {
    answer->reserve(static_cast<std::size_t>(*length));
  }
  // A failed read means either a body over the limit or a broken connection; complete() tells them
  // apart.
  if (!body.readText(*answer, kMaxPreparedAnswer)) {
    if (!body.complete()) return;  // the connection is gone
    res.status = 413;
    res.set_content(failureEnvelope("La respuesta preparada es demasiado grande."), kJsonType);
    return;
  }
  if (!req.has_header("x-drive-path")) return replyBadRequest(res, "Falta la cabecera \"x-drive-path\".");
  control.prepareListing(req.get_header_value("x-drive-path"), std::move(answer));
  res.status = 200;
  res.set_content(kDone, kJsonType);
}

}  // namespace

void handleControl(ControlState& control, const httplib::Request& req, httplib::Response& res, RequestBody& body) {
  // Stands before the general read below, so that prepareListing gets the body unread and applies
  // its own limit.
  if (req.method == "POST" && req.path == "/_control/listing") return prepareListing(control, req, res, body);
  std::string text;
  body.readText(text);
  if (req.method == "GET" && req.path == "/_control/requests") {
    res.status = 200;
    res.set_content(control.requestsJson(), kJsonType);
    return;
  }
  if (req.method == "POST" && req.path == "/_control/reset") {
    control.reset();
    res.status = 200;
    res.set_content(kDone, kJsonType);
    return;
  }
  if (req.method == "POST" && req.path == "/_control/fault") {
    auto fault = parseFault(text);
    if (!fault) return replyFailure(res, fault.error());
    control.addFault(std::move(*fault));
    res.status = 200;
    res.set_content(kDone, kJsonType);
    return;
  }
  replyUnknownRoute(res);
}

}  // namespace devservice
