#include <cstdint>

#include <gtest/gtest.h>

#include "platform/file_provider_item.h"
#include "platform/progress.h"

namespace {

// The raw values themselves are checked where they are declared.
TEST(ItemCapabilities, ASetContainsExactlyItsBits) {
  using C = platform::ItemCapabilities;
  const C file{C::kAllowsReading | C::kAllowsWriting | C::kAllowsRenaming | C::kAllowsDeleting};
  EXPECT_EQ(file.rawValue, 43u);
  EXPECT_TRUE(file.contains(C::kAllowsRenaming | C::kAllowsDeleting));
  EXPECT_FALSE(file.contains(C::kAllowsTrashing));
}

// A progress is finished once its completed count reaches its total.
TEST(Progress, IsFinishedOnceTheCompletedCountReachesTheTotal) {
  struct Case {
    std::int64_t total;
    std::int64_t completed;  // -1: never set
    bool finished;
  };
  const Case cases[] = {{1, -1, false}, {1, 0, false}, {1, 1, true}, {2, 1, false},
                        {2, 2, true},   {2, 3, true},  {0, -1, true}};
  for (const auto& c : cases) {
    auto progress = platform::Progress::withTotalUnitCount(c.total);
    if (c.completed >= 0) progress->setCompletedUnitCount(c.completed);
    EXPECT_EQ(progress->totalUnitCount(), c.total);
    EXPECT_EQ(progress->completedUnitCount(), c.completed >= 0 ? c.completed : 0);
    EXPECT_EQ(progress->isFinished(), c.finished) << c.completed << " of " << c.total;
  }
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

// A request's steps each set the handler that stops them: cancelling runs the
// current step's handler once, a replaced handler never runs, and a step begun
// after the cancellation is stopped as soon as it sets its handler.
TEST(Progress, CancellingRunsTheCurrentStepsHandlerOnce) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  int first = 0, second = 0, late = 0;
  progress->setCancellationHandler([&] { ++first; });
  progress->setCancellationHandler([&] { ++second; });
  EXPECT_FALSE(progress->isCancelled());
  progress->cancel();
  progress->cancel();
  EXPECT_TRUE(progress->isCancelled());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  progress->setCancellationHandler([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(second, 1);
}

}  // namespace
