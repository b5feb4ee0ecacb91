#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "file_provider/drive_item.h"
#include "platform/file_provider_item.h"

namespace file_provider {

using DriveItems = std::vector<std::shared_ptr<const DriveItem>>;

// The identifiers of a batch of items, as the snapshot store records them.
inline drive_core::ItemIdentifierSet identifierSet(const DriveItems& items) {
  drive_core::ItemIdentifierSet set;
  set.reserve(items.size());
  for (const auto& item : items) set.insert(item->itemIdentifier());
  return set;
}

inline drive_core::ItemIdentifierSet identifierSet(const std::vector<drive_core::DriveEntry>& entries) {
  drive_core::ItemIdentifierSet set;
  set.reserve(entries.size());
  for (const auto& entry : entries) set.insert(DriveItem::identifierOf(entry));
  return set;
}

// The identifier texts of a listing's entries, in the listing's order, for
// DriveEnumerationSnapshotStore::saveTexts (which sorts them and drops repeats).
inline std::vector<std::string> identifierTexts(const std::vector<drive_core::DriveEntry>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(DriveItem::identifierOf(entry).rawValue);
  return texts;
}

inline std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

inline platform::ItemList asItemList(DriveItems items) {
  return platform::ItemList(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// The identifiers of `previous` that are not in `current`, in ascending order
// so that reports do not depend on hashing.
inline std::vector<platform::ItemIdentifier> deletedIdentifiers(const drive_core::ItemIdentifierSet& previous,
                                                                const drive_core::ItemIdentifierSet& current) {
  std::vector<platform::ItemIdentifier> deleted;
  for (const auto& identifier : previous)
    if (!current.contains(identifier)) deleted.push_back(identifier);
  std::sort(deleted.begin(), deleted.end());
  return deleted;
}

}  // namespace file_provider
