// How the upload queue's answers that concern an item's name or its landing
// are settled: an entry the service already holds (its answer was lost), a
// name another item took there, a folder looked at before a create.
#include <filesystem>
#include <fstream>
#include <vector>

#include "conflict_copy_name.h"
#include "daemon_log.h"
#include "domain_mount.h"
#include "drive_core/drive_paths.h"
#include "listing_filter.h"

namespace fpd {

bool DomainMount::holdsTheSameBytes(const ReportedItem& service, const ItemRecord& local) {
  if (service.isDirectory || local.item.isDirectory) return service.isDirectory && local.item.isDirectory;
  if (service.size != local.item.size) return false;
  // The local bytes: the staged copy, else the cached one (never fetched
  // for this: the item may be gone from where the service had it).
  const auto mine = !local.staged.empty() ? std::optional(staging_->path(local.staged))
                                          : cache_->lookup(local.inode, local.item.contentVersion);
  if (!mine) return false;
  auto fetched = gate_.run([&] {
    return client_->fetchContents(platform::ItemIdentifier{service.identifier}, service.contentVersion, service.size);
  });
  if (!fetched) return false;
  const std::string theirs = fetched->path;
  std::ifstream a(theirs, std::ios::binary), b(*mine, std::ios::binary);
  bool same = a && b;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (same && a && b) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    same = a.gcount() == b.gcount() && std::equal(x.begin(), x.begin() + a.gcount(), y.begin());
  }
  same = same && a.eof() && b.eof();
  std::error_code ignored;
  std::filesystem::remove(theirs, ignored);
  return same;
}

std::optional<ReportedItem> DomainMount::serviceItemUnderName(const ItemRecord& record) {
  const auto parent = store_->item(record.parent);
  if (!parent || isProvisional(parent->item.identifier)) return std::nullopt;
  const auto folder = drive_core::DrivePaths::path({parent->item.identifier});
  if (!folder) return std::nullopt;
  const auto destination =
      drive_core::DrivePaths::identifier(drive_core::DrivePaths::joining(*folder, record.item.name));
  auto there = gate_.run([&] { return client_->item(destination); });
  if (!there) return std::nullopt;
  return reportedItem(**there);
}

bool DomainMount::confirmLanded(const Operation& op, const ReportedItem& there, const ItemRecord& record) {
  auto confirmedNow = store_->confirmOperation(op.id, &there, movedChildIdentifier);
  if (!confirmedNow) {
    recordError(confirmedNow.error(), "recording what the service holds of " + record.item.name);
    return false;
  }
  logLine(label_ + ": " + record.item.name + " was already on the service as it is here");
  confirmed(op, *confirmedNow, record.staged);
  return true;
}

bool DomainMount::alreadyThere(const Operation& op, const ItemRecord& record) {
  const auto there = serviceItemUnderName(record);
  return there && holdsTheSameBytes(*there, record) && confirmLanded(op, *there, record);
}

void DomainMount::freshenFolder(std::uint64_t folder) {
  // Once a moment per folder: a burst of creates costs one look, not one each.
  constexpr std::int64_t kFreshForSeconds = 2;
  const FolderState state = store_->folder(folder);
  if (!state.listed || nowMilliseconds() / 1000 - state.listedAt < kFreshForSeconds) return;
  // A failure leaves the create to meet the same service and fail there.
  (void)sync_->refreshFolder(folder);
}

bool DomainMount::nameTaken(const Operation& op, const ItemRecord& record) {
  const auto there = serviceItemUnderName(record);
  if (!there || there->identifier == record.item.identifier) return false;
  if (op.kind == OperationKind::kCreate) {
    // Back in the queue first, so that the listing finds the create unsent.
    (void)store_->deferOperation(op.id, OperationState::kQueued, op.attempts + 1, nowMilliseconds() + 500,
                                 std::string());
    if (auto listed = sync_->refreshFolder(record.parent); !listed)
      recordError(listed.error(), "listing the folder of " + record.item.name);
    uploads_->wake();
    return true;
  }
  auto source = gate_.run([&] { return client_->item(platform::ItemIdentifier{record.item.identifier}); });
  if (!source && source.error().is(platform::kFileProviderErrorDomain, platform::fileprovider_error::kNoSuchItem)) {
    // Gone from where it was, and its new name taken: most likely by this
    // very move, whose answer was lost. The same bytes there say so.
    return holdsTheSameBytes(*there, record) && confirmLanded(op, *there, record);
  }
  std::string oldName, copyName;
  auto status = store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
    const auto local = edit.item(op.inode);
    if (!local || local->parent != record.parent) return platform::ok();
    oldName = local->item.name;
    copyName = KESTRO_TRY(
        freeConflictCopyName(local->item.name, std::chrono::system_clock::now(),
                             [&](const std::string& name) { return edit.child(local->parent, name).has_value(); }));
    return edit.move(op.inode, local->parent, copyName);
  });
  if (!status) {
    recordError(status.error(), "keeping both items named " + record.item.name);
    return false;
  }
  if (copyName.empty()) return false;
  // Sent again as it is now: the move goes to the conflict copy's name.
  (void)store_->deferOperation(op.id, OperationState::kQueued, op.attempts, 0, std::string());
  StoreChanges changes;
  changes.entries.emplace_back(record.parent, oldName);
  changes.entries.emplace_back(record.parent, copyName);
  onChanges(changes);
  // The service's item under that name comes here with the folder's next listing.
  if (const auto parent = store_->item(record.parent)) sync_->signal(parent->item.identifier);
  logLine(label_ + ": " + oldName + " is taken on the service by another item; the local one is " + copyName);
  if (notify_)
    notify_(config_.domain.displayName,
            oldName + " was also made or changed elsewhere. Your version is kept as " + copyName + ".");
  uploads_->wake();
  return true;
}

}  // namespace fpd
