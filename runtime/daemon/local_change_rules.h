#pragma once

// The rules of a local change against a change of the service, in one place.
// The item store asks them when a listing or a change enumeration reports an
// item this computer may have changed, and the upload side asks them when the
// service refuses an edit made from a version it no longer has. Nothing else
// decides which side wins: an edit made here is never overwritten in silence,
// and what the service says is never lost while a local change waits.

namespace fpd {

// What this computer holds of an item, beyond the service's version.
enum class LocalState {
  kClean,         // the service's version; nothing pending here
  kBeingWritten,  // a program holds it open for writing: bytes may be on their way into a staged copy
  kUnsent,        // recorded bytes or a journaled change the service has not confirmed yet
};

// What the service reports of the item, against what the store knows of it.
enum class RemoteChange {
  kUnchanged,    // the same version, name and place
  kChanged,      // new contents, a new name or another place
  kDeleted,      // the item is gone
  kTreeDeleted,  // a folder above it is gone, and the item with it
};

enum class RemoteAction {
  kApply,      // the store takes the service's side
  kKeepLocal,  // the item stays as it is here; its upload brings the service to it
  // The item stays as it is here and the folder is listed whole once more
  // later: the change the service reported is not forgotten, whichever way
  // the local change ends (sent, conflict copy, or a writer that wrote nothing).
  kKeepLocalAndLookAgain,
  // The item goes with its tree; its local bytes are kept for the user in the
  // recovery folder (the service has no place left to put them).
  kStrand,
};

RemoteAction settleRemoteChange(LocalState local, RemoteChange remote);

// The service refused an edit because its version moved on (or the item is gone).
enum class ConflictAction {
  kWaitForWriter,  // a program still writes: settled after it closed, from the bytes it closed
  kKeepBoth,       // the service's version in the file, the local bytes in a conflict copy beside it
  kSendAsNew,      // the service no longer has the item: the local bytes go as a new item
};

ConflictAction settleConflict(bool beingWritten, bool serviceHasItem);

}  // namespace fpd
