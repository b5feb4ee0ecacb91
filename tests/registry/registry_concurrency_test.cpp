/*
 * Puts the registry under contention: several threads add domains of their own and signal one
 * shared domain, then the main thread checks that every change arrived. Each thread waits for one
 * call before making the next, so the overlap is between threads. The registry is read only after
 * all of them are joined.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain_registry.h"
#include "manager_calls.h"
#include "platform/file_provider_manager.h"
#include "temp_home.h"

namespace {

// Many threads change the registry at once; each change is a read-modify-write
// of the whole file under the lock, so none may be lost.
TEST(RegistryConcurrencyTest, ConcurrentAddsAndSignalsLoseNoUpdate) {
  TempHome home;
  const platform::FileProviderDomain shared{{"shared"}, "Shared"};
  ASSERT_FALSE(manager_calls::add(shared));

  constexpr int kThreads = 6;
  constexpr int kPerThread = 4;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector never grows, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &shared] {
      auto manager = platform::FileProviderManager::managerForDomain(shared);
      for (int i = 0; i < kPerThread; ++i) {
        // Thread 2 in round 3 uses "d2-3", so no two adds share an identifier.
        const std::string id = "d" + std::to_string(t) + "-" + std::to_string(i);
        if (manager_calls::add({{id}, id})) ++failures[t];
        if (manager_calls::waitFor([&](auto done) { manager->signalEnumerator(platform::ItemIdentifier{id}, done); })) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);

  auto contents = platform::linux_impl::DomainRegistry::contents();
  ASSERT_TRUE(contents);
  // Six threads with four rounds make 24 domains, plus the shared one: 25.
  EXPECT_EQ(contents->domains.size(), 1u + kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string id = "d" + std::to_string(t) + "-" + std::to_string(i);
      const bool found = std::any_of(contents->domains.begin(), contents->domains.end(),
                                     [&](const auto& r) { return r.domain.identifier.rawValue == id; });
      EXPECT_TRUE(found) << id;
    }
  }
  // The shared domain was added before the threads started, so it stands first, and it received
  // all 24 signals.
  EXPECT_EQ(contents->domains[0].signalCount, kThreads * kPerThread);
  EXPECT_EQ(contents->domains[0].signals.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
