/*
 * Turns extension items into store records and decides which may appear in a folder. entryProblem
 * judges one entry against its folder, while acceptedEntries walks a whole listing and adds the
 * checks that need its neighbours. A refused entry is logged and skipped, so it does not cost the
 * folder its other entries.
 */
#include "listing_filter.h"

#include <unordered_set>

#include "daemon_log.h"
#include "drive_core/drive_paths.h"
#include "platform/encoding.h"
#include "platform/uniform_type.h"

namespace fpd {

ReportedItem reportedItem(const platform::FileProviderItem& item) {
  ReportedItem r;
  r.identifier = item.itemIdentifier().rawValue;
  r.parentIdentifier = item.parentItemIdentifier().rawValue;
  r.name = item.filename();
  const auto type = item.contentType();
  // Only the folder type itself makes a directory; an item with no type, or any other type, is
  // taken as a file.
  r.isDirectory = type && type->identifier() == platform::UniformType::folder().identifier();
  r.size = item.documentSize().value_or(0);
  if (const auto date = item.contentModificationDate()) r.modified = date->time_since_epoch().count();
  r.capabilities = item.capabilities().rawValue;
  const auto version = item.itemVersion();
  r.contentVersion = version.contentVersion;
  r.metadataVersion = version.metadataVersion;
  return r;
}

// Returns the first reason found. Length is counted in bytes, not characters: 128 two-byte letters
// make 256 and are refused.
std::string entryProblem(const ReportedItem& item, const std::string& folderIdentifier) {
  const std::string& name = item.name;
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "name \"" + name + "\"";
  if (name.find('/') != std::string::npos) return "name holding \"/\"";
  if (name.find('\0') != std::string::npos) return "name holding NUL";
  // A folder entry holds at most 255 bytes: longer names could be listed,
  // but no program could copy or make them.
  if (name.size() > 255) return "name of " + std::to_string(name.size()) + " bytes (at most 255)";
  if (!platform::isValidUtf8(name)) return "name that is not UTF-8 text";
  if (item.parentIdentifier != folderIdentifier) return "parent " + item.parentIdentifier + " is not the folder";
  const platform::ItemIdentifier folder{folderIdentifier};
  const platform::ItemIdentifier self{item.identifier};
  if (self.isRootContainer() || self.isWorkingSet()) return "a container's identifier";
  // Identifiers that carry a path must sit at their folder's path plus their name.
  const auto folderPath = drive_core::DrivePaths::path(folder);
  const auto path = drive_core::DrivePaths::path(self);
  // Compared only when both identifiers yield a path; if either has none, the entry passes this
  // check.
  if (folderPath && path && *path != drive_core::DrivePaths::joining(*folderPath, name))
    return "path \"" + *path + "\" is not the folder's path plus the name";
  return {};
}

std::vector<ReportedItem> acceptedEntries(std::vector<ReportedItem> items, const std::string& folderIdentifier,
                                          const std::string& domainLabel) {
  std::vector<ReportedItem> kept;
  kept.reserve(items.size());
  std::unordered_set<std::string> identifiers;
  std::unordered_set<std::string> names;
  identifiers.reserve(items.size());
  names.reserve(items.size());
  for (auto& item : items) {
    std::string problem = entryProblem(item, folderIdentifier);
    // The duplicate checks run only on entries without a problem so far, so the log gives the
    // earliest reason. Names are compared byte for byte: "A.txt" and "a.txt" are both kept.
    if (problem.empty() && identifiers.contains(item.identifier)) problem = "identifier listed twice";
    if (problem.empty() && names.contains(item.name)) problem = "name listed twice (the first one is kept)";
    if (!problem.empty()) {
      logLine(domainLabel + ": left out " + item.identifier + " of " + folderIdentifier + ": " + problem);
      continue;
    }
    // Only kept entries are remembered, so a refused one does not block a later entry with the
    // same name or identifier. The inserts must precede the move below, which empties the item.
    identifiers.insert(item.identifier);
    names.insert(item.name);
    kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace fpd
