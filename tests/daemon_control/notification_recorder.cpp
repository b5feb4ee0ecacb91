// A stand-in notification service for the notifier's tests: owns
// org.freedesktop.Notifications on the bus named by DBUS_SESSION_BUS_ADDRESS,
// prints "ready" once it does, then one line per Notify call:
//   APP_NAME<TAB>SUMMARY<TAB>BODY<TAB>EXPIRE_TIMEOUT
// and answers each with a fresh notification id. Runs until killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks incoming arguments against this description before it calls onCall. The input
// types, in order, must therefore match the format string that onCall unpacks with.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Starts at 1 because 0 is not a valid notification id. It needs no lock: calls are dispatched one
// at a time by the main loop.
guint32 nextId = 1;

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar *app, *icon, *summary, *body;
  guint32 replaces;
  gint32 timeout;
  GVariantIter *actions, *hints;
  // The "&s" strings point into parameters and must not be freed or used after the call. The two
  // iterators are allocated here and are freed below.
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
  std::printf("%s\t%s\t%s\t%d\n", app, summary, body, timeout);
  // Standard output is fully buffered when it is a pipe, so without the flush a test reading it
  // would wait forever. The line is also written before the reply, so it is out by the time the
  // caller has its id.
  std::fflush(stdout);
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  // Replies with the current id and then advances, so the first call gets 1 and the second gets 2.
  // This also consumes the invocation.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", nextId++));
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "notification_recorder: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // The two null entries are the property getter and setter; the interface declares no properties.
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name owned also finds the
  // object behind it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  // Without queueing, a name that is already taken gives an immediate answer instead of a place in
  // line.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // 0 is not a reply code of RequestName, so a call that failed outright ends in the same error
  // branch as a name owned by someone else.
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "notification_recorder: could not own the name\n");
    return 1;
  }
  // Printed only once the name is owned, which is what lets a test wait for this line before
  // sending. A call arriving before the loop below starts stays queued until it runs.
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
