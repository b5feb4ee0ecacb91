#pragma once

#include <memory>
#include <string>

namespace runtime::daemon {

// The session bus's address as the D-Bus rules give it, short of autolaunching
// one, for the values of DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR (null:
// unset): the address, else the per-user bus socket in the runtime folder when
// there is one; empty when neither.
std::string sessionBusAddress(const char* address, const char* runtimeDir);

// Desktop notifications: org.freedesktop.Notifications.Notify on the user's
// session bus, over a private GDBus connection.
//
// Sending never blocks and never fails the caller: the call is sent without
// waiting for a reply (the bus starts the notification service when it can),
// so a missing or hung notification service costs nothing. Without a session
// bus ($DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus, or a bus
// that cannot be reached) the notifier works all the same, sends nothing, and
// logs once that notifications are off. Thread-safe.
class Notifier {
 public:
  // Never null. Does not start a bus of its own (no autolaunch).
  static std::unique_ptr<Notifier> connect();
  // The same on the bus at `address` (a D-Bus address; empty: no bus).
  static std::unique_ptr<Notifier> connect(const std::string& address);

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify(const std::string& summary, const std::string& body);

  // Whether notifications reach a session bus.
  bool connected() const;

  class Impl;

 private:
  explicit Notifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime::daemon
