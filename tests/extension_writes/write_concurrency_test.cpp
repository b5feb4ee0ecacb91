// Many writing requests at one extension object at once, from several
// threads: each finishes exactly once with its own answer, its progress is
// completed, and the service ends up holding what every request asked for.
// Run under the thread sanitizer in CI.
#include <thread>

#include "write_fixture.h"

namespace extension_writes_test {
namespace {

using WriteConcurrencyTest = WriteTest;

// One request's answers, written from the handler's thread.
struct Answer {
  // A counter rather than a flag, so that a handler called twice shows up as 2.
  std::atomic<int> completions{0};
  std::atomic<bool> succeeded{false};
  // A plain string is enough because the atomic increment that follows the write publishes it to a
  // thread that has read the new count.
  std::string identifier;  // of the written item; set before `completions`
};

TEST_F(WriteConcurrencyTest, ConcurrentCreationsRenamesAndDeletionsEachFinishOnce) {
  constexpr int kPerKind = 16;
  constexpr int kSenders = 6;
  const std::string mine = kMine;
  std::vector<std::string> versions;
  for (int i = 0; i < kPerKind; ++i) {
    writeFile(mine + "/renombrar" + std::to_string(i) + ".txt", "r" + std::to_string(i));
    writeFile(mine + "/borrar" + std::to_string(i) + ".txt", "b" + std::to_string(i));
  }
  // Versions are read before the senders start, so every rename and deletion carries the version
  // its file had before the concurrent phase.
  for (int i = 0; i < kPerKind; ++i)
    versions.push_back(contentVersionOf(mine + "/renombrar" + std::to_string(i) + ".txt"));
  std::vector<std::string> deleteVersions;
  for (int i = 0; i < kPerKind; ++i)
    deleteVersions.push_back(contentVersionOf(mine + "/borrar" + std::to_string(i) + ".txt"));
  std::vector<ContentsFile> contents;
  // Lengths run from 100 to 115 bytes, so contents uploaded under the wrong name are noticed.
  for (int i = 0; i < kPerKind; ++i)
    contents.push_back(contentsFile("c" + std::to_string(i), std::string(100 + i, 'x')));

  constexpr int kRequests = 3 * kPerKind;
  std::vector<std::shared_ptr<Answer>> answers;
  // Shared ownership lets each handler hold its answer by value, for as long as the handler itself
  // lives.
  for (int i = 0; i < kRequests; ++i) answers.push_back(std::make_shared<Answer>());
  // Sized in advance: each sender assigns only the slots of its own requests and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::shared_ptr<platform::Progress>> progresses(kRequests);

  // The request number selects both kind and file. Request 20 gives 20 / 16 = 1, a rename, and 20
  // % 16 = 4, so renombrar4.txt becomes hecho4.txt.
  auto send = [&](int request) {
    auto answer = answers[request];
    const int i = request % kPerKind;
    auto written = [answer](std::shared_ptr<const platform::FileProviderItem> item, platform::ItemFields pending,
                            bool shouldFetch, std::optional<platform::Error> error) {
      if (item) answer->identifier = item->itemIdentifier().rawValue;
      answer->succeeded = item && !error && pending.rawValue == 0 && !shouldFetch;
      // Must stay last, since it announces that the other fields are set.
      ++answer->completions;
    };
    switch (request / kPerKind) {
      case 0:
        progresses[request] =
            extension().createItem(creationTemplate(mine, "nuevo" + std::to_string(i) + ".txt", std::nullopt), {},
                                   contents[i].path, {}, {}, written);
        break;
      case 1: {
        const std::string name = "renombrar" + std::to_string(i) + ".txt";
        // No contents are passed, so this is purely a rename.
        progresses[request] = extension().modifyItem(
            handedIn(mine + "/" + name, mine, "hecho" + std::to_string(i) + ".txt", "public.plain-text"),
            platform::ItemVersion{versions[i], {}}, {}, std::nullopt, {}, {}, written);
        break;
      }
      default:
        progresses[request] = extension().deleteItem(id(mine + "/borrar" + std::to_string(i) + ".txt"),
                                                     platform::ItemVersion{deleteVersions[i], {}}, {}, {},
                                                     [answer](std::optional<platform::Error> error) {
                                                       answer->succeeded = !error;
                                                       ++answer->completions;
                                                     });
    }
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Senders take every sixth request: sender 2 sends 2, 8, 14, 20 and so on. Each one
      // therefore passes through all three kinds.
      for (int request = s; request < kRequests; request += kSenders) send(request);
    });
  }
  // Joining ends the sending only; handlers may still be running, so the loop below waits on each
  // progress before it reads the answer.
  for (auto& sender : senders) sender.join();

  for (int request = 0; request < kRequests; ++request) {
    SCOPED_TRACE(request);
    // The progress is completed after the handler has returned.
    ASSERT_TRUE(extension_test::progressCompletes(progresses[request]));
    EXPECT_EQ(answers[request]->completions.load(), 1);
    EXPECT_TRUE(answers[request]->succeeded);
  }
  for (int i = 0; i < kPerKind; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(answers[i]->identifier, id(mine + "/nuevo" + n + ".txt").rawValue);
    EXPECT_EQ(answers[kPerKind + i]->identifier, id(mine + "/hecho" + n + ".txt").rawValue);
    EXPECT_EQ(bytesOnService(mine + "/nuevo" + n + ".txt"), contents[i].bytes);
    // The original bytes under the new name show that each rename moved its own file.
    EXPECT_EQ(bytesOnService(mine + "/hecho" + n + ".txt"), "r" + n);
    EXPECT_FALSE(existsOnService(mine + "/renombrar" + n + ".txt"));
    EXPECT_FALSE(existsOnService(mine + "/borrar" + n + ".txt"));
    expectIntact(contents[i]);
  }
}

}  // namespace
}  // namespace extension_writes_test
