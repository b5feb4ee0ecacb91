/*
 * Sends desktop notifications as D-Bus method calls over a connection of its own. The bus address
 * is worked out from the environment, one connection attempt is made, and its result, possibly
 * null, goes to an implementation object that keeps it for life. That null is the off switch:
 * sending and the connected query both test it, so callers need no check of their own. Nothing
 * here reconnects later.
 */
#include "daemon/notifier.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/logger.h"

namespace runtime::daemon {
namespace {

constexpr const char* kApplicationName = "Kestro Desktop";

}  // namespace

std::string sessionBusAddress(const char* address, const char* runtimeDir) {
  // An empty variable counts as unset and falls through to the runtime folder.
  if (address && *address) return address;
  if (!runtimeDir || runtimeDir[0] != '/') return {};
  // For "/run/user/1000" this tests "/run/user/1000/bus"; anything there that is not a socket
  // counts as no bus.
  const std::string socket = std::string(runtimeDir) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  // GDBus escapes nothing itself: a path with characters outside the
  // address syntax's plain set goes through g_dbus_address_escape_value.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string busAddress = std::string("unix:path=") + escaped;
  g_free(escaped);
  return busAddress;
}

// Holds one reference to the connection, or null, and gives it up on destruction.
class Notifier::Impl {
 public:
  explicit Impl(GDBusConnection* connection) : connection_(connection) {}
  ~Impl() {
    if (connection_) {
      // Whatever was queued goes out before the connection closes.
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  void notify(const std::string& summary, const std::string& body) {
    if (!connection_) return;
    GDBusMessage* message = g_dbus_message_new_method_call(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The id 0 replaces no earlier notification, the null builder stands for an empty action list,
    // and -1 leaves the timeout to the notification service. The call also uses up the hints
    // builder, so it needs no clearing.
    g_dbus_message_set_body(message, g_variant_new("(susssasa{sv}i)", kApplicationName, 0u, "folder-remote",
                                                   summary.c_str(), body.c_str(), nullptr, &hints, -1));
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    GError* error = nullptr;
    // This only queues the message for GDBus's worker thread, so success does not mean that anyone
    // showed it.
    if (!g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error)) {
      logger_.error(std::string("desktop notification not sent: ") + (error ? error->message : "unknown error"));
      g_clear_error(&error);
    }
    // Drops the local reference; GDBus keeps its own while the message is queued.
    g_object_unref(message);
  }

  bool connected() const { return connection_ != nullptr; }

 private:
  GDBusConnection* const connection_;  // null: notifications are off
  platform::Logger logger_{"com.kestro.fileproviderd", "notifications"};
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Notifier::~Notifier() = default;

std::unique_ptr<Notifier> Notifier::connect() {
  return connect(sessionBusAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR")));
}

std::unique_ptr<Notifier> Notifier::connect(const std::string& address) {
  const platform::Logger logger("com.kestro.fileproviderd", "notifications");
  GDBusConnection* connection = nullptr;
  if (address.empty()) {
    logger.error("no session bus: desktop notifications are off");
  } else {
    GError* error = nullptr;
    // Blocks until the connection is authenticated and, because of the message bus flag,
    // registered with the bus.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      logger.error(std::string("session bus unreachable (") + (error ? error->message : "unknown error") +
                   "): desktop notifications are off");
      g_clear_error(&error);
    } else {
      // A daemon outlives its session's bus at logout; that must not end it.
      g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
  }
  // The constructor is private, so std::make_unique cannot call it. A failed connection still
  // yields a notifier, with null inside.
  return std::unique_ptr<Notifier>(new Notifier(std::make_unique<Impl>(connection)));
}

void Notifier::notify(const std::string& summary, const std::string& body) { impl_->notify(summary, body); }

bool Notifier::connected() const { return impl_->connected(); }

}  // namespace runtime::daemon
