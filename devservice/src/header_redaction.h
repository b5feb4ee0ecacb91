#pragma once

#include <string>
#include <string_view>

namespace devservice {

// The value the request log shows for a header. The control interface answers
// anyone on the machine, so only the drive API's own descriptive headers and
// the transport's are shown as they came; every other header (Authorization,
// Cookie, a session's custom headers) may carry a credential and is shown as
// "[redacted] sha256:<lower-case hex of the value's bytes>": a test can still
// tell which value arrived, a reader of the log cannot recover it.
// `lowerName` is the header's name in lower case. Pure; any thread.
std::string loggedHeaderValue(std::string_view lowerName, std::string_view value);

}  // namespace devservice
