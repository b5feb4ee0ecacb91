#pragma once

// Blocking HTTP over libcurl for the tests, and the development service's
// control interface on top of it (the service started with --control):
//
//   DevserviceControl control(service.baseUrl());
//   control.setFault(Fault::answering("/api/desktop-drive/list", 503, "{}"));
//   std::vector<LoggedRequest> log = control.requests();   // since the last reset
//   control.reset();                                        // clears the log and the faults
//
// Everything here is test code: failures that leave a test without its answer
// are reported to GoogleTest (ADD_FAILURE / EXPECT) and the call goes on with
// what it has. No shared state; safe to use from several threads, each with
// its own requests.

#include <curl/curl.h>
#include <simdjson.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_writer.h"

namespace devservice_control {

struct HttpResponse {
  CURLcode result = CURLE_OK;
  long status = 0;  // 0 when no answer came
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  long newConnections = 0;                     // 0 when a kept-alive connection carried it
};

// One request. `upload` streams a body of the given size from a generator
// instead of `body`; `sink` receives a response body instead of
// HttpResponse::body. A body goes with POST only.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string body;
  std::optional<std::int64_t> uploadSize;
  std::function<std::size_t(char*, std::size_t)> upload;
  std::function<void(const char*, std::size_t)> sink;
  CURL* handle = nullptr;  // an easy handle to reuse (with its connections), or a fresh one
};

// Sends one request and waits for its whole answer (two minutes at most).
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
      curl_easy_setopt(
          c, CURLOPT_READFUNCTION, +[](char* buffer, std::size_t size, std::size_t count, void* user) {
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
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
        auto* ctx = static_cast<Context*>(user);
        if (ctx->request.sink) {
          ctx->request.sink(data, size * count);
        } else {
          ctx->response.body.append(data, size * count);
        }
        return size * count;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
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

// The plain exchange: `method` on `url` with `body` (POST only) and
// `headers` ("name: value"); the answer's status (0 when none came) and body.
inline HttpResponse http(const std::string& method, const std::string& url, const std::string& body = {},
                         std::vector<std::string> headers = {}) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  return send(request);
}

// One request of the service's log, as the service recorded it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // the text body; empty when not logged (uploads)
  std::optional<std::int64_t> bodySize;        // uploads
  std::optional<std::string> bodySha256;       // uploads, in lower-case hex
};

// Reads the log document of GET /_control/requests; a document or an entry
// that is not what the service writes fails the test (the entry is skipped).
inline std::vector<LoggedRequest> parseRequestLog(const std::string& json) {
  std::vector<LoggedRequest> out;
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  if (parser.parse(json).get(array)) {
    ADD_FAILURE() << "request log is not a JSON array: " << json;
    return out;
  }
  for (simdjson::dom::element element : array) {
    simdjson::dom::object entry;
    std::string_view method, path;
    simdjson::dom::object headers;
    if (element.get(entry) || entry["method"].get(method) || entry["path"].get(path) || entry["headers"].get(headers)) {
      ADD_FAILURE() << "unexpected request log entry: " << simdjson::minify(element);
      continue;
    }
    LoggedRequest request;
    request.method = std::string(method);
    request.path = std::string(path);
    for (simdjson::dom::key_value_pair header : headers) {
      std::string name(header.key);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string_view value;
      if (!header.value.get(value)) request.headers[std::move(name)] = std::string(value);
    }
    std::string_view text;
    if (!entry["body"].get(text)) request.body = std::string(text);
    std::int64_t size = 0;
    if (!entry["bodySize"].get(size)) request.bodySize = size;
    if (!entry["bodySha256"].get(text)) request.bodySha256 = std::string(text);
    out.push_back(std::move(request));
  }
  return out;
}

// A fault for the service to answer with instead of handling a request: a
// status with a body, or a dropped connection. Members left empty are not sent
// (the service's defaults apply: one request, status 200 when only a body is
// given).
struct Fault {
  std::string path;  // a request path, or a prefix ending in "*"
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<int> count;
  bool drop = false;
  // Answers written raw by the service (see its README): an announced length
  // other than the body's, the body cut after `sendBytes`, dripped one byte
  // every `dripMs`, and the connection then closed, reset or left silent.
  std::optional<std::int64_t> delayMs;
  std::optional<std::int64_t> contentLength;
  std::optional<std::int64_t> sendBytes;
  std::optional<std::string> then;
  std::optional<std::int64_t> stallMs;
  std::optional<std::int64_t> dripMs;

  // Answer the next `count` requests to `path` (one when not given) with `status` and `body`.
  static Fault answering(std::string path, int status, std::string body, std::optional<int> count = std::nullopt) {
    Fault fault;
    fault.path = std::move(path);
    fault.status = status;
    fault.body = std::move(body);
    fault.count = count;
    return fault;
  }
  // Drop the connection of the next request to `path` without an answer.
  static Fault dropping(std::string path) {
    Fault fault;
    fault.path = std::move(path);
    fault.drop = true;
    return fault;
  }
};

// The control interface of one running service.
class DevserviceControl {
 public:
  explicit DevserviceControl(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

  // The requests logged since the last reset, in order; a failed read fails the test.
  std::vector<LoggedRequest> requests() const {
    const HttpResponse response = http("GET", baseUrl_ + "/_control/requests");
    EXPECT_EQ(response.status, 200) << "GET /_control/requests: " << curl_easy_strerror(response.result);
    return parseRequestLog(response.body);
  }

  // Clears the log and every fault. The control interface's status (200 when
  // done, 0 when it did not answer, which fails the test).
  long reset() const { return post("reset", ""); }

  // Sets `fault`; the control interface's status as for reset().
  long setFault(const Fault& fault) const {
    std::string json;
    platform::JsonWriter writer(json);
    writer.beginObject().key("path").string(fault.path);
    if (fault.status) writer.key("status").number(*fault.status);
    if (fault.body) writer.key("body").string(*fault.body);
    if (fault.count) writer.key("count").number(*fault.count);
    if (fault.drop) writer.key("drop").boolean(true);
    const std::pair<const char*, const std::optional<std::int64_t>*> numbers[] = {
        {"delayMs", &fault.delayMs},
        {"contentLength", &fault.contentLength},
        {"sendBytes", &fault.sendBytes},
        {"stallMs", &fault.stallMs},
        {"dripMs", &fault.dripMs}};
    for (const auto& [name, value] : numbers) {
      if (*value) writer.key(name).number(**value);
    }
    if (fault.then) writer.key("then").string(*fault.then);
    writer.endObject();
    return post("fault", json);
  }

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  long post(const std::string& operation, const std::string& body) const {
    const HttpResponse response = http("POST", baseUrl_ + "/_control/" + operation, body);
    if (response.result != CURLE_OK)
      ADD_FAILURE() << "POST /_control/" << operation << ": " << curl_easy_strerror(response.result);
    return response.status;
  }

  std::string baseUrl_;
};

}  // namespace devservice_control
