/*
 * Reads and logs the text, decodes it into flat members, then runs the operation found by name. A
 * stage that fails writes its own reply and ends the call, except a broken connection, which gets
 * none. A prepared listing is sent before any operation is looked up.
 */
#include "json_calls.h"

#include <optional>
#include <string_view>

#include <httplib.h>

#include "control_state.h"
#include "drive_operations.h"
#include "envelope.h"
#include "request_body.h"
#include "request_log_entry.h"
#include "routes.h"

namespace devservice {

void handleJsonCall(const DriveOperationContext& context, ControlState* control, const httplib::Request& req,
                    httplib::Response& res, RequestBody& body, RequestLogEntry& log) {
  std::string text;
  const bool whole = body.readText(text);
  log.record(body, &text);
  // readText() is false both for an oversized body and for a failed read; complete() stays true in
  // the first case, since the sink there refuses nothing.
  if (!whole) {
    if (!body.complete()) return;  // the connection is gone
    res.status = 413;
    res.set_content(failureEnvelope("La solicitud es demasiado grande."), kJsonType);
    return;
  }
  auto members = parseFlatObject(text);
  if (!members) return replyFailure(res, members.error());
  // The caller has checked the prefix, so "/api/desktop-drive/list" gives "list".
  const std::string_view name = std::string_view(req.path).substr(kApiPrefix.size());
  if (name == "list" && control) {
    const std::optional<std::string> path = optionalMember(*members, "path");
    if (auto prepared = path ? control->preparedListing(*path) : nullptr) {
      return replyVerbatim(res, std::move(prepared));
    }
  }
  const DriveOperation operation = findDriveOperation(name);
  if (!operation) return replyUnknownRoute(res);
  auto result = operation(context, *members);
  if (!result) return replyFailure(res, result.error());
  replySuccess(res, *result);
}

}  // namespace devservice
