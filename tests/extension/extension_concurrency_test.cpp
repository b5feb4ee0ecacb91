// Hundreds of requests at one extension object at once: every one finishes
// exactly once and leaves its progress object completed. Run under the thread
// sanitizer in CI.
#include "drive_core/drive_enumeration_snapshot_store.h"
#include "extension_harness.h"
#include "fileproviderctl_run.h"

namespace extension_test {
namespace {

// Counts one request's calls; `finished` counts its finishing calls.
struct Tally {
  // The fields are atomic because handlers and observers run on whatever thread answers, while the
  // test thread reads them at the end.
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  std::atomic<bool> succeeded{false};
};

// One class serves both observer interfaces, so item listings (kinds 4 and 5) and change listings
// (kind 6) share the same counting. A finish with an error still counts as a finish, which keeps
// "never answered" and "answered with a failure" apart in the final checks.
class CountingObserver final : public platform::EnumerationObserver, public platform::ChangeObserver {
 public:
  CountingObserver(std::shared_ptr<Tally> tally, std::function<void()> onFinish)
      : tally_(std::move(tally)), onFinish_(std::move(onFinish)) {}
  void didEnumerateItems(platform::ItemList items) override { touch(items); }
  void didUpdateItems(platform::ItemList items) override { touch(items); }
  void didDeleteItemsWithIdentifiers(std::vector<platform::ItemIdentifier>) override { ++tally_->calls; }
  void finishEnumeratingUpToPage(std::optional<platform::EnumerationPage>) override { finish(true); }
  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor, bool) override { finish(true); }
  void finishEnumeratingWithError(platform::Error) override { finish(false); }

 private:
  // The version is read and dropped: the read itself is the point, since it lets the sanitizer see
  // an item still being written by another thread.
  void touch(const platform::ItemList& items) {
    ++tally_->calls;
    // Items are read on whatever thread they arrive on.
    for (const auto& item : items) (void)item->itemVersion();
  }
  // The outcome is stored before the finish is counted, because onFinish_ may release the test
  // thread, which then reads both. Only the first finish reports to the countdown. A second one
  // would otherwise stand in for a request still pending; instead it raises `finished` to 2 and
  // fails the equality check.
  void finish(bool ok) {
    ++tally_->calls;
    tally_->succeeded = ok;
    if (tally_->finished.fetch_add(1) == 0) onFinish_();
  }
  std::shared_ptr<Tally> tally_;
  std::function<void()> onFinish_;
};

class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  // Notifying while the mutex is held keeps wait() from returning before notify_all is done, which
  // matters because the countdown lives on the test's stack.
  void arrive() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) done_.notify_all();
  }
  // Returns false if the count has not run out within five minutes. The predicate also covers a
  // count that reached zero before the wait began, when the notification has already passed.
  bool wait() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::minutes(5), [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable done_;
  int count_;
};

using ExtensionConcurrencyTest = ExtensionTest;

TEST_F(ExtensionConcurrencyTest, EveryRequestFinishesExactlyOnce) {
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i)
    writeFile("Kestro/Mis archivos/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  const auto folder = id("Kestro/Mis archivos");
  // Change enumerations start from anchors of folders no other request saves,
  // so none of them can have expired: an expired anchor is a lost snapshot.
  // Two changes per folder save two snapshots after the anchor's: all three
  // fit in the folder's history of four.
  constexpr int kChangeFolders = 20;
  std::vector<platform::ItemIdentifier> changeFolders;
  std::vector<platform::SyncAnchor> changeAnchors;
  // Each file is written before its folder's anchor is taken, so the change requests have nothing
  // new to report and succeed just by finishing without an error.
  for (int c = 0; c < kChangeFolders; ++c) {
    const std::string path = "Kestro/Proyectos/c" + std::to_string(c);
    writeFile(path + "/f.txt", "f");
    changeFolders.push_back(id(path));
    changeAnchors.push_back(platform::SyncAnchor{currentAnchor(changeFolders.back()).value()});
  }
  const auto version = lookup(id("Kestro/Mis archivos/f0.txt")).item.value().contentVersion;

  constexpr int kRequests = 320;
  constexpr int kKinds = 8;
  constexpr int kSenders = 8;
  std::vector<std::shared_ptr<Tally>> tallies;
  for (int i = 0; i < kRequests; ++i) tallies.push_back(std::make_shared<Tally>());
  // Sized up front so that senders can fill their own slots at the same time without the vector
  // ever reallocating.
  std::vector<std::shared_ptr<platform::Progress>> progresses(kRequests);
  Countdown countdown(kRequests);
  std::mutex fetchedMutex;  // guards fetched
  std::vector<std::string> fetched;

  auto send = [&](int i) {
    const auto tally = tallies[i];
    const auto file = id("Kestro/Mis archivos/f" + std::to_string(i % kFiles) + ".txt");
    // Refers to the countdown on the test's stack, whereas the tally is captured as a shared
    // pointer and stays alive with the handler.
    auto onFinish = [&countdown] { countdown.arrive(); };
    switch (i % kKinds) {
      case 0:
      case 1: {
        const auto target = i % kKinds == 0 ? file : platform::ItemIdentifier::rootContainer();
        progresses[i] = extension().item(
            target, {},
            [tally, onFinish](std::shared_ptr<const platform::FileProviderItem> item, std::optional<platform::Error>) {
              ++tally->calls;
              tally->succeeded = item != nullptr && !item->filename().empty();
              if (tally->finished.fetch_add(1) == 0) onFinish();
            });
        break;
      }
      case 2:
      case 3: {
        std::optional<platform::ItemVersion> requested;
        if (i % kKinds == 3) requested = platform::ItemVersion{i % kFiles == 0 ? version : "stale", ""};
        // For a stale version success means being refused. Request 3, for example, asks for f3.txt
        // with "stale" and passes only on kVersionNoLongerAvailable; a URL would fail it.
        const bool expectRefusal = requested && requested->contentVersion == "stale";
        progresses[i] = extension().fetchContents(
            file, requested, {},
            [tally, onFinish, expectRefusal, &fetchedMutex, &fetched](std::optional<std::string> url,
                                                                      std::shared_ptr<const platform::FileProviderItem>,
                                                                      std::optional<platform::Error> error) {
              ++tally->calls;
              tally->succeeded = expectRefusal
                                     ? error && error->code == platform::fileprovider_error::kVersionNoLongerAvailable
                                     : url.has_value();
              // The URL is recorded before the finish is counted, so the list is complete once the
              // countdown reaches zero and the test thread can then read it without the lock.
              if (url) {
                std::lock_guard lock(fetchedMutex);
                fetched.push_back(*url);
              }
              if (tally->finished.fetch_add(1) == 0) onFinish();
            });
        break;
      }
      case 4:
      case 5: {
        const auto container = i % kKinds == 4 ? folder : platform::ItemIdentifier::workingSet();
        // The test keeps no reference to the enumerator or observer beyond this case, so a request
        // still running has to hold what it needs itself.
        auto enumerator = extension().enumerator(container, {}).value();
        enumerator->enumerateItems(std::make_shared<CountingObserver>(tally, onFinish),
                                   platform::EnumerationPage::initialPageSortedByName());
        progresses[i] = nullptr;
        break;
      }
      case 6: {
        // i / kKinds runs from 0 to 39, so each of the 20 folders gets exactly two change
        // requests: requests 6 and 166 both use folder 0.
        const int c = (i / kKinds) % kChangeFolders;
        auto enumerator = extension().enumerator(changeFolders[c], {}).value();
        enumerator->enumerateChanges(std::make_shared<CountingObserver>(tally, onFinish), changeAnchors[c]);
        break;
      }
      default: {
        auto enumerator = extension().enumerator(i % 2 ? folder : platform::ItemIdentifier::workingSet(), {}).value();
        enumerator->currentSyncAnchor([tally, onFinish](std::optional<platform::SyncAnchor> a) {
          ++tally->calls;
          tally->succeeded = a.has_value();
          if (tally->finished.fetch_add(1) == 0) onFinish();
        });
        break;
      }
    }
  };

  // Several threads send at once, as the daemon would.
  std::vector<std::thread> senders;
  // Sender s takes s, s + 8, s + 16 and so on, so no two threads write the same progress slot. As
  // there are also eight kinds, each sender repeats one kind: sender 6 sends 6, 14, 22, all change
  // requests.
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = s; i < kRequests; i += kSenders) send(i);
    });
  // Joining makes every progress slot visible here; answers may still be outstanding, which is
  // what the countdown waits for.
  for (auto& t : senders) t.join();
  ASSERT_TRUE(countdown.wait()) << "some requests never finished";

  for (int i = 0; i < kRequests; ++i) {
    // Enumerator requests leave their slot null. For the others the countdown may run out while
    // the last handler is still returning, so completion is polled, not read once.
    if (progresses[i]) {
      EXPECT_TRUE(progressCompletes(progresses[i])) << "request " << i;
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(tallies[i]->finished.load(), 1) << "request " << i << " kind " << i % kKinds;
    EXPECT_TRUE(tallies[i]->succeeded.load()) << "request " << i << " kind " << i % kKinds;
  }
  // Every fetch got a file of its own.
  std::sort(fetched.begin(), fetched.end());
  // Sorting puts equal paths side by side. The forty fetches of kind 2 fall on just f2, f10 and
  // f6, so repeated fetches of one file must each yield a different path.
  EXPECT_EQ(std::adjacent_find(fetched.begin(), fetched.end()), fetched.end());
  int expectedFiles = 0;
  for (int i = 0; i < kRequests; ++i)
    if (i % kKinds == 2 || (i % kKinds == 3 && i % kFiles == 0)) ++expectedFiles;
  EXPECT_EQ(fetched.size(), static_cast<std::size_t>(expectedFiles));
}

// fileproviderctl processes enumerating different folders of one domain at
// once: every process's snapshot survives the others' saves, so every
// folder's fresh anchor works afterwards.
TEST_F(ExtensionConcurrencyTest, EnumeratingProcessesLoseNoSnapshot) {
  constexpr int kRounds = 3;
  constexpr int kProcesses = 8;
  std::vector<std::string> folders;
  for (int r = 0; r < kRounds; ++r)
    for (int p = 0; p < kProcesses; ++p) {
      // Folders are stored in the order the rounds use them: round 1, process 2 reads index 1 * 8
      // + 2 = 10, which is r1p2.
      folders.push_back("Kestro/Clientes/r" + std::to_string(r) + "p" + std::to_string(p));
      writeFile(folders.back() + "/f.txt", "f");
    }
  for (int r = 0; r < kRounds; ++r) {
    std::vector<CtlRun> runs(kProcesses);
    std::vector<std::thread> starters;
    for (int p = 0; p < kProcesses; ++p)
      starters.emplace_back([&, p] {
        runs[p] = runCtl({"--domain", "d1", "enumerate", id(folders[r * kProcesses + p]).rawValue});
      });
    for (auto& t : starters) t.join();
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(runs[p].status, 0) << runs[p].out << runs[p].err;
  }

  drive_core::DriveEnumerationSnapshotStore store;
  // Read only after all rounds have ended, so a folder from round 0 must also have outlived the
  // saves of the later rounds.
  const auto tracked = store.trackedPaths(domain_.identifier).value();
  for (const auto& folder : folders) {
    EXPECT_NE(std::find(tracked.begin(), tracked.end(), folder), tracked.end()) << folder << " lost its snapshot";
    const auto anchor = store.currentAnchor(domain_.identifier, folder).value();
    // Stops the test here because the anchor is dereferenced next, whereas the check above lets
    // the loop go on and name every folder that was lost.
    ASSERT_TRUE(anchor) << folder;
    const auto run = runCtl({"--domain", "d1", "changes", id(folder).rawValue, anchor->bytes});
    EXPECT_EQ(run.status, 0) << folder << ": " << run.out;
  }
}

}  // namespace
}  // namespace extension_test
