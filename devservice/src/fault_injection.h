#pragma once

#include <string>

#include "control_state.h"
#include "platform/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devservice {

class RequestBody;
class RequestLogEntry;

// A fault as the control interface receives it: {"path", "status", "body",
// "contentType", "drop", "delayMs", "count", "contentLength", "sendBytes",
// "stallMs", "dripMs", "then"}, only "path" required. Fails (as a malformed
// request) on a missing path, a bad "then", "count" or status.
platform::Result<Fault> parseFault(const std::string& text);

// Applies the fault set for the request's path, if any: waits its delay,
// then, when it has an answer, reads and logs the body and answers (canned,
// raw on the socket, or by dropping the connection). True when the fault
// answered the request; false when the request is to be handled normally.
bool answerWithFault(ControlState& control, const httplib::Request& req, httplib::Response& res, RequestBody& body,
                     RequestLogEntry& log);

}  // namespace devservice
