#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive_core/drive_entry.h"
#include "platform/file_provider_item.h"

namespace file_provider {

// The item shown to the system for one file or folder of the drive: it wraps
// one listed DriveEntry and computes every property from it on each read; a
// folder's capabilities follow the drive's folder policy (folder_policy.h).
// Immutable; any thread may read it at any time.
class DriveItem final : public platform::FileProviderItem {
 public:
  // Wraps a copy of the entry.
  explicit DriveItem(drive_core::DriveEntry entry);
  // Wraps an entry owned elsewhere (for example one element of a listing that
  // all of its items share); the pointer keeps it alive.
  explicit DriveItem(std::shared_ptr<const drive_core::DriveEntry> entry);

  // The root container's item: empty path, the domain's display name, a folder.
  static std::shared_ptr<const DriveItem> root(std::string_view displayName);

  // One item per entry, in the listing's order. The items share one copy of
  // the listing instead of one allocation per entry.
  static std::vector<std::shared_ptr<const DriveItem>> makeItems(std::vector<drive_core::DriveEntry> entries);

  const drive_core::DriveEntry& entry() const { return *entry_; }

  // The identifier an item of `entry` has, without making the item.
  static platform::ItemIdentifier identifierOf(const drive_core::DriveEntry& entry);

  platform::ItemIdentifier itemIdentifier() const override;
  platform::ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<platform::UniformType> contentType() const override;
  std::optional<std::int64_t> documentSize() const override;
  std::optional<std::chrono::sys_seconds> contentModificationDate() const override;
  platform::ItemVersion itemVersion() const override;
  platform::ItemCapabilities capabilities() const override;

 private:
  std::shared_ptr<const drive_core::DriveEntry> entry_;
};

}  // namespace file_provider
