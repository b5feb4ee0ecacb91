#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

// The three session commands of the host tool: "session-read ACCOUNT" prints
// the stored value's bytes exactly (nothing when there is no item),
// "session-write ACCOUNT" stores standard input's bytes, "session-delete
// ACCOUNT" deletes the item. Stateless; runs on the calling thread.
namespace DesktopSessionKeychainCommand {

// Answers true when it handled a session command, false when the command word
// is none of the three (nothing is read or written then). Fails with
// NSValidationMissingMandatoryPropertyError (1570) for an empty argument list,
// a missing or empty account, or an empty "session-write" input; with
// NSFileReadTooLargeError (263) for an input over 1 MiB; and with the
// keychain's errors.
platform::Result<bool> runIfSupported(const std::vector<std::string>& arguments);

// The account at index 1: present and non-empty, else the 1570 error.
platform::Result<std::string> account(const std::vector<std::string>& arguments);

}  // namespace DesktopSessionKeychainCommand
