#pragma once

#include <string>
#include <string_view>

namespace devservice {

// The environment variable that may hold the key of the request log's header
// digests (any text); without it each process draws a random key of its own.
inline constexpr const char* kLogKeyVariable = "KESTRO_DEVSERVICE_LOG_KEY";

// The value the request log shows for a header. The control interface answers
// anyone on the machine, so only the drive API's own descriptive headers and
// the transport's are shown as they came; every other header (Authorization,
// Cookie, a session's custom headers) may carry a credential and is shown as
// "[redacted] hmac-sha256:<lower-case hex of HMAC-SHA256(key, value)>". The
// key is the process's (see kLogKeyVariable), so a test that set it can still
// tell which value arrived, while a reader of the log cannot confirm a
// guessed value offline. `lowerName` is the header's name in lower case.
// Pure apart from the key, read once; any thread.
std::string loggedHeaderValue(std::string_view lowerName, std::string_view value);

}  // namespace devservice
