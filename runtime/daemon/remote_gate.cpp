/*
 * Holds, under one mutex, why a domain may not call its service. A remote call asks refusal()
 * first and reports to note() afterwards; a disconnect reason outranks an authentication failure
 * in both refusal() and state().
 */
#include "remote_gate.h"

#include "errno_mapping.h"

namespace fpd {

std::optional<platform::Error> RemoteGate::refusal() {
  std::lock_guard lock(mutex_);
  if (disconnectReason_) return disconnectedError(*disconnectReason_);
  // After the backoff calls go out again, yet the failure stays remembered, so state() can still
  // answer "error".
  if (authenticationError_ && std::chrono::steady_clock::now() < authenticationRetryAt_) return authenticationError_;
  return std::nullopt;
}

bool RemoteGate::note(const std::optional<platform::Error>& outcome) {
  std::lock_guard lock(mutex_);
  const bool unauthenticated =
      outcome && outcome->is(platform::kFileProviderErrorDomain, platform::fileprovider_error::kNotAuthenticated);
  if (!unauthenticated) {
    // A different error leaves the failure in place, so the next "not authenticated" does not
    // count as a first one.
    if (!outcome) authenticationError_.reset();
    return false;
  }
  const bool first = !authenticationError_;
  authenticationError_ = outcome;
  authenticationRetryAt_ = std::chrono::steady_clock::now() + backoff_;
  return first;
}

void RemoteGate::setDisconnected(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  disconnectReason_ = std::move(reason);
}

void RemoteGate::reset() {
  std::lock_guard lock(mutex_);
  authenticationError_.reset();
}

RemoteGate::State RemoteGate::state() {
  std::lock_guard lock(mutex_);
  if (disconnectReason_) return {"read-only", disconnectReason_};
  if (authenticationError_) return {"error", authenticationError_->localizedDescriptionText()};
  return {"mounted", std::nullopt};
}

}  // namespace fpd
