#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fpd {

// One local change waiting for the service, as the item store's journal keeps
// it. Creates and modifies name their item by inode and take its name, parent
// and staged contents from the store when they are sent, so a later rename or
// save before sending needs no entry of its own; a delete keeps the service
// identifier and base version, since its row is gone.
enum class OperationKind { kCreate, kModify, kDelete };

// held: the file is still open for writing (not sent before its last close);
// queued: waits for its time and its turn; sending: handed to the extension;
// failed: refused by the service for good (kept, reported, revived by the next
// local change of the item).
enum class OperationState { kHeld, kQueued, kSending, kFailed };

inline constexpr std::uint32_t kContentsField = 1;  // new bytes
inline constexpr std::uint32_t kLocationField = 2;  // new name or parent

struct Operation {
  std::int64_t id = 0;
  std::uint64_t inode = 0;
  OperationKind kind = OperationKind::kCreate;
  std::uint32_t fields = 0;
  bool isDirectory = false;
  std::string identifier;   // the service's identifier (deletes; filled on sending otherwise)
  std::string baseVersion;  // the content version the change started from
  std::string stagedFile;   // the staged file sent (while sending)
  std::string name;         // for status
  OperationState state = OperationState::kQueued;
  int attempts = 0;
  std::int64_t nextTryMs = 0;  // milliseconds since the epoch
  std::string lastError;
};

std::string_view kindName(OperationKind kind);
std::string_view stateName(OperationState state);

// Identifiers the daemon gives items the service has not answered for yet.
inline constexpr std::string_view kProvisionalPrefix = "local:";
inline bool isProvisional(std::string_view identifier) { return identifier.starts_with(kProvisionalPrefix); }

}  // namespace fpd
