#pragma once

#include <optional>
#include <string_view>

#include "platform/result.h"
#include "platform/url_session.h"

// The status checks and the failure mapping shared by every service call.
namespace file_provider::api_errors {

inline constexpr std::string_view kDefaultMessage = "No se pudo acceder a Kestro.";

// 401 and 403 → NSFileProviderErrorNotAuthenticated; 500 and above (or a
// response without an HTTP status) → NSFileProviderErrorServerUnreachable;
// everything else passes and is left to the envelope.
platform::Status validateAuthentication(const platform::HttpResponse& response);

// validateAuthentication, then only 200 to 299 pass; any other status is
// NSFileProviderErrorServerUnreachable.
platform::Status validateSuccess(const platform::HttpResponse& response);

// "desktopDriveConflict" (exact) → NSFileProviderErrorCannotSynchronize;
// otherwise NSCocoaErrorDomain 256 whose description is `message` when present
// (even empty), else the default message.
platform::Error providerError(std::optional<std::string_view> code, std::optional<std::string_view> message);

}  // namespace file_provider::api_errors
