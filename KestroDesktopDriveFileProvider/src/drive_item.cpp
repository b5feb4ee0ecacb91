/*
 * Presents one drive entry in the terms the file provider platform asks for. Identifiers, type,
 * size, date, version and capabilities are worked out from the entry at each call and not stored.
 * An item shares ownership of an entry that does not change, held either alone or as part of a
 * whole listing. What may be done with a folder depends on its path, and the resulting
 * capabilities also feed into the item's metadata version.
 */
#include "file_provider/drive_item.h"

#include "drive_core/drive_paths.h"
#include "file_provider/folder_policy.h"
#include "platform/iso8601.h"

namespace file_provider {

namespace {

using platform::ItemCapabilities;

}  // namespace

DriveItem::DriveItem(drive_core::DriveEntry entry)
    : entry_(std::make_shared<const drive_core::DriveEntry>(std::move(entry))) {}

DriveItem::DriveItem(std::shared_ptr<const drive_core::DriveEntry> entry) : entry_(std::move(entry)) {}

std::shared_ptr<const DriveItem> DriveItem::root(std::string_view displayName) {
  // The root is made up here from the display name, without size, date or version id, so
  // itemVersion() falls back to its path.
  return std::make_shared<const DriveItem>(
      drive_core::DriveEntry("", std::string(displayName), drive_core::DriveEntry::kDirectoryType, std::nullopt,
                             "httpd/unix-directory", std::nullopt, std::nullopt, std::nullopt));
}

std::vector<std::shared_ptr<const DriveItem>> DriveItem::makeItems(std::vector<drive_core::DriveEntry> entries) {
  // One shared block holds the whole listing; each item points into it through
  // an aliasing pointer, so a folder of many entries costs one small object per
  // item and no copy of any entry.
  const auto listing = std::make_shared<const std::vector<drive_core::DriveEntry>>(std::move(entries));
  std::vector<std::shared_ptr<const DriveItem>> items;
  items.reserve(listing->size());
  // The addresses stay valid because the vector is const and never grows. The price is that a
  // single item kept for long keeps the whole listing in memory.
  for (const auto& entry : *listing)
    items.push_back(std::make_shared<const DriveItem>(std::shared_ptr<const drive_core::DriveEntry>(listing, &entry)));
  return items;
}

platform::ItemIdentifier DriveItem::identifierOf(const drive_core::DriveEntry& entry) {
  return drive_core::DrivePaths::identifier(entry.path);
}

platform::ItemIdentifier DriveItem::itemIdentifier() const { return identifierOf(*entry_); }

platform::ItemIdentifier DriveItem::parentItemIdentifier() const {
  return drive_core::DrivePaths::identifier(drive_core::DrivePaths::parent(entry_->path));
}

std::string DriveItem::filename() const { return std::string(entry_->name); }

std::optional<platform::UniformType> DriveItem::contentType() const {
  // Folders are decided first, so a folder named "photos.zip" is not taken for an archive.
  if (entry_->isDirectory()) return platform::UniformType::folder();
  const auto extension = platform::pathExtension(entry_->name);
  if (auto type = platform::UniformType::typeWithFilenameExtension(extension, platform::UniformType::data()))
    return type;
  // A name without an extension, or with one that has no type, counts as plain data.
  return platform::UniformType::data();
}

std::optional<std::int64_t> DriveItem::documentSize() const {
  // An unknown size stays distinct from an empty file: fetchContents falls back to the
  // descriptor's size only when there is none here.
  if (!entry_->size) return std::nullopt;
  return static_cast<std::int64_t>(*entry_->size);
}

std::optional<std::chrono::sys_seconds> DriveItem::contentModificationDate() const {
  if (!entry_->updatedAt) return std::nullopt;
  return platform::parseIso8601Date(*entry_->updatedAt);
}

// fetchContents compares the content version with the one requested, so a change to the order of
// the fallbacks makes versions already handed out stop matching.
platform::ItemVersion DriveItem::itemVersion() const {
  const auto& e = *entry_;
  platform::ItemVersion version;
  // Presence decides, so an empty but present value is used as it is.
  if (e.vaultFileVersionId)
    version.contentVersion = std::string(*e.vaultFileVersionId);
  else if (e.updatedAt)
    version.contentVersion = std::string(*e.updatedAt);
  else
    version.contentVersion = std::string(e.path);

  // The separators stay even without a date: path "docs/a.txt" and name "a.txt" give
  // "docs/a.txt|a.txt||" and then the capabilities number. Because that number is included, a
  // change of folder policy shows up as changed metadata.
  std::string& meta = version.metadataVersion;
  meta.append(e.path);
  meta.push_back('|');
  meta.append(e.name);
  meta.push_back('|');
  if (e.updatedAt) meta.append(*e.updatedAt);
  meta.push_back('|');
  meta.append(std::to_string(capabilities().rawValue));
  return version;
}

platform::ItemCapabilities DriveItem::capabilities() const {
  // Files get a fixed set of rights; the folder policy is asked only about directories.
  if (!entry_->isDirectory()) {
    return {ItemCapabilities::kAllowsReading | ItemCapabilities::kAllowsWriting | ItemCapabilities::kAllowsRenaming |
            ItemCapabilities::kAllowsDeleting};
  }
  std::uint64_t raw = ItemCapabilities::kAllowsReading | ItemCapabilities::kAllowsContentEnumerating;
  if (FolderPolicy::isWritableContainer(entry_->path)) raw |= ItemCapabilities::kAllowsAddingSubItems;
  if (FolderPolicy::isRenamableItem(entry_->path)) raw |= ItemCapabilities::kAllowsRenaming;
  if (FolderPolicy::isDeletableItem(entry_->path)) raw |= ItemCapabilities::kAllowsDeleting;
  return {raw};
}

}  // namespace file_provider
