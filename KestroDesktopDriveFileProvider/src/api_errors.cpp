#include "api_errors.h"

#include <string>

namespace file_provider::api_errors {

using platform::Error;
namespace fp = platform::fileprovider_error;

platform::Status validateAuthentication(const platform::HttpResponse& response) {
  // The transport only fetches http and https, so a response without a status
  // cannot normally arrive; it still counts as no answer from the service.
  if (response.statusCode <= 0) return platform::fail(Error::fileProvider(fp::kServerUnreachable));
  if (response.statusCode == 401 || response.statusCode == 403) {
    return platform::fail(Error::fileProvider(fp::kNotAuthenticated));
  }
  if (response.statusCode >= 500) return platform::fail(Error::fileProvider(fp::kServerUnreachable));
  return platform::ok();
}

platform::Status validateSuccess(const platform::HttpResponse& response) {
  KESTRO_CHECK(validateAuthentication(response));
  if (response.statusCode < 200 || response.statusCode > 299) {
    return platform::fail(Error::fileProvider(fp::kServerUnreachable));
  }
  return platform::ok();
}

Error providerError(std::optional<std::string_view> code, std::optional<std::string_view> message) {
  if (code && *code == "desktopDriveConflict") return Error::fileProvider(fp::kCannotSynchronize);
  return Error::cocoa(platform::cocoa_error::kFileReadUnknown, std::string(message.value_or(kDefaultMessage)));
}

}  // namespace file_provider::api_errors
