#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace runtime::daemon {

// The control socket's requests, one JSON object per line:
//   {"command":"status"}
//   {"command":"pin","path":ABSOLUTE_PATH}    keep the file or folder downloaded
//   {"command":"unpin","path":ABSOLUTE_PATH}  let the cache evict it again
// Answers: the status document for "status"; {"ok":true} or {"error":TEXT}
// for the others; {"error":TEXT} for a request the daemon cannot read.
struct ControlRequest {
  enum class Command { status, pin, unpin };
  Command command = Command::status;
  std::string path;  // pin and unpin only

  bool operator==(const ControlRequest&) const = default;
};

// Reads one request line. Fails (NSCocoaErrorDomain, coder errors) when the
// line is not a JSON object, names an unknown command, or lacks an absolute
// path for pin and unpin; the description says which, for {"error":...}.
platform::Result<ControlRequest> decodeControlRequest(std::string_view line);

// One request line, without the final "\n".
std::string encodeControlRequest(const ControlRequest& request);

std::string controlOkResponse();
std::string controlErrorResponse(std::string_view message);

}  // namespace runtime::daemon
