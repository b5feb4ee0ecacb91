#include "platform/code_signing.h"

namespace platform::CodeSigning {

// Linux executables carry no signing team, so every build is "local".
std::optional<std::string> teamIdentifier() { return std::nullopt; }

}  // namespace platform::CodeSigning
