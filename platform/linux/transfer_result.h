#pragma once

#include <curl/curl.h>

#include <optional>

#include "platform/error.h"

namespace platform::linux_impl {

// Why a transfer's own callbacks told libcurl to stop it.
enum class TransferStop {
  none,
  bodyTooLong,      // the body passed the request's maximum length
  outOfMemory,      // a header or the body could not be kept
  diskWriteFailed,  // the download's file could not be written
};

// How a transfer left libcurl.
struct TransferEnd {
  CURLcode result = CURLE_OK;
  TransferStop stop = TransferStop::none;
  int diskErrno = 0;    // with TransferStop::diskWriteFailed
  bool toFile = false;  // a download
  long httpStatus = 0;  // the response's status, when result is CURLE_OK
};

// The one place that turns the end of a transfer (libcurl's result, the
// reason a callback stopped it, the HTTP status) into the URL loading
// system's error; none when the transfer has a response to hand over.
// Errors of libcurl alone are urlError(CURLcode)'s.
std::optional<Error> transferError(const TransferEnd& end);

}  // namespace platform::linux_impl
