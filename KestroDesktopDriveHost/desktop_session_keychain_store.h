#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.h"
#include "platform/result.h"

// The desktop session value of one account, kept as a generic-password item
// in the user's keychain: service "<team or local>.<host bundle id>.desktop-session",
// the account as given, label "Kestro Desktop Session" (set only when the item
// is created), and the value's exact bytes. Stateless: the service name is
// computed afresh on every call. Blocking; one thread at a time per call.
// The value is never written to disk by this code, never logged and never part
// of an error.
namespace DesktopSessionKeychainStore {

inline constexpr std::string_view label = "Kestro Desktop Session";

// The signing team of the running executable, absent when it has none.
std::optional<std::string> signingTeamIdentifier();
std::string service();
platform::Keychain::GenericPasswordQuery baseQuery(const std::string& account);

// Success for 0; otherwise an NSOSStatusErrorDomain error with the status as
// its code and the keychain's message for it (or "Keychain error N").
platform::Status check(platform::Keychain::OSStatus status);

// The stored bytes, or absent when there is no item. NSCoderReadCorruptError
// (4864) when the item's value is not a byte string; keychain errors as check.
platform::Result<std::optional<std::string>> read(const std::string& account);
// Updates the item's value, or creates the item with its label when missing.
platform::Status write(std::string_view bytes, const std::string& account);
// Deletes the item; a missing item is success. ("delete" is taken by C++.)
platform::Status deleteItem(const std::string& account);

}  // namespace DesktopSessionKeychainStore
