#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "extension_client.h"
#include "item_store.h"
#include "remote_gate.h"
#include "settings.h"

namespace fpd {

// Keeps one domain's item store current with the service through its
// extension: a folder's first listing is one item enumeration; afterwards its
// changes come from change enumerations from its stored anchor, when the
// container is signalled, when the folder is opened after its listing's time
// to live, and on the working-set poll interval. An expired anchor means a
// fresh enumeration, diffed against the store. Every change goes to the sink
// (kernel invalidation, cache files) after the store has it.
//
// Thread-safe. At most one enumeration per folder runs at once: a second
// caller waits for the first and uses its result. Remote calls pass the gate.
class SyncEngine {
 public:
  using ChangeSink = std::function<void(const StoreChanges&)>;
  using ErrorSink = std::function<void(const platform::Error&, const std::string& context)>;

  SyncEngine(std::string label, ExtensionClient& client, ItemStore& store, RemoteGate& gate, const Settings& settings,
             ChangeSink changes, ErrorSink errors);
  ~SyncEngine();

  // Starts the thread that serves signals and the working-set poll.
  void start();
  void stop();

  // The folder's listing is in the store: listed before, or listed now.
  platform::Status ensureListed(std::uint64_t folder);
  // A folder never listed is listed now (ensureListed). One whose listing is
  // older than the time to live is served from the store as it is, and its
  // changes are asked for on the engine's thread (as for a signal), once per
  // time to live: an open never waits on the network for a folder it can
  // show. A failure there keeps the stored listing (reported to the error
  // sink); a folder gone on the service is forgotten.
  platform::Status refreshIfStale(std::uint64_t folder);
  // The folder's changes since its anchor, now.
  platform::Status refreshFolder(std::uint64_t folder);
  platform::Status refreshWorkingSet();

  // Queues a change enumeration of a signalled container (the working set or
  // a folder); served by the engine's thread.
  void signal(const std::string& containerIdentifier);

 private:
  platform::Status listFolder(std::uint64_t folder, const std::string& identifier);
  platform::Status changesOfFolder(std::uint64_t folder);
  platform::Status remote(const std::function<platform::Status()>& call);
  // A folder's enumeration failed: when the folder is gone on the service
  // (asked with an item request when the failure does not say), the store
  // forgets it and the error becomes "no such item".
  platform::Status forgetIfGone(std::uint64_t folder, const std::string& identifier, const platform::Error& error);
  void apply(platform::Result<StoreChanges> changes);
  void run();

  // Serialises the enumerations of one folder.
  class FolderTurn;

  std::string label_;
  ExtensionClient& client_;
  ItemStore& store_;
  RemoteGate& gate_;
  const Settings& settings_;
  ChangeSink changes_;
  ErrorSink errors_;

  std::mutex busyMutex_;  // guards busy_
  std::condition_variable busyChanged_;
  std::set<std::uint64_t> busy_;  // folders with an enumeration running

  std::mutex queueMutex_;  // guards queue_ and stopping_
  std::condition_variable queueChanged_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fpd
