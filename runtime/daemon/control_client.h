#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace runtime::daemon {

// Sends one request line to the daemon's control socket and returns its one
// response line (without the "\n"). Failures are NSPOSIXErrorDomain values:
// no socket, or one nobody answers on (ENOENT, ECONNREFUSED), say that
// fileproviderd is not running; no whole answer within `timeout` gives
// ETIMEDOUT; an answer longer than 16 MiB gives EMSGSIZE.
platform::Result<std::string> sendControlRequest(const std::string& socketPath, std::string_view requestLine,
                                                 std::chrono::milliseconds timeout);

}  // namespace runtime::daemon
