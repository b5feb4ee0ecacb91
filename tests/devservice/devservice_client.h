#pragma once

// A small blocking HTTP client over libcurl for the development service's
// tests, and the fixture they share: a temporary drive folder served by a
// fresh kestro-devservice.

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

#include "devservice_process.h"
#include "platform/json_writer.h"
#include "temp_home.h"

namespace devservice_test {

inline const std::string kAuth = "authorization: Bearer dev-token";

struct HttpResponse {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  long newConnections = 0;                      // 0 when a kept-alive connection carried it
};

// Sends one request. `upload` streams a body of the given size from a
// generator instead of `body`; `sink` receives a response body instead of
// HttpResponse::body.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::optional<std::int64_t> uploadSize;
  std::function<std::size_t(char*, std::size_t)> upload;
  std::function<void(const char*, std::size_t)> sink;
  CURL* handle = nullptr;  // an easy handle to reuse (with its connections), or a fresh one
};

inline HttpResponse send(const HttpRequest& request) {
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(request.handle ? nullptr : curl_easy_init(),
                                                            curl_easy_cleanup);
  if (request.handle) curl_easy_reset(request.handle);
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // curl would wait for "100 Continue" before a large body; the service answers at once anyway.
  headers = curl_slist_append(headers, "Expect:");
  CURL* c = request.handle ? request.handle : curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.upload) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*request.uploadSize));
      curl_easy_setopt(c, CURLOPT_READDATA, &request);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, +[](char* buffer, std::size_t size, std::size_t count, void* user) {
        return static_cast<const HttpRequest*>(user)->upload(buffer, size * count);
      });
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  struct Context {
    const HttpRequest& request;
    HttpResponse& response;
  } context{request, response};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
    auto* ctx = static_cast<Context*>(user);
    if (ctx->request.sink) {
      ctx->request.sink(data, size * count);
    } else {
      ctx->response.body.append(data, size * count);
    }
    return size * count;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<HttpResponse*>(user)->headers[name] = value;
    }
    return size * count;
  });
  response.result = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &response.newConnections);
  curl_slist_free_all(headers);
  return response;
}

inline std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject();
  for (const auto& [key, value] : members) json.key(key).string(value);
  json.endObject();
  return out;
}

inline std::string sha256Hex(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[hash[i] >> 4]);
    out.push_back(kHex[hash[i] & 0xF]);
  }
  return out;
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

  Envelope callEnvelope(const std::string& operation,
                        const std::vector<std::pair<std::string, std::string>>& members) {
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
