#pragma once

#include <string>

#include "platform/error.h"

namespace fpd {

// The one place an error value becomes what the kernel is told: not
// authenticated -> EACCES, no such item -> ENOENT, the service unreachable or
// failing -> EIO, a POSIX error -> its own code, and so on. Never 0.
int errnoFor(const platform::Error& error);

// The daemon's own refusals, as error values, so they pass the same mapping.
platform::Error disconnectedError(const std::string& reason);
platform::Error timedOutError();
// A request cut short because the domain's mount is going away; what it was
// sending stays queued for the next start.
platform::Error stoppingError();
bool isStoppingError(const platform::Error& error);

}  // namespace fpd
