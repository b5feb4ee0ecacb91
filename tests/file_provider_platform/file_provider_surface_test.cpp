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

}  // namespace
