#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extension_client.h"
#include "item_store.h"
#include "remote_gate.h"
#include "staging_area.h"

namespace fpd {

// What the upload queue needs from the mount around it.
class UploadHost {
 public:
  virtual ~UploadHost() = default;
  // The item's staged file may go now (no writer has it open); while it is
  // being sent a new writer works on a copy. False: try again later.
  virtual bool beginUpload(const Operation& op, const std::string& stagedFile, std::int64_t bytes) = 0;
  // The request that sent the staged file has ended, its completion run and
  // the file closed (a timed-out one too: the extension client waits for a
  // write it cancelled), so the file may be written in place again.
  virtual void endUpload(const Operation& op, const std::string& stagedFile) = 0;
  // The request sending `op` started; its progress follows the bytes sent.
  virtual void uploadProgress(const Operation& op, std::shared_ptr<const platform::Progress> progress) = 0;
  // The contents to send when the item has no staged file (its cached copy).
  virtual std::optional<std::string> cachedContents(const ItemRecord& record) = 0;
  // The service confirmed `op`; the store has its answer.
  virtual void confirmed(const Operation& op, const ItemStore::Confirmed& confirmed, const std::string& stagedFile) = 0;
  // A modify whose base version the service no longer has. Resolves the entry
  // (true) or leaves it to be tried again (false).
  virtual bool conflicted(const Operation& op, const ItemRecord& record) = 0;
  // A create tried before whose answer never came: when the service holds
  // the item under its name with these very bytes, it landed; the entry is
  // confirmed with it (true) and nothing is sent again.
  virtual bool alreadyThere(const Operation& op, const ItemRecord& record) = 0;
  // Before a create in `folder`: its entries are brought up to date when they
  // are older than a moment, so that a name the service gained meanwhile is
  // met (both kept) rather than overwritten by the upload.
  virtual void freshenFolder(std::uint64_t folder) = 0;
  // The service refused to create or move an item to its name here: another
  // item holds that name there. Settles it and sends the entry again (true):
  // a moved item steps aside to a conflict copy name; a new one meets the
  // service's item through the folder's listing (one folder of two, or a
  // conflict copy). False when the name is free there: the refusal stands.
  virtual bool nameTaken(const Operation& op, const ItemRecord& record) = 0;
  // The service refused `op` for good; the entry stays, marked refused.
  virtual void refused(const Operation& op, const platform::Error& error) = 0;
  // A failure that will be tried again.
  virtual void failedForNow(const Operation& op, const platform::Error& error) = 0;
};

// Sends one domain's journal through the extension's create, modify and
// delete requests, oldest first, a bounded number at once. Ordering: entries of
// one item go one after the other; an entry that changes the tree's shape (a
// folder's, a rename, a delete) waits for every earlier entry and every later
// entry waits for it, so folders exist before what is inside them and chains
// of renames arrive in order; new and changed files of different items go in
// parallel. Entries wait for their time (the write-back delay after the last
// close, or the backoff after a failure). Transient failures (unreachable,
// timed out, 5xx) retry with capped exponential backoff and are never dropped
// (a timed-out send has ended before its retry starts; one cut short by a
// stop stays queued as it was); while the gate refuses (not authenticated,
// disconnected) nothing is sent until `wake` after a new session.
// Thread-safe.
class UploadQueue {
 public:
  UploadQueue(std::string label, ExtensionClient& client, ItemStore& store, RemoteGate& gate, StagingArea& staging,
              UploadHost& host, int parallel);
  ~UploadQueue();

  void start();
  void stop();
  // New or changed entries, or a reason to look again (a new session).
  // `due` (milliseconds since the epoch, as the journal's next try) is when
  // the change may go: one due after the workers' next regular look needs no
  // look now, which spares a read of the whole journal per closed file while
  // a program writes many.
  void wake(std::int64_t due = 0);
  // Blocks until the journal is empty or `limit` passes (for shutdown and tests).
  bool drain(std::chrono::milliseconds limit);

  static std::chrono::milliseconds backoff(int attempts);

 private:
  void work();
  // The next entry that may go now, marked as in flight; else how long to wait.
  std::optional<Operation> pick(std::chrono::milliseconds& wait);
  void send(const Operation& op);
  void failed(const Operation& op, const ReportedItem& item, const ItemRecord& record, const platform::Error& error);
  // Whether the service no longer has the item: it, or a folder above it, is
  // reported missing. The service refuses a request about an item under a
  // folder it no longer has without saying why; this tells a refusal from
  // an item that is already gone.
  bool goneOnService(const std::string& identifier);

  std::string label_;
  ExtensionClient& client_;
  ItemStore& store_;
  RemoteGate& gate_;
  StagingArea& staging_;
  UploadHost& host_;
  int parallel_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::set<std::int64_t> inFlight_;
  bool stopping_ = false;
  std::uint64_t wakes_ = 0;
  std::vector<std::thread> workers_;
};

std::int64_t nowMilliseconds();

// The identifier a child of a moved folder has now: its path under the
// folder's new path.
std::string movedChildIdentifier(const std::string& oldFolder, const std::string& newFolder, const std::string& child);

}  // namespace fpd
