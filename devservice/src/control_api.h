#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devservice {

class ControlState;
class RequestBody;

// The control interface under /_control/, for tests and benchmarks:
//   GET  /_control/requests  the request log
//   POST /_control/reset     clears faults, prepared listings and the log
//   POST /_control/fault     sets a fault (see parseFault)
//   POST /_control/listing   the body answers later listings of the drive
//                            path in the x-drive-path header, verbatim
// Any other path under it answers 404.
void handleControl(ControlState& control, const httplib::Request& req, httplib::Response& res, RequestBody& body);

}  // namespace devservice
