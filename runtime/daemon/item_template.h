#pragma once

#include <memory>

#include "item_store.h"
#include "platform/file_provider_item.h"

namespace fpd {

// The item the daemon hands the extension's writing requests: what the store
// holds locally (identifier, the parent's identifier, name, kind, size, time,
// base version), as an immutable FileProviderItem.
std::shared_ptr<const platform::FileProviderItem> itemTemplate(const ReportedItem& item);

}  // namespace fpd
