/*
 * Routes the three session words to the keychain store and carries the value between it and the
 * standard streams. The account is checked before a stream or the keychain is touched.
 */
#include "desktop_session_keychain_command.h"

#include "desktop_session_keychain_store.h"
#include "platform/standard_streams.h"

namespace DesktopSessionKeychainCommand {

namespace {

// A desktop session value is a token, far below this size.
constexpr std::size_t kMaxValueBytes = 1024 * 1024;

platform::Error missingMandatoryProperty() {
  return platform::Error::cocoa(platform::cocoa_error::kValidationMissingMandatoryProperty);
}

}  // namespace

platform::Result<std::string> account(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[1].empty()) return platform::fail(missingMandatoryProperty());
  return arguments[1];
}

platform::Result<bool> runIfSupported(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return platform::fail(missingMandatoryProperty());
  const std::string& command = arguments[0];
  // An unknown word answers false before the account is checked, so a command such as "status"
  // with no second argument is not refused here with 1570.
  if (command != "session-read" && command != "session-write" && command != "session-delete") return false;
  const std::string name = KESTRO_TRY(account(arguments));

  if (command == "session-read") {
    const auto value = KESTRO_TRY(DesktopSessionKeychainStore::read(name));
    // A missing item writes nothing and still ends in true, so the caller sees success.
    if (value) KESTRO_CHECK(platform::StandardStreams::writeOutput(*value));
  } else if (command == "session-write") {
    const std::string value = KESTRO_TRY(platform::StandardStreams::readInputToEnd(kMaxValueBytes));
    // Checked before the store is called, so an empty input leaves an existing item as it was.
    if (value.empty()) return platform::fail(missingMandatoryProperty());
    KESTRO_CHECK(DesktopSessionKeychainStore::write(value, name));
  } else {
    KESTRO_CHECK(DesktopSessionKeychainStore::deleteItem(name));
  }
  return true;
}

}  // namespace DesktopSessionKeychainCommand
