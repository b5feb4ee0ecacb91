#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The keychain stand-in: generic-password items kept by the freedesktop
// Secret Service. An item is identified by its service and account; it holds a
// label and a value of arbitrary bytes, stored and returned unchanged. Each
// call blocks until the service answers and returns an OSStatus-style code:
// 0 on success, osstatus::kErrSecItemNotFound (-25300) when no item matches,
// kErrSecNotAvailable (-25291) when no Secret Service can be reached,
// kErrSecInteractionNotAllowed (-25308) when the keyring is locked and cannot
// be unlocked without the user, kErrSecAuthFailed (-25293) when the user
// refused, kErrSecParam (-50) for a service, account or label that is not
// UTF-8 text. Nothing is cached, written to disk or logged by this layer. Any
// thread.
namespace Keychain {

using OSStatus = std::int32_t;

// The identity of one generic-password item.
struct GenericPasswordQuery {
  std::string service;
  std::string account;
};

// SecItemCopyMatching with a match limit of one and the data returned. On
// success `value` holds the item's bytes (absent when the item's value is not
// a byte string).
OSStatus copyMatching(const GenericPasswordQuery& query, std::optional<std::string>& value);

// SecItemUpdate of the value only; the label stays as it is.
OSStatus update(const GenericPasswordQuery& query, std::string_view value);

// SecItemAdd of a new item with its label and value.
OSStatus add(const GenericPasswordQuery& query, std::string_view label, std::string_view value);

// SecItemDelete of every item matching the query.
OSStatus remove(const GenericPasswordQuery& query);

// SecCopyErrorMessageString: the text for a status, or absent when there is none.
std::optional<std::string> errorMessage(OSStatus status);

}  // namespace Keychain
}  // namespace platform
