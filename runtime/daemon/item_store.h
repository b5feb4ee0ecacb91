#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local_attributes.h"
#include "local_change_rules.h"
#include "operation.h"
#include "platform/result.h"

namespace fpd {

class SqliteDatabase;

// An item the extension reported, before the store gives it an inode.
struct ReportedItem {
  std::string identifier;
  std::string parentIdentifier;
  std::string name;
  bool isDirectory = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch
  std::uint64_t capabilities = 0;
  std::string contentVersion;
  std::string metadataVersion;
};

// An item as the store keeps it: the reported fields, its inode and its
// parent's, and what this computer keeps of it beyond them.
struct ItemRecord {
  std::uint64_t inode = 0;
  std::uint64_t parent = 0;
  bool pinned = false;
  ReportedItem item;
  // The file (in the domain's staging folder) holding local contents not yet
  // confirmed by the service; empty when the service's version is current.
  std::string staged;
  LocalAttributes local;
};

struct FolderState {
  bool listed = false;
  std::string anchor;
  std::int64_t listedAt = 0;  // seconds since the epoch (steady for the store's purposes)
};

struct CachedContent {
  std::uint64_t inode = 0;
  std::string version;
  std::string file;  // file name in the domain's cache folder
  std::uint64_t bytes = 0;
  std::int64_t lastUsed = 0;
};

// What a write to the store changed, for the kernel and the content cache.
struct StoreChanges {
  std::vector<std::pair<std::uint64_t, std::string>> entries;  // (parent inode, name) to look up again
  std::vector<std::uint64_t> attributes;                       // inodes whose attributes changed
  std::vector<std::uint64_t> contents;                         // inodes whose content version changed
  std::vector<std::uint64_t> removed;                          // inodes the store forgot
  std::vector<std::string> droppedFiles;                       // cache files no longer backing any item
  bool stranded = false;                                       // edits were left without their item (see strandedEdits)
  bool empty() const { return entries.empty() && attributes.empty() && contents.empty() && removed.empty(); }
};

inline constexpr std::uint64_t kRootInode = 1;

// Where a change enumeration's anchor goes once its changes are in the store:
// a folder's listing state, or a meta key (the working set's). Nowhere when
// `anchor` is empty.
struct AnchorUpdate {
  std::uint64_t folder = 0;
  std::string metaKey;
  std::string anchor;
  std::int64_t now = 0;
};

// One domain's items in a SQLite database (WAL): every item the extension
// reported with a stable inode per identifier (inodes are never reused; a
// rename re-keys the row so the inode stays), each folder's listing state and
// anchor, each file's content state, the pinned flag, the local attributes
// (times and permission bits the service does not keep), and the journal of
// operations not yet confirmed by the service (written by the upload side).
// Thread-safe: one lock guards the connection; every multi-row write is one
// transaction.
class ItemStore {
 public:
  // Opens or creates the database; the root container is inode 1.
  static platform::Result<std::unique_ptr<ItemStore>> open(const std::string& path, const std::string& rootIdentifier);
  ~ItemStore();

  std::optional<ItemRecord> item(std::uint64_t inode);
  std::optional<ItemRecord> child(std::uint64_t parent, const std::string& name);
  std::optional<ItemRecord> byIdentifier(const std::string& identifier);
  // Children ordered by name, in one query.
  std::vector<ItemRecord> children(std::uint64_t parent);
  // The same, one at a time, without holding them all.
  void forEachChild(std::uint64_t parent, const std::function<void(const ItemRecord&)>& visit);
  FolderState folder(std::uint64_t inode);

  // Replaces a folder's whole listing with `items` (already checked: unique
  // identifiers and names, all children of the folder) and records the anchor.
  // Children not in `items` are forgotten with everything below them.
  //
  // `since` (sequence() before the enumeration was asked for) keeps an
  // enumeration from undoing what the service confirmed meanwhile: items
  // whose identifiers the daemon wrote after it are left as they are.
  platform::Result<StoreChanges> replaceListing(std::uint64_t folder, const std::vector<ReportedItem>& items,
                                                const std::string& anchor, std::int64_t now,
                                                std::uint64_t since = kNoWritesSince);
  // Applies a change enumeration's updates and deletions in order and records
  // the anchor they lead to, in one transaction: when any change cannot be
  // applied, nothing is, and the anchor stays where it was (so the same
  // changes are asked for again). Updates of items whose parent folder was
  // never listed are skipped (its first listing will bring them).
  struct ChangeBatch {
    std::vector<ReportedItem> updates;
    std::vector<std::string> deletions;
  };
  platform::Result<StoreChanges> applyChanges(const std::vector<ChangeBatch>& batches, const AnchorUpdate& anchor = {},
                                              std::uint64_t since = kNoWritesSince);
  static constexpr std::uint64_t kNoWritesSince = ~0ULL;
  // The count of identifiers written to the service so far.
  std::uint64_t sequence();
  // Forgets an item and everything below it (a folder gone on the service).
  platform::Result<StoreChanges> forget(std::uint64_t inode);
  // Marks a folder's listing as fresh without changing its anchor.
  platform::Status touchFolder(std::uint64_t folder, std::int64_t now);
  // Folders whose listing is known, for refreshing.
  std::vector<std::uint64_t> listedFolders();

  // Gives an item a new identifier, parent and name, keeping its inode.
  platform::Status rekey(const std::string& oldIdentifier, const std::string& newIdentifier, std::uint64_t newParent,
                         const std::string& newName);

  std::optional<CachedContent> cachedContent(std::uint64_t inode);
  platform::Status setCachedContent(const CachedContent& content);
  platform::Status dropCachedContent(std::uint64_t inode);
  platform::Status touchContent(std::uint64_t inode, std::int64_t now);
  // Cached contents, least recently used first.
  std::vector<CachedContent> contentsByAge();
  std::uint64_t cachedBytes();

  platform::Status setPinned(std::uint64_t inode, bool pinned);

  // --- items open for writing ---
  // A program opened the item for writing (or truncates it). From this call
  // to the matching endWriting the item counts as changed here in every
  // decision the store makes, before any byte of it is recorded: a listing or
  // a change of the service leaves it as it is, and a tree the service
  // deleted above it leaves a note (Edit::removedWhileWritten) so that the
  // bytes its writer closes are kept for the user. Counted: one call per open.
  void beginWriting(std::uint64_t inode);
  void endWriting(std::uint64_t inode);
  bool beingWritten(std::uint64_t inode);

  // Every change so far is on disk (for a program's fsync).
  platform::Status syncToDisk();

  // --- what this computer keeps of an item (item_store_local.cpp) ---

  // The item's local modification time, set over its current contents.
  platform::Status setLocalModified(std::uint64_t inode, std::int64_t modifiedNs);
  // The local time of each of these folders that has one moves on to
  // `modifiedNs` (entries changed in them on the service).
  platform::Status advanceFolderTimes(const std::vector<std::uint64_t>& folders, std::int64_t modifiedNs);
  // The item's kept permission bits.
  platform::Status setLocalMode(std::uint64_t inode, std::uint32_t mode);

  std::string meta(const std::string& key);
  platform::Status setMeta(const std::string& key, const std::string& value);

  // --- local changes and their journal (item_store_journal.cpp) ---

  // The steps of one local change, each applied to the item rows and the
  // journal together; `edit` runs them in one transaction (all or nothing).
  class Edit;
  platform::Status edit(const std::function<platform::Status(Edit&)>& body);

  // The journal in order.
  std::vector<Operation> operations();
  std::size_t operationCount();
  // Hands an entry to the extension and gives the item as it is now.
  // `stagedFile` names the bytes it sends ("" for the cached version), or
  // nothing when it sends none. Nothing comes back when the entry changed
  // since it was read (merged, dropped or adopted by a local change) or the
  // item's bytes are no longer those: the caller reads the journal again.
  // From here on, local changes journal new entries instead of folding into
  // this one.
  std::optional<ItemRecord> claimOperation(std::int64_t id, const std::optional<std::string>& stagedFile);
  // Puts an entry back to wait (`failed` for a refusal kept for the user).
  platform::Status deferOperation(std::int64_t id, OperationState state, int attempts, std::int64_t nextTryMs,
                                  const std::string& lastError);
  // The service confirmed an entry: the item takes the answer's identifier,
  // versions and size (descendants of a moved folder are re-keyed through
  // `childIdentifier(oldFolderId, newFolderId, oldChildId)`), the entry goes.
  struct Confirmed {
    std::optional<ItemRecord> record;  // the item now, when it still exists
    bool stagedIsCurrent = false;      // the sent file is the item's contents: it may become the cache
  };
  using ChildIdentifier =
      std::function<std::string(const std::string& oldFolder, const std::string& newFolder, const std::string& child)>;
  // `movedOnly`: the answer confirms the entry's move; its contents go next
  // (the entry stays, for contents only).
  platform::Result<Confirmed> confirmOperation(std::int64_t id, const ReportedItem* answer,
                                               const ChildIdentifier& childIdentifier, bool movedOnly = false);
  // The service no longer has the item a modify was for: the item becomes new
  // again and the entry a create of everything it holds.
  platform::Status turnIntoCreate(std::int64_t id);
  // After a restart: every entry not refused waits only for its turn (what
  // was held or sending goes again; a write-back delay is over).
  platform::Status reviveOperations(std::int64_t nowMs);
  // Items whose local contents the service has not confirmed.
  std::vector<ItemRecord> stagedItems();
  // Staged files some row or entry still names.
  std::vector<std::string> stagedFiles();

  // Local contents the service never confirmed whose item went with a tree
  // the service no longer has (a folder deleted there). They stay recorded,
  // so kept through a crash, until the mount has put them away.
  struct StrandedEdit {
    std::string stagedFile;
    std::string drivePath;  // where the item was, relative to the mount's root
  };
  std::vector<StrandedEdit> strandedEdits();
  platform::Status forgetStranded(const std::string& stagedFile);

 private:
  // What this computer holds of the item beyond the service's version; an
  // error when the store cannot tell (never taken as "nothing").
  // REQUIRES: mutex_ held.
  platform::Result<LocalState> localState(std::uint64_t inode);
  // Takes a change of the service into the item, or leaves the item as it
  // is, as the local change rules say. REQUIRES: mutex_ held, in a transaction.
  platform::Result<RemoteAction> settle(const std::optional<ItemRecord>& existing, RemoteChange change);
  // A folder whose listing must be taken whole at its next refresh (its
  // anchor is cleared when the transaction ends). REQUIRES: mutex_ held.
  void lookAgain(std::uint64_t folder) { lookAgain_.push_back(folder); }
  platform::Status clearLookAgainAnchors();
  platform::Status writeAnchor(const AnchorUpdate& anchor);
  std::vector<std::uint64_t> lookAgain_;  // guarded by mutex_
  struct Writer {
    int count = 0;
    std::optional<std::string> removedAt;  // the drive path it had when the service deleted its tree
  };
  std::unordered_map<std::uint64_t, Writer> writers_;  // guarded by mutex_: items open for writing
  // Whether an enumeration must leave the item with this identifier alone:
  // written by the daemon since it began, or deleted here and not yet there.
  // REQUIRES: mutex_ held.
  bool writtenSince(const std::string& identifier);
  void noteWritten(const std::string& identifier);
  std::uint64_t sequence_ = 0;                              // guarded by mutex_
  std::unordered_map<std::string, std::uint64_t> written_;  // guarded by mutex_: identifier -> sequence
  std::uint64_t since_ = kNoWritesSince;                    // guarded by mutex_: of the enumeration applied now
  explicit ItemStore(std::unique_ptr<SqliteDatabase> db);
  std::optional<ItemRecord> readOne(const char* sql, std::int64_t number, const std::string* text);
  // REQUIRES: mutex_ held, inside a transaction.
  platform::Status upsert(const ReportedItem& item, std::uint64_t parent, const std::optional<ItemRecord>& existing,
                          bool checkName, StoreChanges& changes);
  platform::Status removeTree(std::uint64_t inode, StoreChanges& changes);
  // An item made here whose create is not on its way meets an item the
  // service reports under its name: a folder becomes the service's folder
  // (its create dropped, its listing asked for again, what was made inside it
  // going there), a file steps aside to a conflict copy name so both stay.
  // False when the local item's create is already on its way.
  // REQUIRES: mutex_ held, inside a transaction.
  platform::Result<bool> meetNewcomer(const ItemRecord& local, const ReportedItem& item, StoreChanges& changes);
  // The service confirmed a change of ours that took the item from
  // `record`'s contents version to `newVersion`: a local time set over the
  // old version (or over local contents not sent before) holds over the new one.
  // REQUIRES: mutex_ held, inside a transaction.
  platform::Status carryLocalModified(const ItemRecord& record, const std::string& newVersion);
  // REQUIRES: mutex_ held.
  std::string drivePathOf(std::uint64_t inode);
  platform::Status begin();
  platform::Status commit();
  void rollback();

  std::mutex mutex_;  // guards db_
  std::unique_ptr<SqliteDatabase> db_;
};

}  // namespace fpd

namespace fpd {

// The steps of one local change inside ItemStore::edit's transaction. Only
// valid inside the body it is handed to.
class ItemStore::Edit {
 public:
  std::optional<ItemRecord> item(std::uint64_t inode);
  std::optional<ItemRecord> child(std::uint64_t parent, const std::string& name);
  bool hasChildren(std::uint64_t inode);
  // True when the item's latest entry is a create not yet sent.
  bool hasUnsentCreate(std::uint64_t inode);
  // A program holds the item open for writing (ItemStore::beginWriting).
  bool beingWritten(std::uint64_t inode);
  // Where the item was when the service deleted a folder above it while a
  // program held it open for writing; nothing otherwise.
  std::optional<std::string> removedWhileWritten(std::uint64_t inode);
  // Keeps a staged file for the user: recorded as stranded at `drivePath`
  // until the mount puts it in the recovery folder.
  platform::Status strand(const std::string& stagedFile, const std::string& drivePath);

  // A new item with a provisional identifier; a folder is listed (and empty).
  platform::Result<ItemRecord> addItem(std::uint64_t parent, const std::string& name, bool isDirectory,
                                       const std::string& staged, std::int64_t size, std::int64_t modified);
  platform::Status setContents(std::uint64_t inode, const std::string& staged, std::int64_t size,
                               std::int64_t modified);
  platform::Status move(std::uint64_t inode, std::uint64_t parent, const std::string& name);
  // As ItemStore::setLocalModified and setLocalMode, inside the change.
  platform::Status setLocalModified(std::uint64_t inode, std::int64_t modifiedNs);
  platform::Status setLocalMode(std::uint64_t inode, std::uint32_t mode);
  platform::Status removeItem(std::uint64_t inode);

  // Journal entries, merged into the item's latest entry while it is not sent.
  platform::Status journalCreate(std::uint64_t inode, OperationState state, std::int64_t nextTryMs);
  platform::Status journalChange(std::uint64_t inode, std::uint32_t fields, std::int64_t nextTryMs);
  // Before removeItem: the delete the service needs, if it knows the item.
  platform::Status journalDelete(std::uint64_t inode, std::int64_t nextTryMs);
  // `to` (a new item not yet sent) takes the place of `from` on the service:
  // its create becomes a modify of `from`'s identifier from `from`'s version,
  // `from`'s unsent entries go and `from`'s row is forgotten. An editor's
  // "write a new file, then put it where the old one was" is one modify.
  platform::Status adoptIdentity(std::uint64_t from, std::uint64_t to, std::int64_t nextTryMs);

 private:
  friend class ItemStore;
  explicit Edit(ItemStore& store) : store_(store) {}
  struct Latest {
    std::int64_t id = 0;
    OperationKind kind{};
    OperationState state{};
  };
  std::optional<Latest> latest(std::uint64_t inode);
  // Moves an unsent entry behind every other one (a new id, the same row).
  platform::Status sendLast(std::int64_t id);
  ItemStore& store_;
};

}  // namespace fpd
