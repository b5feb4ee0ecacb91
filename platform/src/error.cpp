#include "platform/error.h"

namespace platform {

std::string Error::localizedDescriptionText() const {
  if (localizedDescription) return *localizedDescription;
  return "The operation couldn\xE2\x80\x99t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescriptionText() + "\"";
}

bool operator==(const Error& a, const Error& b) {
  return a.domain == b.domain && a.code == b.code && a.localizedDescription == b.localizedDescription;
}

}  // namespace platform
