#pragma once

// What the development service's tests share: the blocking HTTP client of
// devservice_control.h, readers of the API's answers, and the fixture: a
// temporary drive folder served by a fresh kestro-devservice.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devservice_control.h"
#include "devservice_process.h"
#include "platform/json_writer.h"
#include "temp_home.h"

namespace devservice_test {

inline const std::string kAuth = "authorization: Bearer dev-token";

using devservice_control::HttpRequest;
using devservice_control::HttpResponse;
using devservice_control::send;

inline std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject();
  for (const auto& [key, value] : members) json.key(key).string(value);
  json.endObject();
  return out;
}

// Bytes in lower-case hex, as the request log writes digests.
inline std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

inline std::string sha256Hex(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  return hex(hash, length);
}

// A parsed response envelope.
struct Envelope {
  bool parsed = false;
  bool success = false;
  std::string error;
  std::string code;
  std::string resultJson;  // minified "result", empty when absent
};

inline Envelope parseEnvelope(const std::string& body) {
  Envelope envelope;
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(body).get(object)) return envelope;
  envelope.parsed = !object["success"].get_bool().get(envelope.success);
  std::string_view text;
  if (!object["error"].get_string().get(text)) envelope.error = std::string(text);
  if (!object["code"].get_string().get(text)) envelope.code = std::string(text);
  simdjson::dom::element result;
  if (!object["result"].get(result)) envelope.resultJson = simdjson::minify(result);
  return envelope;
}

// One listed entry, as the test reads it back.
struct Entry {
  std::string path, name, type, mediaType, updatedAt, fileId, versionId;
  std::optional<std::int64_t> size;
};

inline std::vector<Entry> parseEntries(const std::string& resultJson) {
  std::vector<Entry> entries;
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  if (parser.parse(resultJson).get(array)) {
    ADD_FAILURE() << "not an array: " << resultJson;
    return entries;
  }
  for (simdjson::dom::element item : array) {
    Entry entry;
    std::string_view text;
    auto take = [&](const char* key, std::string& into) {
      if (!item[key].get_string().get(text)) into = std::string(text);
    };
    take("path", entry.path);
    take("name", entry.name);
    take("type", entry.type);
    take("mediaType", entry.mediaType);
    take("updatedAt", entry.updatedAt);
    take("vaultFileId", entry.fileId);
    take("vaultFileVersionId", entry.versionId);
    std::int64_t size = 0;
    if (!item["size"].get_int64().get(size)) entry.size = size;
    entries.push_back(std::move(entry));
  }
  return entries;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary drive folder served by a fresh kestro-devservice.
class DevserviceTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stopChecked(); }

  virtual std::vector<std::string> serverArgs() { return {"--control"}; }

  void start() { service_ = std::make_unique<DevserviceProcess>(root(), serverArgs()); }
  void restart() {
    stopChecked();
    start();
  }

  // Stops the server and expects a clean exit: a crash, or a report of a
  // sanitizer in a sanitized build, fails the test.
  void stopChecked() {
    if (!service_) return;
    const int status = service_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kestro-devservice ended with status " << status;
    service_.reset();
  }

  std::string root() const { return home_.path() + "/drive"; }
  std::string onDisk(const std::string& drivePath) const { return root() + "/" + drivePath; }
  const std::string& url() const { return service_->baseUrl(); }

  HttpResponse call(const std::string& operation, const std::vector<std::pair<std::string, std::string>>& members,
                    std::vector<std::string> headers = {kAuth}) {
    HttpRequest request;
    request.url = url() + "/api/desktop-drive/" + operation;
    request.headers = std::move(headers);
    request.headers.push_back("content-type: application/json");
    request.headers.push_back("x-desktop-platform: mac");
    request.body = jsonObject(members);
    return send(request);
  }

  Envelope callEnvelope(const std::string& operation, const std::vector<std::pair<std::string, std::string>>& members) {
    HttpResponse response = call(operation, members);
    EXPECT_EQ(response.result, CURLE_OK);
    Envelope envelope = parseEnvelope(response.body);
    EXPECT_TRUE(envelope.parsed) << response.body;
    return envelope;
  }

  std::vector<Entry> list(const std::string& path) {
    Envelope envelope = callEnvelope("list", {{"path", path}});
    EXPECT_TRUE(envelope.success) << path << ": " << envelope.error;
    return envelope.success ? parseEntries(envelope.resultJson) : std::vector<Entry>{};
  }

  std::optional<Entry> find(const std::string& path) {
    const std::string parent = path.substr(0, path.rfind('/'));
    for (Entry& entry : list(parent)) {
      if (entry.path == path) return entry;
    }
    return std::nullopt;
  }

  HttpResponse upload(const std::string& path, const std::string& bytes,
                      std::optional<std::string> expectedVersion = std::nullopt,
                      std::vector<std::string> headers = {kAuth}) {
    HttpRequest request;
    request.url = url() + "/api/desktop-drive/file";
    request.headers = std::move(headers);
    request.headers.push_back("x-drive-path: " + path);
    request.headers.push_back("content-type: application/octet-stream");
    if (expectedVersion) request.headers.push_back("x-drive-expected-version-id: " + *expectedVersion);
    request.body = bytes;
    return send(request);
  }

  // Uploads and returns the new version identifier.
  std::string uploadOk(const std::string& path, const std::string& bytes) {
    HttpResponse response = upload(path, bytes);
    Envelope envelope = parseEnvelope(response.body);
    EXPECT_TRUE(envelope.success) << response.body;
    simdjson::dom::parser parser;
    std::string_view version;
    if (parser.parse(envelope.resultJson)["vaultFileVersionId"].get_string().get(version)) {
      ADD_FAILURE() << "no version in " << response.body;
    }
    return std::string(version);
  }

  // The download URL of a file.
  std::string fileUrl(const std::string& path) {
    Envelope envelope = callEnvelope("file-url", {{"path", path}});
    EXPECT_TRUE(envelope.success) << envelope.error;
    simdjson::dom::parser parser;
    std::string_view link;
    if (parser.parse(envelope.resultJson)["url"].get_string().get(link)) ADD_FAILURE() << envelope.resultJson;
    return std::string(link);
  }

  HttpResponse get(const std::string& absoluteUrl) {
    HttpRequest request;
    request.method = "GET";
    request.url = absoluteUrl;
    return send(request);
  }

  TempHome home_;
  std::unique_ptr<DevserviceProcess> service_;
};

}  // namespace devservice_test
