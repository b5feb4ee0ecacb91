#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_provider_item.h"
#include "platform/progress.h"

namespace {

TEST(ItemCapabilities, RawValuesAreThePlatforms) {
  using C = platform::ItemCapabilities;
  EXPECT_EQ(C::kAllowsReading, 1u);
  EXPECT_EQ(C::kAllowsContentEnumerating, 1u);
  EXPECT_EQ(C::kAllowsWriting, 2u);
  EXPECT_EQ(C::kAllowsAddingSubItems, 2u);
  EXPECT_EQ(C::kAllowsReparenting, 4u);
  EXPECT_EQ(C::kAllowsRenaming, 8u);
  EXPECT_EQ(C::kAllowsTrashing, 16u);
  EXPECT_EQ(C::kAllowsDeleting, 32u);
  EXPECT_EQ(C::kAllowsEvicting, 64u);
  EXPECT_EQ(C::kAllowsExcludingFromSync, 128u);
  const C file{C::kAllowsReading | C::kAllowsWriting | C::kAllowsRenaming | C::kAllowsDeleting};
  EXPECT_EQ(file.rawValue, 43u);
  EXPECT_TRUE(file.contains(C::kAllowsRenaming | C::kAllowsDeleting));
  EXPECT_FALSE(file.contains(C::kAllowsTrashing));
}

TEST(Progress, CountsAreSharedAcrossThreads) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_FALSE(progress->isFinished());
  std::thread([progress] { progress->setCompletedUnitCount(1); }).join();
  EXPECT_EQ(progress->completedUnitCount(), 1);
  EXPECT_TRUE(progress->isFinished());
}

// A fetch's one unit advances with its download's bytes, and counts whole once
// the fetch itself is completed, whatever the child says.
TEST(Progress, AChildCountsForItsPendingUnits) {
  auto fetch = platform::Progress::withTotalUnitCount(2);
  EXPECT_EQ(fetch->fractionCompleted(), 0.0);
  auto bytes = platform::Progress::withTotalUnitCount(400);
  fetch->addChild(bytes, 1);
  bytes->setCompletedUnitCount(100);
  EXPECT_DOUBLE_EQ(fetch->fractionCompleted(), 0.125);
  fetch->setCompletedUnitCount(1);
  EXPECT_DOUBLE_EQ(fetch->fractionCompleted(), 0.625);
  fetch->setCompletedUnitCount(2);
  EXPECT_DOUBLE_EQ(fetch->fractionCompleted(), 1.0);
  // An empty download is done as soon as anything says so.
  EXPECT_EQ(platform::Progress::withTotalUnitCount(0)->fractionCompleted(), 0.0);
}

}  // namespace
