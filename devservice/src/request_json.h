#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/result.h"

namespace devservice {

// A flat JSON object of strings, as every JSON call of the drive API sends.
using FlatObject = std::map<std::string, std::string>;

// Fails (as a malformed request) on text that is not JSON, not an object, or
// has a member that is not a string.
platform::Result<FlatObject> parseFlatObject(const std::string& text);

// The member `name`; fails (as a malformed request) when it is missing.
platform::Result<std::string> requiredMember(const FlatObject& members, const std::string& name);
std::optional<std::string> optionalMember(const FlatObject& members, const std::string& name);

}  // namespace devservice
