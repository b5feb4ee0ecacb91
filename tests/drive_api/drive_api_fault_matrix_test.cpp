/*
 * Runs the client's list and download calls against a live service told to misbehave in one chosen
 * way, and checks the error, the time taken and, for downloads, the destination folder. Small
 * builder functions describe a fault, and a table row pairs it with the domain and code the caller
 * must see. Each turn of a loop sets the fault, times one call, checks the outcome and resets the
 * service, so that no fault reaches the next row. Both tests share a fixture that gives the client
 * short limits, and both end with a call that has no fault and must succeed under them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "service_fixture.h"

// The service client against every way the service can fail it: stalls,
// resets, bodies cut short or longer than said, answers past the limits,
// statuses with and without envelopes, a drip. Every call ends with its
// mapped error within a few idle timeouts, and a failed download leaves its
// destination as it was.
namespace drive_api_test {
namespace {

namespace fp = platform::fileprovider_error;
namespace cocoa = platform::cocoa_error;
namespace url = platform::url_error;

constexpr char kList[] = "/api/desktop-drive/list";
constexpr char kDownloads[] = "/download/*";
// Serves both as the client's limit and as the measure for the bodies that break it: one row sends
// 65537 bytes, one past the cap.
constexpr std::int64_t kJsonCap = 64 * 1024;
constexpr std::size_t kFileSize = 1000;
// A call that hangs is cut off here; each row must end well within it.
constexpr auto kLongestCall = std::chrono::seconds(6);

const std::string kEnvelope = R"({"success":true,"result":[]})";
const std::string kFailure = R"({"success":false,"error":"No existe."})";

// Only the domain and code are compared; the description is printed when a check fails but never
// decides a row.
struct Expected {
  std::string_view domain;
  std::int64_t code;
};
constexpr Expected kTimedOut{platform::kURLErrorDomain, url::kTimedOut};
constexpr Expected kLost{platform::kURLErrorDomain, url::kNetworkConnectionLost};
constexpr Expected kTooLong{platform::kURLErrorDomain, url::kDataLengthExceedsMaximum};
constexpr Expected kNotAuthenticated{platform::kFileProviderErrorDomain, fp::kNotAuthenticated};
constexpr Expected kUnreachable{platform::kFileProviderErrorDomain, fp::kServerUnreachable};
constexpr Expected kServiceMessage{platform::kCocoaErrorDomain, cocoa::kFileReadUnknown};
constexpr Expected kUndecodable{platform::kCocoaErrorDomain, cocoa::kCoderReadCorrupt};

// The label is more than a message: each loop compares it with a literal to find the row that
// needs a false Content-Length, so a label changed here must be changed there too.
struct Row {
  const char* label;
  Fault fault;
  Expected expected;
};

Fault answer(int status, std::string body) {
  Fault fault;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}
// The answer is a good one that comes after 3 s, so a client that ignored its 1 s idle timeout
// would succeed and fail the row.
Fault stalledBefore(std::string body) {
  Fault fault = answer(200, std::move(body));
  fault.delayMs = 3000;
  return fault;
}
// Sends the first bytes of the body and then does what `then` names: "stall", "reset" or "close".
// With nothing sent, the client has just the status and headers to judge by.
Fault cut(std::string body, std::int64_t sent, std::string then) {
  Fault fault = answer(200, std::move(body));
  fault.sendBytes = sent;
  fault.then = std::move(then);
  fault.stallMs = 5000;
  return fault;
}
// The announced length is independent of the body. For the 28 bytes of kEnvelope, 200 leaves the
// client short of 172, while 5 ends the body at `{"suc`, which is not JSON.
Fault announcing(std::string body, std::int64_t length) {
  Fault fault = answer(200, std::move(body));
  fault.contentLength = length;
  return fault;
}
// One byte goes out per interval: 100 ms gives 10 bytes a second, under the minimum of 64, and 10
// ms gives 100, which passes the rate check and leaves the deadline to end the call.
Fault dripped(std::string body, std::int64_t everyMs) {
  Fault fault = answer(200, std::move(body));
  fault.dripMs = everyMs;
  return fault;
}
// Twice: libcurl sends a request again, once, when a reused connection
// closes before any answer.
Fault dropped() {
  Fault fault;
  fault.drop = true;
  fault.count = 2;
  return fault;
}

class DriveApiFaultMatrixTest : public ServiceTest {
 protected:
  // The limits sit well below the faults: 1 s idle against stalls of 3 and 5 s, and 3 s for a
  // whole JSON call against a drip of 600 bytes that would last 6 s.
  void SetUp() override {
    ServiceTest::SetUp();
    file_provider::DriveApiSettings settings;
    settings.idleTimeout = 1;
    settings.minimumBytesPerSecond = 64;
    settings.jsonCallDeadline = 3;
    settings.maximumJsonResponseBytes = kJsonCap;
    api_ = file_provider::DriveApi(domain_, settings);
  }

  // The ASSERT leaves this helper, not the test, so the calling loop still goes on to its reset.
  // It has to come before the error is read, since a successful result holds none.
  template <typename T>
  static void expect(const platform::Result<T>& result, const Row& row, std::chrono::steady_clock::duration took) {
    EXPECT_LT(took, kLongestCall) << row.label;
    ASSERT_FALSE(result) << row.label << ": succeeded";
    EXPECT_EQ(result.error().domain, row.expected.domain) << row.label << ": " << result.error().description();
    EXPECT_EQ(result.error().code, row.expected.code) << row.label << ": " << result.error().description();
  }
};

TEST_F(DriveApiFaultMatrixTest, JsonCallsEndWithTheirMappedErrors) {
  const Row rows[] = {
      {"stall before the answer", stalledBefore(kEnvelope), kTimedOut},
      {"stall in the body", cut(kEnvelope, 5, "stall"), kTimedOut},
      {"reset in the body", cut(kEnvelope, 5, "reset"), kLost},
      {"body shorter than announced", announcing(kEnvelope, 200), kLost},
      {"body longer than announced", announcing(kEnvelope, 5), kUndecodable},
      {"announced length past the cap", cut(std::string(100, ' '), 0, "stall"), kTooLong},
      {"body past the cap", answer(200, std::string(kJsonCap + 1, ' ')), kTooLong},
      // Long enough (10 s at this pace) that a loaded machine cannot see it through
      // before the rate check or the deadline ends it.
      {"drip below the minimum rate", dripped(kEnvelope + std::string(72, ' '), 100), kTimedOut},
      {"drip past the call's deadline", dripped(std::string(600, ' '), 10), kTimedOut},
      {"dropped before the answer", dropped(), kLost},
      {"404 with an envelope", answer(404, kFailure), kServiceMessage},
      {"404 without an envelope", answer(404, "not found"), kUndecodable},
      {"401 with an envelope", answer(401, kFailure), kNotAuthenticated},
      {"401 without an envelope", answer(401, ""), kNotAuthenticated},
      {"503 with an envelope", answer(503, kFailure), kUnreachable},
      {"500 without an envelope", answer(500, "<html>boom</html>"), kUnreachable},
  };
  // Taken by value, because the loop fills in the path and, for one row, the length.
  for (Row row : rows) {
    row.fault.path = kList;
    // Announces 1 MiB and sends no body. The client has to refuse on the header alone; if it
    // waited for bytes, the row would end as a timeout instead of kTooLong.
    if (std::string_view(row.label) == "announced length past the cap") row.fault.contentLength = kJsonCap * 16;
    ASSERT_EQ(control().setFault(row.fault), 200) << row.label;
    const auto started = std::chrono::steady_clock::now();
    auto result = list(mine_);
    expect(result, row, std::chrono::steady_clock::now() - started);
    ASSERT_EQ(control().reset(), 200);
  }
  // The limits leave a working service alone.
  auto entries = list(mine_);
  EXPECT_TRUE(entries) << entries.error().description();
}

TEST_F(DriveApiFaultMatrixTest, FailedDownloadsLeaveTheDestinationAsItWas) {
  const std::string path = mine_ + "/f.bin";
  const std::string bytes(kFileSize, 'f');
  writeFile(onDisk(path), bytes);
  const std::string folder = home_.path() + "/fetched";
  std::filesystem::create_directories(folder);
  const std::string destination = folder + "/f.bin";
  writeFile(destination, "keep me");

  const std::string half(kFileSize / 2, 'f');
  // An envelope makes no difference to a download: 403 and 500 map the same with and without one.
  // A 404 without an envelope is kUnreachable here, where the list call reports kUndecodable.
  const Row rows[] = {
      {"stall before the answer", stalledBefore(bytes), kTimedOut},
      {"stall in the body", cut(bytes, 100, "stall"), kTimedOut},
      {"reset in the body", cut(bytes, 100, "reset"), kLost},
      {"closed in the body", cut(bytes, 100, "close"), kLost},
      {"body shorter than announced", announcing(half, kFileSize), kLost},
      {"longer than the descriptor says", answer(200, bytes + bytes), kTooLong},
      {"announced longer than the descriptor", cut(bytes, 0, "stall"), kTooLong},
      {"drip below the minimum rate", dripped(bytes, 100), kTimedOut},
      {"dropped before the answer", dropped(), kLost},
      {"404 without an envelope", answer(404, "gone"), kUnreachable},
      {"403 with an envelope", answer(403, kFailure), kNotAuthenticated},
      {"403 without a body", answer(403, ""), kNotAuthenticated},
      {"500 with an envelope", answer(500, kFailure), kUnreachable},
      {"500 without a body", answer(500, ""), kUnreachable},
  };
  for (Row row : rows) {
    // Asked for before the fault is set, so that the download is what fails, and its size of 1000
    // is the limit that the 2000-byte answer breaks.
    auto descriptor = file(path);
    ASSERT_TRUE(descriptor) << descriptor.error().description();
    ASSERT_EQ(descriptor->size, static_cast<std::int64_t>(kFileSize));
    row.fault.path = kDownloads;
    if (std::string_view(row.label) == "announced longer than the descriptor") {
      row.fault.contentLength = std::int64_t{1} << 30;
    }
    ASSERT_EQ(control().setFault(row.fault), 200) << row.label;
    const auto started = std::chrono::steady_clock::now();
    auto result = download(descriptor->url, destination, descriptor->size);
    expect(result, row, std::chrono::steady_clock::now() - started);
    EXPECT_EQ(readFile(destination), "keep me") << row.label;
    // The folder was made for this test, so a second name in it can only come from the download.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"f.bin"}) << row.label << ": a temporary file was left";
    ASSERT_EQ(control().reset(), 200);
  }
  // The limits leave a working download alone.
  auto descriptor = file(path);
  ASSERT_TRUE(descriptor);
  // The body is exactly as long as the size passed in, so the limit must let an equal length
  // through.
  ASSERT_TRUE(download(descriptor->url, destination, descriptor->size));
  EXPECT_EQ(readFile(destination), bytes);
}

}  // namespace
}  // namespace drive_api_test
