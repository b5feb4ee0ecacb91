#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/result.h"

namespace fpd {

// Decides whether a domain may call its service at all, so that refusals are
// local and immediate: a disconnected domain calls nothing (its reason is
// kept for status), and after "not authenticated" the domain stops asking
// for a while instead of retrying every request against a service that
// will refuse it. Thread-safe.
class RemoteGate {
 public:
  explicit RemoteGate(std::chrono::seconds authenticationBackoff = std::chrono::seconds(30))
      : backoff_(authenticationBackoff) {}

  // Runs a remote call unless it is refused, and notes how it ended.
  template <typename Call>
  auto run(Call&& call) -> decltype(call()) {
    if (auto refused = refusal()) return platform::fail(*refused);
    auto result = call();
    if (note(result ? std::nullopt : std::optional(result.error())) && onUnauthenticated_) onUnauthenticated_();
    return result;
  }
  // Called once when the domain becomes unauthenticated (set before use).
  void setUnauthenticatedHook(std::function<void()> hook) { onUnauthenticated_ = std::move(hook); }

  // The error a remote call gets now without being sent, if any.
  std::optional<platform::Error> refusal();
  // Reports how a remote call ended; returns true the first time the domain
  // becomes unauthenticated (for the one notification).
  bool note(const std::optional<platform::Error>& outcome);

  void setDisconnected(std::optional<std::string> reason);
  // Clears a remembered authentication failure (a new session was configured).
  void reset();

  struct State {
    std::string name;  // "mounted", "read-only" or "error"
    std::optional<std::string> reason;
  };
  State state();

 private:
  std::mutex mutex_;                         // guards everything below
  std::function<void()> onUnauthenticated_;  // set once before any call
  std::chrono::seconds backoff_;
  std::optional<std::string> disconnectReason_;
  std::optional<platform::Error> authenticationError_;
  std::chrono::steady_clock::time_point authenticationRetryAt_{};
};

}  // namespace fpd
