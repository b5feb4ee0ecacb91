/*
 * Keeps one value per account as a generic-password item, which read, write and delete find
 * through the same query. Their statuses go through check, except item-not-found, which each turns
 * into its own outcome: absent for a read, creation for a write, success for a delete.
 */
#include "desktop_session_keychain_store.h"

#include "drive_core/bundle_identifiers.h"
#include "platform/bundle.h"
#include "platform/code_signing.h"

namespace DesktopSessionKeychainStore {

using platform::Keychain::OSStatus;

namespace {

constexpr OSStatus kItemNotFound = static_cast<OSStatus>(platform::osstatus::kErrSecItemNotFound);

}  // namespace

std::optional<std::string> signingTeamIdentifier() { return platform::CodeSigning::teamIdentifier(); }

std::string service() {
  // The service name is part of what identifies an item: if the team or bundle identifier changes,
  // items stored under the old name are no longer found.
  const std::string team = signingTeamIdentifier().value_or("local");
  const std::string bundle =
      platform::Bundle::main().identifier.value_or(std::string(drive_core::hostBundleIdentifier));
  return team + "." + bundle + ".desktop-session";
}

platform::Keychain::GenericPasswordQuery baseQuery(const std::string& account) { return {service(), account}; }

platform::Status check(OSStatus status) {
  if (status == 0) return platform::ok();
  std::string message = platform::Keychain::errorMessage(status).value_or("Keychain error " + std::to_string(status));
  return platform::fail(platform::Error(platform::kOSStatusErrorDomain, status, std::move(message)));
}

platform::Result<std::optional<std::string>> read(const std::string& account) {
  std::optional<std::string> value;
  const OSStatus status = platform::Keychain::copyMatching(baseQuery(account), value);
  if (status == kItemNotFound) return std::optional<std::string>();
  KESTRO_CHECK(check(status));
  // Success without a value is kept apart from a missing item, so the caller does not take an
  // unusable item for none.
  if (!value) return platform::fail(platform::Error::cocoa(platform::cocoa_error::kCoderReadCorrupt));
  return value;
}

platform::Status write(std::string_view bytes, const std::string& account) {
  const auto query = baseQuery(account);
  // Update goes first because the keychain refuses to add an item that exists. Only item-not-found
  // leads to the add; other failures are reported as they are.
  const OSStatus updated = platform::Keychain::update(query, bytes);
  // The label is written only when the item is created.
  if (updated == kItemNotFound) return check(platform::Keychain::add(query, label, bytes));
  return check(updated);
}

platform::Status deleteItem(const std::string& account) {
  const OSStatus status = platform::Keychain::remove(baseQuery(account));
  if (status == kItemNotFound) return platform::ok();
  return check(status);
}

}  // namespace DesktopSessionKeychainStore
