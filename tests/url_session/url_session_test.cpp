#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../drive_api/service_fixture.h"
#include "gated_file_system.h"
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
  Result<DownloadResponse> downloadInto(UrlRequest r, const std::string& folder) {
    return drive_api_test::await<Result<DownloadResponse>>(
        [&](auto done) { UrlSession::shared().downloadTask(std::move(r), folder, done); });
  }
  void setFault(const devservice_control::Fault& fault) { ASSERT_EQ(control().setFault(fault), 200); }
  static void expectUrlError(const Result<DataResponse>& result, std::int64_t code, const std::string& label) {
    ASSERT_FALSE(result) << label << ": status " << result->response.statusCode;
    EXPECT_EQ(result.error().domain, platform::kURLErrorDomain) << label;
    EXPECT_EQ(result.error().code, code) << label << ": " << result.error().description();
  }
};

devservice_control::Fault rawFault(std::string path, std::string body) {
  devservice_control::Fault fault;
  fault.path = std::move(path);
  fault.status = 200;
  fault.body = std::move(body);
  return fault;
}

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

// Whether a descriptor of this process has `path` open.
bool holdsOpen(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

// A cancelled transfer leaves the transport at once, however long the server
// would still take, and completes with NSURLErrorCancelled: an upload with
// its file closed by then, a download with no temporary file left. A cancel
// after the completion changes nothing.
TEST_F(UrlSessionTest, ACancelledTransferCompletesAsCancelledAtOnce) {
  devservice_control::Fault slow = rawFault("/slow", "late");
  slow.sendBytes.reset();
  slow.delayMs = 20000;
  slow.count = 3;
  setFault(slow);
  const std::string local = home_.path() + "/sent.bin";
  writeFile(local, std::string(64 * 1024, 's'));
  const std::string folder = home_.path() + "/downloads";
  std::filesystem::create_directories(folder);

  struct Case {
    const char* kind;
    std::function<std::shared_ptr<platform::UrlSessionTask>(std::function<void(std::optional<platform::Error>)>)> start;
  };
  const Case cases[] = {
      {"data",
       [&](auto done) {
         return UrlSession::shared().dataTask(
             request("/slow"), [done](Result<DataResponse> r) { done(r ? std::nullopt : std::optional(r.error())); });
       }},
      {"upload",
       [&](auto done) {
         UrlRequest r = request("/slow");
         r.method = "POST";
         return UrlSession::shared().uploadTask(r, local, [done, local](Result<DataResponse> r) {
           EXPECT_FALSE(holdsOpen(local)) << "the upload's file is still open at its completion";
           done(r ? std::nullopt : std::optional(r.error()));
         });
       }},
      {"download",
       [&](auto done) {
         return UrlSession::shared().downloadTask(request("/slow"), folder, [done](Result<DownloadResponse> r) {
           done(r ? std::nullopt : std::optional(r.error()));
         });
       }},
  };
  for (const auto& c : cases) {
    const std::size_t before = requests().size();
    auto promise = std::make_shared<std::promise<std::optional<platform::Error>>>();
    auto future = promise->get_future();
    auto task = c.start([promise](std::optional<platform::Error> error) { promise->set_value(std::move(error)); });
    ASSERT_NE(task, nullptr) << c.kind;
    // The request has reached the service, which now sits on it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (requests().size() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(requests().size(), before) << c.kind;
    const auto cancelled = std::chrono::steady_clock::now();
    task->cancel();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready) << c.kind << " still running";
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2)) << c.kind;
    const auto error = future.get();
    ASSERT_TRUE(error) << c.kind << " completed as if answered";
    EXPECT_EQ(error->domain, platform::kURLErrorDomain) << c.kind;
    EXPECT_EQ(error->code, url::kCancelled) << c.kind << ": " << error->description();
    task->cancel();
  }
  EXPECT_FALSE(holdsOpen(local));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The folder is the one given, by default $TMPDIR (read, never set here: the
// session's own thread reads the environment too) or else /tmp.
TEST_F(UrlSessionTest, DownloadsGoToANewTemporaryFileAndFailuresLeaveNone) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string defaultFolder = tmpdir && *tmpdir ? tmpdir : "/tmp";
  auto found = download(request("/no/such/download"));
  ASSERT_TRUE(found) << found.error().description();
  EXPECT_EQ(found->response.statusCode, 404);
  EXPECT_TRUE(found->temporaryFilePath.starts_with(defaultFolder + "/")) << found->temporaryFilePath;
  EXPECT_FALSE(readFile(found->temporaryFilePath).empty());
  std::filesystem::remove(found->temporaryFilePath);

  const std::string tmp = home_.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  found = downloadInto(request("/no/such/download"), tmp);
  ASSERT_TRUE(found) << found.error().description();
  EXPECT_TRUE(found->temporaryFilePath.starts_with(tmp + "/")) << found->temporaryFilePath;
  std::filesystem::remove(found->temporaryFilePath);

  UrlRequest refused;
  refused.url = "http://127.0.0.1:1/x";
  auto failed = downloadInto(refused, tmp);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, url::kCannotConnectToHost);
  refused.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(downloadInto(refused, tmp).error().code, url::kUnsupportedURL);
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

// An option libcurl refuses (here a method past its string length limit)
// stops the task before anything is sent, instead of sending the request
// without it.
TEST_F(UrlSessionTest, AnOptionTheTransportRefusesStopsTheTaskBeforeSending) {
  UrlRequest r = request("/anything");
  r.method = std::string(9 * 1000 * 1000, 'P');
  auto result = data(r);
  expectUrlError(result, url::kUnknown, "refused option");
  if (!result) {
    EXPECT_NE(result.error().localizedDescription->find("CURLOPT_CUSTOMREQUEST"), std::string::npos);
  }
  EXPECT_TRUE(requests().empty());
}

// When the event loop's poll fails (here: the process may not watch that many
// descriptors), the transfers in flight fail at once with an error instead of
// the loop spinning until the server happens to answer.
TEST_F(UrlSessionTest, AFailingEventLoopFailsItsTransfersInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized build also checks every virtual call's vtable, and its
  // runtime tells a readable vtable by writing it into a pipe. With one
  // descriptor allowed the pipe cannot be made, so each such call made
  // meanwhile is reported as a call on a broken object. The case runs in the
  // plain and thread-sanitizer builds, where nothing probes that way.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors this case takes away";
#endif
  devservice_control::Fault slow = rawFault("/slow", "late");
  slow.delayMs = 8000;
  slow.sendBytes.reset();
  setFault(slow);
  auto promise = std::make_shared<std::promise<Result<DataResponse>>>();
  auto future = promise->get_future();
  UrlSession::shared().dataTask(request("/slow"),
                                [promise](Result<DataResponse> r) { promise->set_value(std::move(r)); });
  // The request has reached the service: its connection is open and polled.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(requests().size(), 1u);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  const bool ended = future.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(ended) << "the transfer was still running with its event loop failing";
  expectUrlError(future.get(), url::kUnknown, "failed poll");
}

// A body longer than the request's limit fails the task with
// NSURLErrorDataLengthExceedsMaximum as soon as its length is known: from an
// announced length before any byte of it, else when the bytes pass it.
TEST_F(UrlSessionTest, ABodyPastTheLimitFailsAsSoonAsItIsKnown) {
  RawHttpServer unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1 << 20, 'x'));
  devservice_control::Fault announced = rawFault("/big", std::string(100, 'x'));
  announced.contentLength = std::int64_t{1} << 30;
  announced.sendBytes = 0;
  announced.then = "stall";
  announced.stallMs = 8000;
  setFault(announced);
  UrlRequest big = request("/big");
  big.maximumResponseLength = 1000;
  auto first = data(big);  // fails at once: without the limit it would wait out the stall
  expectUrlError(first, url::kDataLengthExceedsMaximum, "announced");

  UrlRequest streamed;
  streamed.url = unannounced.baseUrl() + "/x";
  streamed.maximumResponseLength = 1000;
  expectUrlError(data(streamed), url::kDataLengthExceedsMaximum, "streamed");

  const std::string folder = home_.path() + "/limited";
  std::filesystem::create_directories(folder);
  streamed.maximumResponseLength = 5;
  auto downloaded = downloadInto(streamed, folder);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().code, url::kDataLengthExceedsMaximum);
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // Within the limit the body comes whole.
  streamed.maximumResponseLength = 1 << 20;
  auto whole = data(streamed);
  ASSERT_TRUE(whole) << whole.error().description();
  EXPECT_EQ(whole->body.size(), std::size_t{1} << 20);
}

// A server that keeps a transfer alive with a byte now and then: below the
// minimum rate over the idle timeout it times out; above it, the total limit
// ends it.
TEST_F(UrlSessionTest, ADripBelowTheMinimumRateOrPastTheTotalLimitTimesOut) {
  struct Case {
    const char* label;
    std::int64_t dripMs;
    std::size_t bytes;
    double resourceTimeout;
  } const cases[] = {
      {"5 bytes a second, 16 wanted", 200, 100, 0},
      {"50 bytes a second for 6 s, 2 s allowed", 20, 300, 2},
  };
  for (const auto& c : cases) {
    devservice_control::Fault drip = rawFault("/drip", std::string(c.bytes, 'd'));
    drip.dripMs = c.dripMs;
    setFault(drip);
    UrlRequest r = request("/drip");
    r.timeoutInterval = 1;
    r.minimumBytesPerSecond = 16;
    r.resourceTimeout = c.resourceTimeout;
    const auto started = std::chrono::steady_clock::now();
    expectUrlError(data(r), url::kTimedOut, c.label);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.label;
  }
}

// A download first removes what killed downloads left in its folder: files of
// its own name pattern that no one holds locked and that have not changed for
// a while. Anything else stays.
TEST_F(UrlSessionTest, ADownloadSweepsAbandonedDownloadsOfItsFolder) {
  const std::string folder = home_.path() + "/sweep";
  std::filesystem::create_directories(folder);
  auto make = [&](const std::string& name, bool old) {
    const std::string path = folder + "/" + name;
    writeFile(path, "left");
    if (old) {
      const timeval past[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
      EXPECT_EQ(::utimes(path.c_str(), past), 0);
    }
    return path;
  };
  const std::string abandoned = make("kestro-download-aB3xY9", true);
  const std::string held = make("kestro-download-HeLd01", true);
  const std::string recent = make("kestro-download-n3wOne", false);
  const std::string otherPattern = make("kestro-download-toolong1", true);
  const std::string foreign = make("notes.txt", true);
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto found = downloadInto(request("/no/such/download"), folder);
  ASSERT_TRUE(found) << found.error().description();
  EXPECT_TRUE(found->temporaryFilePath.starts_with(folder + "/kestro-download-"));
  std::filesystem::remove(found->temporaryFilePath);
  ::close(holder);

  EXPECT_FALSE(std::filesystem::exists(abandoned));
  for (const auto& kept : {held, recent, otherPattern, foreign}) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
}

// A slow disk holds up only the transfers that use it: while a download's
// write or an upload's read waits on a disk that does not answer, a call to
// the service still completes.
TEST_F(UrlSessionTest, ASlowDiskDoesNotHoldUpOtherTransfers) {
  if (!GatedFileSystem::available()) GTEST_SKIP() << "no FUSE here";
  const std::string bytes(4 << 20, 'g');
  RawHttpServer body("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                     "\r\nConnection: close\r\n\r\n" + bytes);
  GatedFileSystem disk(home_.path() + "/gated");
  const std::string source = home_.path() + "/gated/upload.bin";
  writeFile(source, bytes);

  struct Case {
    const char* label;
    std::function<void(std::function<void(bool)>)> start;  // the disk-bound transfer; true on success
  } const cases[] = {
      {"download into the slow disk",
       [&](std::function<void(bool)> done) {
         UrlRequest r;
         r.url = body.baseUrl() + "/x";
         UrlSession::shared().downloadTask(r, home_.path() + "/gated", [done](Result<DownloadResponse> result) {
           const bool whole = result && std::filesystem::file_size(result->temporaryFilePath) == (4u << 20);
           if (result) std::filesystem::remove(result->temporaryFilePath);
           done(whole);
         });
       }},
      {"upload from the slow disk",
       [&](std::function<void(bool)> done) {
         UrlRequest r = request("/api/desktop-drive/file");
         r.method = "POST";
         r.setValue(drive_api_test::kAuthValue, drive_api_test::kAuthName);
         r.setValue(mine_ + "/slow.bin", "x-drive-path");
         r.setValue("application/octet-stream", "content-type");
         UrlSession::shared().uploadTask(
             r, source, [done](Result<DataResponse> result) { done(result && result->response.statusCode == 200); });
       }},
  };
  for (const auto& c : cases) {
    disk.close();
    auto finished = std::make_shared<std::promise<bool>>();
    auto transfer = finished->get_future();
    c.start([finished](bool ok) { finished->set_value(ok); });
    ASSERT_TRUE(disk.waitForBlocked(std::chrono::seconds(10))) << c.label << ": the disk was never reached";

    auto answered = std::make_shared<std::promise<bool>>();
    auto call = answered->get_future();
    UrlSession::shared().dataTask(request("/anything"),
                                  [answered](Result<DataResponse> r) { answered->set_value(static_cast<bool>(r)); });
    const bool callEnded = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    disk.open();
    EXPECT_TRUE(callEnded) << c.label << ": a call waited for the slow disk";
    if (!callEnded) call.wait();
    EXPECT_TRUE(call.get()) << c.label;
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.label;
    EXPECT_TRUE(transfer.get()) << c.label;
  }
  EXPECT_EQ(readFile(onDisk(mine_ + "/slow.bin")), bytes);
}

}  // namespace

namespace {

// A transfer limited to a scope connects only to addresses within it, checked
// on the address each connection is opened to after the name was resolved:
// a server on loopback is reached only by a transfer that allows loopback,
// and a refused one never sees a connection. The peer's address is reported.
TEST(UrlSessionScope, ATransferReachesOnlyAddressesWithinItsScope) {
  // Behind a configured proxy the proxy decides what a transfer reaches.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string port = server.baseUrl().substr(server.baseUrl().rfind(':'));
  struct Case {
    const char* host;
    std::optional<platform::NetworkScope> scope;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, true},
      {"127.0.0.1", platform::NetworkScope::loopback, true},
      {"127.0.0.1", platform::NetworkScope::linkLocal, false},
      {"127.0.0.1", platform::NetworkScope::privateNetwork, false},
      {"127.0.0.1", platform::NetworkScope::publicInternet, false},
      // A name is checked by the address it resolves to.
      {"localhost", platform::NetworkScope::publicInternet, false},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.host) + " scope " + (c.scope ? std::to_string(int(*c.scope)) : "none");
    const int before = server.connections();
    UrlRequest r;
    r.url = std::string("http://") + c.host + port + "/file";
    r.method = "GET";
    r.timeoutInterval = 5;
    r.narrowestScope = c.scope;
    const auto result = drive_api_test::await<Result<DataResponse>>(
        [&](auto done) { UrlSession::shared().dataTask(std::move(r), done); });
    if (c.served) {
      ASSERT_TRUE(result) << label << ": " << result.error().description();
      EXPECT_EQ(result->body, "ok") << label;
      EXPECT_EQ(result->response.remoteAddress, "127.0.0.1") << label;
      EXPECT_EQ(server.connections(), before + 1) << label;
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().domain, platform::kURLErrorDomain) << label;
      EXPECT_EQ(result.error().code, url::kCannotConnectToHost) << label << ": " << result.error().description();
      EXPECT_EQ(server.connections(), before) << label << ": a refused address was connected to";
    }
  }
}

}  // namespace
