/*
 * Renders errors as text and builds them from POSIX codes. A stored description takes precedence
 * over the generic sentence made from domain and code.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

std::string Error::localizedDescriptionText() const {
  if (localizedDescription) return *localizedDescription;
  return "The operation couldn\xE2\x80\x99t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescriptionText() + "\"";
}

Error Error::posix(int code, std::string_view what) {
  if (what.empty()) return Error(kPOSIXErrorDomain, code);
  // With "open" and ENOENT the text starts with "open: ", followed by the system's message for the
  // code.
  return Error(kPOSIXErrorDomain, code, std::string(what) + ": " + std::strerror(code));
}

// The description takes part too, so equal codes with different texts compare unequal.
bool operator==(const Error& a, const Error& b) {
  return a.domain == b.domain && a.code == b.code && a.localizedDescription == b.localizedDescription;
}

}  // namespace platform
