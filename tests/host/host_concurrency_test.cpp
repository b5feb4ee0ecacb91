#include <thread>

#include "host_fixture.h"

namespace {

class HostConcurrencyTest : public HostFixture {};

// Host tools started at the same time for different domains each register
// theirs: the registry's lock keeps every update.
TEST_F(HostConcurrencyTest, ConcurrentRunsLoseNoRegistration) {
  constexpr int kRuns = 8;
  std::vector<ProcessResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([this, i, &results] {
      const std::string id = "drive-" + std::to_string(i);
      results[i] = host({i % 2 ? "ensure" : "status", id, "Kestro " + std::to_string(i)});
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result.exitStatus, 0) << result.err;

  const auto listing = domains();
  EXPECT_EQ(listing.domains.size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) {
    const ListedDomain* d = listing.find("drive-" + std::to_string(i));
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->userVisibleRoot, cloudStorage("KestroDesktop-Kestro " + std::to_string(i)));
  }
}

}  // namespace
