/*
 * Sixteen writers each save six successive snapshots of their own folder through one shared store
 * while a reader keeps querying the same domain. The writers keep the anchors they are given, and
 * once the threads are joined these are looked up to check which snapshots survived. The file left
 * on disk must also parse as JSON.
 */
#include <gtest/gtest.h>

#include <simdjson.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "snapshot_store_test_support.h"

namespace snapshot_test {
namespace {

constexpr int kThreads = 16;
constexpr int kSavesPerThread = 6;

// Many enumerators save their folders of one domain at once, through one
// store, while others read: every save's read-modify-write must see the one
// before it, so no folder loses a snapshot.
TEST_F(SnapshotStoreTest, ConcurrentSavesOfDifferentFoldersLoseNothing) {
  // Sized before the threads start, so each writer touches only its own element and needs no lock.
  std::vector<std::vector<platform::SyncAnchor>> anchors(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> saving{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesPerThread; ++i) {
        const auto anchor =
            store_.save(kDomain, "folder/" + std::to_string(t), ids({std::to_string(t) + "-" + std::to_string(i)}));
        if (!anchor) {
          ++failures;
          return;
        }
        anchors[t].push_back(*anchor);
      }
    });
  }
  std::thread reader([&] {
    while (saving) {
      if (!store_.trackedPaths(kDomain) || !store_.workingSetIdentifiers(kDomain, platform::SyncAnchor{"X"}))
        ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  // Must come before the reader's join, since the reader loops until this turns false.
  saving = false;
  reader.join();
  // A failed writer leaves its anchor list short, so going on would index past its end below.
  ASSERT_EQ(failures, 0);

  ASSERT_EQ(store_.trackedPaths(kDomain)->size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = "folder/" + std::to_string(t);
    for (int i = 0; i < kSavesPerThread; ++i) {
      const auto found = *store_.identifiers(kDomain, path, anchors[t][i]);
      // Four snapshots are kept per folder: of saves 0 to 5, 0 and 1 answer nullopt and 2 to 5 are
      // found.
      if (i < kSavesPerThread - 4) {
        EXPECT_EQ(found, std::nullopt) << path << " " << i;
      } else {
        EXPECT_EQ(found, ids({std::to_string(t) + "-" + std::to_string(i)})) << path << " " << i;
      }
    }
    EXPECT_EQ(*store_.currentAnchor(kDomain, path), anchors[t].back());
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto bytes = readBytes(domainFile());
  EXPECT_FALSE(parser.parse(bytes).get(root));
}

}  // namespace
}  // namespace snapshot_test
