#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../drive_api/service_fixture.h"
#include "platform/url_session.h"
#include "raw_http_server.h"
#include "redacted_header.h"

namespace {

using platform::DataResponse;
using platform::DownloadResponse;
using platform::Result;
using platform::UrlRequest;
using platform::UrlSession;
namespace url = platform::url_error;

// The session's transfers, each against the development service on loopback.
class UrlSessionTest : public drive_api_test::ServiceTest {
 protected:
  UrlRequest request(const std::string& path) {
    UrlRequest r;
    r.url = service_->baseUrl() + path;
    return r;
  }
  Result<DataResponse> data(UrlRequest r) {
    return drive_api_test::await<Result<DataResponse>>(
        [&](auto done) { UrlSession::shared().dataTask(std::move(r), done); });
  }
  Result<DataResponse> upload(UrlRequest r, const std::string& file) {
    return drive_api_test::await<Result<DataResponse>>(
        [&](auto done) { UrlSession::shared().uploadTask(std::move(r), file, done); });
  }
  Result<DownloadResponse> download(UrlRequest r) {
    return drive_api_test::await<Result<DownloadResponse>>(
        [&](auto done) { UrlSession::shared().downloadTask(std::move(r), done); });
  }
};

TEST(UrlRequest, SettingAHeaderReplacesItWithoutRegardToCase) {
  UrlRequest r;
  r.setValue("a", "X-One");
  r.setValue("b", "x-one");
  r.setValue("c", "x-two");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(*r.valueForHeader("X-ONE"), "b");
  EXPECT_EQ(r.valueForHeader("x-three"), nullptr);
  EXPECT_TRUE(platform::isValidHeaderName("x-drive-path"));
  for (const char* bad : {"", "a b", "a:b", "a\r\nb", "é"}) EXPECT_FALSE(platform::isValidHeaderName(bad)) << bad;
  EXPECT_TRUE(platform::isValidHeaderValue("Bearer x y"));
  EXPECT_FALSE(platform::isValidHeaderValue(std::string("a\0b", 3)));
}

// Refused requests never reach the wire, and even they complete on another
// thread than the caller's.
TEST_F(UrlSessionTest, HeadersThatAreNotOneWireLineAreRefusedBeforeSending) {
  const std::pair<std::string, std::string> bad[] = {
      {"x-a", "v\r\nx-injected: 1"}, {"x-a", "v\n"}, {"x-a", std::string("v\0", 2)}, {"x a", "v"}, {"x:a", "v"},
  };
  for (const auto& [name, value] : bad) {
    UrlRequest r = request("/anything");
    r.headers.emplace_back(name, value);
    std::thread::id caller = std::this_thread::get_id();
    auto result = drive_api_test::await<Result<DataResponse>>([&](auto done) {
      UrlSession::shared().dataTask(r, [&, done](Result<DataResponse> x) {
        EXPECT_NE(std::this_thread::get_id(), caller);
        done(std::move(x));
      });
    });
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().domain, platform::kURLErrorDomain);
    EXPECT_EQ(result.error().localizedDescription->find("x-injected"), std::string::npos);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(UrlSessionTest, HeadersAndBodyGoOutAsGivenAndAnyStatusIsAResponse) {
  UrlRequest r = request("/api/desktop-drive/list");
  r.method = "POST";
  r.setValue("application/json", "content-type");
  r.setValue("yes", "x-extra");
  r.body = R"({"path":""})";
  auto unauthorised = data(r);
  ASSERT_TRUE(unauthorised) << unauthorised.error().description();
  EXPECT_EQ(unauthorised->response.statusCode, 401);
  // The body keeps zero-filled padding past its end for in-place parsing.
  ASSERT_GE(unauthorised->body.capacity(), unauthorised->body.size() + platform::kResponseBodyPadding);
  EXPECT_EQ(unauthorised->body.data()[unauthorised->body.size() + platform::kResponseBodyPadding - 1], '\0');
  bool sawContentType = false;
  for (const auto& [name, value] : unauthorised->response.headers) {
    sawContentType = sawContentType || (name == "Content-Type" && value.starts_with("application/json"));
  }
  EXPECT_TRUE(sawContentType);

  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, r.body);
  EXPECT_EQ(log[0].headers.at("x-extra"), redactedHeader("yes"));
  EXPECT_EQ(log[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(log[0].headers.contains("expect"));
}

TEST_F(UrlSessionTest, UploadStreamsAFileAndRefusesOneThatCannotBeRead) {
  UrlRequest r = request("/api/desktop-drive/file");
  r.method = "POST";
  r.setValue(drive_api_test::kAuthValue, drive_api_test::kAuthName);
  r.setValue(mine_ + "/u.bin", "x-drive-path");
  r.setValue("application/octet-stream", "content-type");
  const std::string local = home_.path() + "/u.bin";
  const std::string bytes(2 * 1024 * 1024 + 1, 'u');
  writeFile(local, bytes);
  auto uploaded = upload(r, local);
  ASSERT_TRUE(uploaded) << uploaded.error().description();
  EXPECT_EQ(uploaded->response.statusCode, 200);
  EXPECT_EQ(readFile(onDisk(mine_ + "/u.bin")), bytes);

  resetLog();
  for (const std::string& missing : {home_.path() + "/missing", home_.path()}) {
    auto refused = upload(r, missing);
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error().domain, platform::kURLErrorDomain);
    EXPECT_EQ(refused.error().code, url::kFileDoesNotExist);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(UrlSessionTest, DownloadsGoToANewTemporaryFileAndFailuresLeaveNone) {
  const std::string tmp = home_.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto found = download(request("/no/such/download"));
  ASSERT_TRUE(found) << found.error().description();
  EXPECT_EQ(found->response.statusCode, 404);
  EXPECT_TRUE(found->temporaryFilePath.starts_with(tmp + "/"));
  EXPECT_FALSE(readFile(found->temporaryFilePath).empty());
  std::filesystem::remove(found->temporaryFilePath);

  UrlRequest refused;
  refused.url = "http://127.0.0.1:1/x";
  auto failed = download(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, url::kCannotConnectToHost);
  refused.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(download(refused).error().code, url::kUnsupportedURL);
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// The timeout is an idle one: a server that says nothing for longer fails the
// transfer with NSURLErrorTimedOut.
TEST_F(UrlSessionTest, AServerSilentForTheTimeoutTimesOut) {
  ASSERT_EQ(devservice_control::http("POST", service_->baseUrl() + "/_control/fault",
                                     R"({"path":"/slow","delayMs":4000,"status":200,"body":"late"})")
                .status,
            200);
  UrlRequest r = request("/slow");
  r.timeoutInterval = 1;
  auto result = data(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().domain, platform::kURLErrorDomain);
  EXPECT_EQ(result.error().code, url::kTimedOut);
}

TEST_F(UrlSessionTest, RedirectsAreHandedBackNotFollowed) {
  RawHttpServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  RawHttpServer redirector("HTTP/1.1 302 Found\r\nLocation: " + target.baseUrl() +
                           "/elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  UrlRequest r;
  r.url = redirector.baseUrl() + "/start";
  r.setValue("Bearer secret", "authorization");
  auto result = data(r);
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result->response.statusCode, 302);
  EXPECT_EQ(target.connections(), 0);
}

}  // namespace
