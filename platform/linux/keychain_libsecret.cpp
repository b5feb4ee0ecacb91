/*
 * Reads, changes, adds and deletes secrets through libsecret and reports failures as keychain
 * statuses. copyMatching, update and remove follow one path: refuse text that is not UTF-8, run a
 * Search, give up on its nonzero status, then act on the items the Search still owns. add stores
 * directly, without a Search. Errors from the library land in an ErrorSlot and pass through
 * statusFor, and errorMessage turns the resulting statuses into text.
 */
#include <libsecret/secret.h>

#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/keychain.h"

namespace platform::Keychain {

namespace {

// The Secret Service knows nothing of byte strings; the value's content type
// says that it holds opaque bytes, not text.
constexpr const char* kBytesContentType = "application/octet-stream";

// Static, so the pointer handed to libsecret stays valid for the whole run. SECRET_SCHEMA_NONE
// makes the schema name part of the match: an item with the same service and account stored under
// another schema is not found. The entry with the null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema value = {"local.kestro.GenericPassword",
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// Owns one GError and frees it.
struct ErrorSlot {
  // Must be null before each GLib call that may set it. Search passes one slot to two calls, which
  // works because the second runs only after the first succeeded and left it null.
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
};

// The one place that turns the Secret Service's and D-Bus's failures into
// keychain statuses.
OSStatus statusFor(const GError* error) {
  // Error codes are unique only within their domain, so the domain is tested before the code is
  // looked at.
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return static_cast<OSStatus>(osstatus::kErrSecInteractionNotAllowed);
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return static_cast<OSStatus>(osstatus::kErrSecItemNotFound);
      case SECRET_ERROR_ALREADY_EXISTS:
        return static_cast<OSStatus>(osstatus::kErrSecDuplicateItem);
      default:
        return static_cast<OSStatus>(osstatus::kErrSecInternalComponent);
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return static_cast<OSStatus>(osstatus::kErrSecAuthFailed);
      case G_DBUS_ERROR_INVALID_ARGS:
        return static_cast<OSStatus>(osstatus::kErrSecParam);
      default:
        // No bus, no Secret Service on it, or the service went away.
        return static_cast<OSStatus>(osstatus::kErrSecNotAvailable);
    }
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    return static_cast<OSStatus>(osstatus::kErrSecUserCanceled);
  // Connecting to the session bus fails with I/O or spawn errors.
  return static_cast<OSStatus>(osstatus::kErrSecNotAvailable);
}

// D-Bus carries only UTF-8 text: anything else is a bad parameter, refused
// before it reaches the bus.
bool isTextQuery(const GenericPasswordQuery& query) { return isValidUtf8(query.service) && isValidUtf8(query.account); }

constexpr OSStatus kBadParameter = static_cast<OSStatus>(osstatus::kErrSecParam);

// The attributes that identify the item, as libsecret's hash table.
GHashTable* attributesFor(const GenericPasswordQuery& query) {
  // The names must match those in schema(), and the final null ends the variable argument list.
  // The caller owns the returned table and has to unref it.
  return secret_attributes_build(schema(), "service", query.service.c_str(), "account", query.account.c_str(), nullptr);
}

// The items matching the query, unlocked where the Secret Service allows it
// without the user. Owns the service connection and the items found.
class Search {
 public:
  // A constructor cannot return a failure, so the outcome goes into status_, which callers check
  // before touching items(). Without SECRET_SEARCH_ALL in the flags the search yields at most one
  // item.
  Search(const GenericPasswordQuery& query, SecretSearchFlags flags) {
    ErrorSlot slot;
    // The open session is what secrets are transferred through, so it is set up here for the calls
    // that load or set one.
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &slot.error);
    if (!service_) {
      status_ = statusFor(slot.error);
      return;
    }
    GHashTable* attributes = attributesFor(query);
    items_ =
        secret_service_search_sync(service_, schema(), attributes,
                                   static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr, &slot.error);
    // The search does not take the table over, so it is released here, before the branches,
    // whatever the outcome.
    g_hash_table_unref(attributes);
    // Tested before the list, because a null list alone could mean either a failed search or no
    // match.
    if (slot.error) {
      status_ = statusFor(slot.error);
    } else if (!items_) {
      status_ = static_cast<OSStatus>(osstatus::kErrSecItemNotFound);
    } else {
      for (GList* l = items_; l; l = l->next) {
        // Still locked: the keyring wants a password that only the user can give.
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
          // One locked item is enough to refuse the whole result, and a later unlocked one does
          // not reset the status.
          status_ = static_cast<OSStatus>(osstatus::kErrSecInteractionNotAllowed);
        }
      }
    }
  }
  ~Search() {
    g_list_free_full(items_, g_object_unref);
    // The list call accepts null as an empty list, but g_object_unref does not accept null, and
    // service_ is null when connecting failed.
    if (service_) g_object_unref(service_);
  }
  // A copy would release the same list and connection twice.
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // 0 when at least one item matched and all are unlocked.
  OSStatus status() const { return status_; }
  GList* items() const { return items_; }

 private:
  SecretService* service_ = nullptr;
  GList* items_ = nullptr;
  OSStatus status_ = 0;
};

}  // namespace

// Returns the value of the first match. A status of 0 with an empty optional means that the item
// exists but yielded no value, while a missing item gives kErrSecItemNotFound.
OSStatus copyMatching(const GenericPasswordQuery& query, std::optional<std::string>& value) {
  // Cleared first, so no failure path leaves the caller with a value from an earlier call.
  value.reset();
  if (!isTextQuery(query)) return kBadParameter;
  Search search(query, SECRET_SEARCH_LOAD_SECRETS);
  if (search.status() != 0) return search.status();
  // Status 0 guarantees at least one item, so the list head is not null here.
  auto* item = static_cast<SecretItem*>(search.items()->data);
  SecretValue* secret = secret_item_get_secret(item);
  if (!secret) return 0;  // an item without a value: not a byte string
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  // The bytes belong to the secret, so they are copied before the unref below. The explicit length
  // keeps zero bytes inside the value.
  if (bytes) value.emplace(bytes, length);
  secret_value_unref(secret);
  return 0;
}

OSStatus update(const GenericPasswordQuery& query, std::string_view newValue) {
  if (!isTextQuery(query)) return kBadParameter;
  // The old value is not needed, so the search does not load secrets.
  Search search(query, SECRET_SEARCH_NONE);
  if (search.status() != 0) return search.status();
  auto* item = static_cast<SecretItem*>(search.items()->data);
  ErrorSlot slot;
  // The length is passed explicitly because a string_view need not end in a zero byte and the
  // value may contain some. libsecret makes its own copy.
  SecretValue* secret = secret_value_new(newValue.data(), static_cast<gssize>(newValue.size()), kBytesContentType);
  const gboolean set = secret_item_set_secret_sync(item, secret, nullptr, &slot.error);
  secret_value_unref(secret);
  if (set) return 0;
  // The fallback covers a false result that came without an error, which statusFor could not
  // dereference.
  return slot.error ? statusFor(slot.error) : static_cast<OSStatus>(osstatus::kErrSecInternalComponent);
}

// The label is only display text for the item. Service and account alone are stored as the
// attributes that later searches match.
OSStatus add(const GenericPasswordQuery& query, std::string_view label, std::string_view newValue) {
  if (!isTextQuery(query) || !isValidUtf8(label)) return kBadParameter;
  ErrorSlot slot;
  SecretValue* secret = secret_value_new(newValue.data(), static_cast<gssize>(newValue.size()), kBytesContentType);
  // The C call needs a terminated string, which a string_view does not promise.
  const std::string labelText(label);
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, labelText.c_str(), secret, nullptr, &slot.error, "service",
      query.service.c_str(), "account", query.account.c_str(), nullptr);
  secret_value_unref(secret);
  if (stored) return 0;
  return slot.error ? statusFor(slot.error) : static_cast<OSStatus>(osstatus::kErrSecInternalComponent);
}

// Deletes every match, or none if one is still locked: with two matches, one of them locked, the
// Search already reports kErrSecInteractionNotAllowed. A failure during the loop stops it, and
// items deleted before that stay deleted.
OSStatus remove(const GenericPasswordQuery& query) {
  if (!isTextQuery(query)) return kBadParameter;
  Search search(query, SECRET_SEARCH_ALL);
  if (search.status() != 0) return search.status();
  for (GList* l = search.items(); l; l = l->next) {
    ErrorSlot slot;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &slot.error)) {
      return slot.error ? statusFor(slot.error) : static_cast<OSStatus>(osstatus::kErrSecInternalComponent);
    }
  }
  return 0;
}

// Has a text for each status that statusFor can return. A new status there needs a case here, or
// callers get nullopt for it.
std::optional<std::string> errorMessage(OSStatus status) {
  switch (status) {
    case 0:
      return "No error.";
    case static_cast<OSStatus>(osstatus::kErrSecUserCanceled):
      return "User canceled the operation.";
    case static_cast<OSStatus>(osstatus::kErrSecParam):
      return "One or more parameters passed to a function were not valid.";
    case static_cast<OSStatus>(osstatus::kErrSecInternalComponent):
      return "An internal component failed.";
    case static_cast<OSStatus>(osstatus::kErrSecNotAvailable):
      return "No keychain is available: no Secret Service answered on the D-Bus session bus.";
    case static_cast<OSStatus>(osstatus::kErrSecAuthFailed):
      return "The user name or passphrase you entered is not correct.";
    case static_cast<OSStatus>(osstatus::kErrSecDuplicateItem):
      return "The specified item already exists in the keychain.";
    case static_cast<OSStatus>(osstatus::kErrSecItemNotFound):
      return "The specified item could not be found in the keychain.";
    case static_cast<OSStatus>(osstatus::kErrSecInteractionNotAllowed):
      return "User interaction is not allowed: the keyring is locked.";
    default:
      return std::nullopt;
  }
}

}  // namespace platform::Keychain
