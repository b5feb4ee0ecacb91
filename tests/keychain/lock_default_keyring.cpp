// Locks the Secret Service's default collection, as a screen lock would. The
// keychain tests run it inside a private session of their own, so that no
// other test's keyring is locked.
#include <libsecret/secret.h>

#include <cstdio>

int main() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (!service) {
    std::fprintf(stderr, "no Secret Service: %s\n", error ? error->message : "?");
    return 1;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (!collection) {
    std::fprintf(stderr, "no default collection\n");
    return 1;
  }
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  return locked == 1 ? 0 : 1;
}
