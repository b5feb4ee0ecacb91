#include "transfer_result.h"

#include <cstring>

#include "curl_error.h"

namespace platform::linux_impl {

std::optional<Error> transferError(const TransferEnd& end) {
  if (end.stop == TransferStop::bodyTooLong || end.result == CURLE_FILESIZE_EXCEEDED) {
    return urlError(url_error::kDataLengthExceedsMaximum);
  }
  if (end.stop == TransferStop::outOfMemory) return urlError(url_error::kDataLengthExceedsMaximum, "out of memory");
  if (end.result == CURLE_WRITE_ERROR && end.toFile) {
    return urlError(url_error::kCannotWriteToFile, std::strerror(end.diskErrno));
  }
  if (end.result == CURLE_UNSUPPORTED_PROTOCOL) {
    // The scheme was checked before sending, so this is an answer libcurl
    // would not take as HTTP (an HTTP/0.9 reply, say).
    return urlError(url_error::kBadServerResponse, curl_easy_strerror(end.result));
  }
  if (end.result != CURLE_OK) return urlError(end.result);
  if (end.httpStatus <= 0) return urlError(url_error::kBadServerResponse);
  return std::nullopt;
}

}  // namespace platform::linux_impl
