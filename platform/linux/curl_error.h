#pragma once

#include <curl/curl.h>

#include "platform/error.h"

namespace platform::linux_impl {

// The one place that turns a libcurl result into the URL loading system's
// error (NSURLErrorDomain), with the platform's text and curl's short reason
// in the description. Never quotes a URL or a header.
Error urlError(CURLcode code);

// An NSURLErrorDomain error of the given code with the platform's text for it,
// followed by `detail` when given.
Error urlError(std::int64_t code, std::string_view detail = {});

}  // namespace platform::linux_impl
