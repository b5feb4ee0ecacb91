#pragma once

// The item rows' SQL, shared by the store's two source files.
#include "item_store.h"

namespace fpd {

class Query;

// Each row comes with what this computer keeps of the item (NULLs without).
#define ITEM_SELECT                                                                                \
  "SELECT inode, parent, pinned, identifier, name, is_directory, size, modified, capabilities, "   \
  "content_version, metadata_version, staged, local.modified_ns, local.modified_base, local.mode " \
  "FROM items LEFT JOIN local_attributes AS local USING (inode) "

inline constexpr const char* kByInode = ITEM_SELECT "WHERE inode = ?1";
inline constexpr const char* kByName = ITEM_SELECT "WHERE parent = ?1 AND name = ?2";
inline constexpr const char* kByIdentifier = ITEM_SELECT "WHERE identifier = ?2";
inline constexpr const char* kChildren = ITEM_SELECT "WHERE parent = ?1 ORDER BY name";

// A row of ITEM_SELECT.
ItemRecord readItemRecord(const Query& q);

// The SQL of the local attributes, for the store and its edits.
// REQUIRES: the store's lock held.
class SqliteDatabase;
platform::Status writeLocalModified(SqliteDatabase& db, std::uint64_t inode, std::int64_t modifiedNs);
platform::Status writeLocalMode(SqliteDatabase& db, std::uint64_t inode, std::uint32_t mode);

}  // namespace fpd
