// Large bodies stream through the development service in both directions
// without being held in its memory.

#include <fstream>
#include <random>

#include "devservice_client.h"

namespace devservice_test {
namespace {

using StreamingTest = DevserviceTest;

// The server's peak resident memory, from /proc.
std::int64_t peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A deterministic byte pattern, generated piece by piece.
char patternByte(std::int64_t offset) { return static_cast<char>((offset * 2654435761u) >> 13); }

TEST_F(StreamingTest, LargeUploadAndDownloadStreamThroughSmallMemory) {
  constexpr std::int64_t kSize = 64ll << 20;
  const std::string path = "Kestro/Mis archivos/large.bin";
  const std::int64_t peakBefore = peakResidentKiB(service_->pid());
  ASSERT_GT(peakBefore, 0);

  // Upload 64 MiB generated on the fly, hashing what was sent.
  EVP_MD_CTX* sent = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sent, EVP_sha256(), nullptr);
  std::int64_t offset = 0;
  HttpRequest request;
  request.url = url() + "/api/desktop-drive/file";
  request.headers = {kAuth, "x-drive-path: " + path, "content-type: application/octet-stream"};
  request.uploadSize = kSize;
  request.upload = [&](char* buffer, std::size_t room) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(room), kSize - offset));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = patternByte(offset + static_cast<std::int64_t>(i));
    EVP_DigestUpdate(sent, buffer, n);
    offset += static_cast<std::int64_t>(n);
    return n;
  };
  HttpResponse uploaded = send(request);
  ASSERT_EQ(uploaded.result, CURLE_OK);
  ASSERT_TRUE(parseEnvelope(uploaded.body).success) << uploaded.body;
  EXPECT_EQ(std::filesystem::file_size(onDisk(path)), static_cast<std::uintmax_t>(kSize));

  // Download it back through a capability, hashing what arrives.
  EVP_MD_CTX* received = EVP_MD_CTX_new();
  EVP_DigestInit_ex(received, EVP_sha256(), nullptr);
  std::int64_t receivedSize = 0;
  HttpRequest download;
  download.method = "GET";
  download.url = fileUrl(path);
  download.sink = [&](const char* data, std::size_t size) {
    EVP_DigestUpdate(received, data, size);
    receivedSize += static_cast<std::int64_t>(size);
  };
  HttpResponse downloaded = send(download);
  ASSERT_EQ(downloaded.result, CURLE_OK);
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(receivedSize, kSize);

  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int aLength = 0, bLength = 0;
  EVP_DigestFinal_ex(sent, a, &aLength);
  EVP_DigestFinal_ex(received, b, &bLength);
  EVP_MD_CTX_free(sent);
  EVP_MD_CTX_free(received);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a), aLength), std::string(reinterpret_cast<char*>(b), bLength));

  // The request log saw the same bytes.
  const std::string sentHex = hex(a, aLength);
  simdjson::dom::parser parser;
  simdjson::dom::element logged =
      parser.parse(devservice_control::http("GET", url() + "/_control/requests").body).at(0);
  EXPECT_EQ(std::int64_t(logged["bodySize"]), kSize);
  EXPECT_EQ(std::string_view(logged["bodySha256"]), sentHex);

  // The server never held the body: its peak grew by far less than the file.
  // (A sanitized build, the server included, keeps shadow memory and freed
  // blocks of its own, which says nothing about the server.)
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  const std::int64_t growthKiB = peakResidentKiB(service_->pid()) - peakBefore;
  EXPECT_LT(growthKiB, 24 * 1024) << "peak resident memory grew by " << growthKiB << " KiB";
#endif
}

// Large bodies are read off the connection in large pieces; what follows a
// body on a kept-alive connection must still be read as the next request.
TEST_F(StreamingTest, KeptAliveConnectionCarriesLargeUploadsOneAfterAnother) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    std::string bytes(3 * 1024 * 1024 + 1000 * i, '\0');
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(j * (i + 3));
    bodies.push_back(std::move(bytes));
  }
  for (int i = 0; i < 3; ++i) {
    HttpRequest request;
    request.handle = handle.get();
    request.url = url() + "/api/desktop-drive/file";
    request.headers = {kAuth, "x-drive-path: Kestro/Mis archivos/part" + std::to_string(i) + ".bin"};
    request.body = bodies[i];
    HttpResponse response = send(request);
    EXPECT_TRUE(parseEnvelope(response.body).success) << i << ": " << response.body;
    if (i > 0) {
      EXPECT_EQ(response.newConnections, 0) << i;
    }
  }
  HttpRequest listing;
  listing.handle = handle.get();
  listing.url = url() + "/api/desktop-drive/list";
  listing.headers = {kAuth, "content-type: application/json"};
  listing.body = R"({"path":"Kestro/Mis archivos"})";
  HttpResponse listed = send(listing);
  EXPECT_EQ(listed.newConnections, 0);
  EXPECT_EQ(parseEntries(parseEnvelope(listed.body).resultJson).size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(readFile(onDisk("Kestro/Mis archivos/part" + std::to_string(i) + ".bin")), bodies[i]) << i;
  }
}

TEST_F(StreamingTest, InterruptedUploadLeavesTheOldFileAndNoLeftovers) {
  const std::string path = "Kestro/Mis archivos/a.txt";
  uploadOk(path, "old contents");
  // The client announces more than it sends and gives up half way.
  std::int64_t sent = 0;
  HttpRequest request;
  request.url = url() + "/api/desktop-drive/file";
  request.headers = {kAuth, "x-drive-path: " + path};
  request.uploadSize = 4 << 20;
  request.upload = [&](char* buffer, std::size_t room) -> std::size_t {
    if (sent >= (1 << 20)) return CURL_READFUNC_ABORT;
    std::size_t n = std::min<std::size_t>(room, 65536);
    std::memset(buffer, 'n', n);
    sent += static_cast<std::int64_t>(n);
    return n;
  };
  EXPECT_NE(send(request).result, CURLE_OK);
  EXPECT_EQ(readFile(onDisk(path)), "old contents");
  // The server notices the broken connection and removes its temporary file.
  // It has made that file by the time it logs the upload's size, so the wait
  // for the file to go starts only then: an empty folder seen earlier may be
  // one the server has not yet written to.
  devservice_control::DevserviceControl control(url());
  auto bodyLogged = [&] {
    for (const auto& logged : control.requests()) {
      if (logged.headers.count("x-drive-path") && logged.headers.at("x-drive-path") == path && logged.bodySize &&
          *logged.bodySize < (4 << 20)) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 200 && !bodyLogged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(bodyLogged());
  for (int i = 0; i < 200; ++i) {
    if (std::distance(std::filesystem::directory_iterator(onDisk("Kestro/Mis archivos")), {}) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(onDisk("Kestro/Mis archivos")), {}), 1);
}

}  // namespace
}  // namespace devservice_test
