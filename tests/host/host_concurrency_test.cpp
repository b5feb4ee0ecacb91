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

// Two configures of one domain at once, each with another account, round
// after round: each run sees the other's work whole (the session it replaces,
// the domain it re-registers), so both succeed and one of the two sessions is
// installed at the end of every round.
TEST_F(HostConcurrencyTest, ConcurrentConfiguresOfOneDomainBothSucceed) {
  constexpr int kRounds = 30;
  auto session = [](const std::string& user) {
    return R"({"baseUrl":"http://127.0.0.1:9/","authHeaders":{"authorization":"Bearer t"},"userId":")" + user + "\"}";
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::string users[2] = {"a" + std::to_string(round), "b" + std::to_string(round)};
    ProcessResult results[2];
    std::thread other([&] { results[1] = host({"configure", "drive-1", "Kestro"}, session(users[1])); });
    results[0] = host({"configure", "drive-1", "Kestro"}, session(users[0]));
    other.join();
    for (const auto& result : results) ASSERT_EQ(result.exitStatus, 0) << "round " << round << ": " << result.err;
    const std::string stored = readFileBytes(sessionPath("drive-1"));
    EXPECT_TRUE(stored.find(users[0]) != std::string::npos || stored.find(users[1]) != std::string::npos)
        << "round " << round << ": " << stored;
    const auto listing = domains();
    ASSERT_NE(listing.find("drive-1"), nullptr) << "round " << round;
    EXPECT_TRUE(listing.find("drive-1")->connected) << "round " << round;
  }
}

}  // namespace
