#pragma once

#include "control_state.h"

namespace devservice {

// Whether `fault` asks for an answer the HTTP library cannot give: a wrong
// Content-Length, a body cut short, a body sent one byte at a time, or a
// connection reset or left silent after the answer began.
bool needsRawAnswer(const Fault& fault);

// Writes the fault's answer straight onto the connection's socket `fd`: the
// head (status, content type, the announced length, "Connection: close"),
// then the first `sendBytes` bytes of the body (one byte every `dripMs` when
// set), then ends the connection as `then` says: "close" (an orderly end),
// "reset" (a TCP reset) or "stall" (hold it silent for `stallMs`, then close).
// Returns early when the client goes away. The socket is left shut down, so
// the library's own answer fails to go out after it.
void sendRawAnswer(int fd, const Fault& fault);

}  // namespace devservice
