#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devservice {

class ControlState;
class RequestBody;
class RequestLogEntry;
struct DriveOperationContext;

// Answers a JSON call of the drive API (an authenticated POST under the API
// prefix, the upload aside): reads and logs the body, decodes it, and runs
// the operation the path names (404 when there is none). A listing prepared
// through the control interface (`control` non-null) answers instead of the
// folder.
void handleJsonCall(const DriveOperationContext& context, ControlState* control, const httplib::Request& req,
                    httplib::Response& res, RequestBody& body, RequestLogEntry& log);

}  // namespace devservice
