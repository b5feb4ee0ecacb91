// fileproviderctl leaves through a normal exit, exit handlers and static
// destructors included, while the extension's threads (the executor's
// workers, the URL session's loop) still run: many runs at once, each must
// end with status 0, print nothing on standard error and reach the end of
// exit. A preloaded witness records every process that got there.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "extension_harness.h"
#include "fileproviderctl_run.h"

namespace runtime_test {
namespace {

class ProcessExitTest : public extension_test::ExtensionTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 20; ++i)
      writeFile("Kestro/Mis archivos/f" + std::to_string(i) + ".txt", "bytes " + std::to_string(i));
    witnessFile_ = home_.path() + "/exit-witness";
    // The witness runs in every child started with this environment; a
    // sanitized build must accept a library loaded ahead of its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    childEnvironment_ = {
        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0",
        std::string("LD_PRELOAD=") + KESTRO_EXIT_WITNESS_PATH,
        "KESTRO_EXIT_WITNESS_FILE=" + witnessFile_,
    };
  }

  // The processes that reached the end of exit, by process id.
  std::set<std::string> witnessed() const {
    std::set<std::string> pids;
    std::ifstream in(witnessFile_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string pid, rest;
      words >> pid;
      std::getline(words, rest);
      if (rest == " exited normally") pids.insert(pid);
    }
    return pids;
  }

  std::string witnessFile_;
  std::vector<std::string> childEnvironment_;
};

TEST_F(ProcessExitTest, ManyRunsAtOnceEachExitNormallyWithStatusZero) {
  // Each run asks for something different, so that each leaves different
  // work winding down: a listing and its snapshot, a download, an anchor.
  const std::string folder = id("Kestro/Mis archivos").rawValue;
  const std::vector<std::vector<std::string>> requests{
      {"--domain", "d1", "enumerate", folder},
      {"--domain", "d1", "fetch", id("Kestro/Mis archivos/f3.txt").rawValue},
      {"--domain", "d1", "item", id("Kestro/Mis archivos/f7.txt").rawValue},
      {"--domain", "d1", "anchor", folder},
  };
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 6;
  std::vector<std::vector<extension_test::CtlRun>> runs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRunsPerThread; ++r) {
        runs[t].push_back(
            extension_test::runCtl(requests[(t + r) % requests.size()], std::chrono::seconds(120), childEnvironment_));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  int total = 0;
  for (const auto& perThread : runs) {
    for (const auto& run : perThread) {
      ++total;
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.status, 0) << run.err << run.out;
      EXPECT_EQ(run.err, "");
    }
  }
  EXPECT_EQ(witnessed().size(), static_cast<std::size_t>(total))
      << "every run ends through exit(), its exit handlers run";
}

}  // namespace
}  // namespace runtime_test
