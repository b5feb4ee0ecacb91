#pragma once

#include <string>
#include <vector>

#include "item_store.h"
#include "platform/file_provider_item.h"

namespace fpd {

// The store's form of an extension item.
ReportedItem reportedItem(const platform::FileProviderItem& item);

// Why a listed entry cannot be a directory entry of its folder, or empty when
// it can: a name that is empty, "." or "..", holds "/" or NUL, is longer
// than 255 bytes or is not UTF-8 text; a parent
// other than the folder; a path-based identifier whose path is not the
// folder's path plus the name.
std::string entryProblem(const ReportedItem& item, const std::string& folderIdentifier);

// Keeps the entries of one folder's listing that can be directory entries.
// Left out, each with one log line naming the domain and the reason: entries
// with a problem above, an identifier already listed, and a name already
// listed (the first entry reported under a name is kept: the extension's
// order is the service's, so the choice is stable across listings).
std::vector<ReportedItem> acceptedEntries(std::vector<ReportedItem> items, const std::string& folderIdentifier,
                                          const std::string& domainLabel);

}  // namespace fpd
