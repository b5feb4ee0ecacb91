#pragma once

#include <optional>
#include <string>

namespace platform {

// The code-signing information of the running code.
namespace CodeSigning {

// The signing team identifier of the running executable, or absent when it
// has none (unsigned or ad-hoc signed code). Never fails; any thread.
std::optional<std::string> teamIdentifier();

}  // namespace CodeSigning
}  // namespace platform
