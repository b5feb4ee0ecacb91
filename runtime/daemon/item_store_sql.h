#pragma once

// The item rows' SQL, shared by the store's two source files.
#include "item_store.h"

namespace fpd {

class Query;

#define ITEM_SELECT                                                                              \
  "SELECT inode, parent, pinned, identifier, name, is_directory, size, modified, capabilities, " \
  "content_version, metadata_version, staged FROM items "

inline constexpr const char* kByInode = ITEM_SELECT "WHERE inode = ?1";
inline constexpr const char* kByName = ITEM_SELECT "WHERE parent = ?1 AND name = ?2";
inline constexpr const char* kByIdentifier = ITEM_SELECT "WHERE identifier = ?2";
inline constexpr const char* kChildren = ITEM_SELECT "WHERE parent = ?1 ORDER BY name";

// A row of ITEM_SELECT.
ItemRecord readItemRecord(const Query& q);

}  // namespace fpd
