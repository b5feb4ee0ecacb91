// Many clients at once against one development service: each works in its
// own folder and sees its own uploads, listings and downloads intact.

#include <thread>

#include "devservice_client.h"

namespace devservice_test {
namespace {

using ConcurrencyTest = DevserviceTest;

TEST_F(ConcurrencyTest, ManyClientsUploadListAndDownloadAtOnce) {
  constexpr int kClients = 12;
  constexpr int kFilesEach = 8;
  std::vector<std::thread> clients;
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string folder = "Kestro/Mis archivos/client" + std::to_string(c);
      if (!callEnvelope("folder", {{"path", folder}, {"platform", "mac"}}).success) ++failures[c];
      for (int f = 0; f < kFilesEach; ++f) {
        const std::string path = folder + "/f" + std::to_string(f) + ".txt";
        const std::string bytes(1000 + c * 100 + f, static_cast<char>('a' + f));
        if (!parseEnvelope(upload(path, bytes).body).success) ++failures[c];
        if (get(fileUrl(path)).body != bytes) ++failures[c];
      }
      std::vector<Entry> entries = list(folder);
      if (entries.size() != static_cast<std::size_t>(kFilesEach)) ++failures[c];
      for (const Entry& entry : entries) {
        if (entry.fileId.empty() || entry.versionId.empty()) ++failures[c];
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], 0) << "client " << c;

  // All the identifiers are distinct.
  std::set<std::string> ids;
  for (int c = 0; c < kClients; ++c) {
    for (const Entry& entry : list("Kestro/Mis archivos/client" + std::to_string(c))) ids.insert(entry.fileId);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kFilesEach));
}

TEST_F(ConcurrencyTest, ConcurrentUploadsToOneFileLeaveOneWholeVersion) {
  const std::string path = "Kestro/Mis archivos/shared.bin";
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] { upload(path, std::string(300000, static_cast<char>('A' + w))); });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string contents = readFile(onDisk(path));
  ASSERT_EQ(contents.size(), 300000u);
  EXPECT_EQ(contents.find_first_not_of(contents[0]), std::string::npos);  // one writer's bytes, whole
  std::vector<Entry> entries = list("Kestro/Mis archivos");
  ASSERT_EQ(entries.size(), 1u);  // no temporary files left behind
}

}  // namespace
}  // namespace devservice_test
