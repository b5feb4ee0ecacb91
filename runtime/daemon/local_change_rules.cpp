/*
 * Pure decisions without state: callers pass in what they know and carry out the answer
 * themselves.
 */
#include "local_change_rules.h"

namespace fpd {

RemoteAction settleRemoteChange(LocalState local, RemoteChange remote) {
  if (local == LocalState::kClean) return RemoteAction::kApply;
  switch (remote) {
    case RemoteChange::kUnchanged:
      return RemoteAction::kKeepLocal;
    case RemoteChange::kChanged:
    case RemoteChange::kDeleted:
      return RemoteAction::kKeepLocalAndLookAgain;
    case RemoteChange::kTreeDeleted:
      return RemoteAction::kStrand;
  }
  // Reached only by a value outside the enum; the local change is kept then too.
  return RemoteAction::kKeepLocalAndLookAgain;
}

ConflictAction settleConflict(bool beingWritten, bool serviceHasItem) {
  // Tested first, so serviceHasItem does not matter until the writer has closed.
  if (beingWritten) return ConflictAction::kWaitForWriter;
  return serviceHasItem ? ConflictAction::kKeepBoth : ConflictAction::kSendAsNew;
}

}  // namespace fpd
