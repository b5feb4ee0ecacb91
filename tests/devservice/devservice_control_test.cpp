// The control interface of the development service: faults injected on
// purpose (a status, a body, a dropped connection, a delay) and the log of
// the requests it received.

#include <chrono>

#include "devservice_client.h"
#include "redacted_header.h"

namespace devservice_test {
namespace {

using ControlTest = DevserviceTest;

HttpResponse control(const std::string& base, const std::string& path, const std::string& body = "{}") {
  HttpRequest request;
  request.url = base + "/_control/" + path;
  request.headers = {"content-type: application/json"};
  request.body = body;
  return send(request);
}

TEST_F(ControlTest, FaultAnswersWithTheGivenStatusAndBodyForCountRequests) {
  ASSERT_EQ(
      control(
          url(), "fault",
          R"({"path":"/api/desktop-drive/list","status":503,"body":"not json at all","contentType":"text/plain","count":2})")
          .status,
      200);
  for (int i = 0; i < 2; ++i) {
    HttpResponse response = call("list", {{"path", ""}});
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "not json at all");
    EXPECT_EQ(response.headers["content-type"], "text/plain");
  }
  // Then normal handling resumes; other paths were never affected.
  EXPECT_EQ(call("list", {{"path", ""}}).status, 200);

  // A fault applies before authentication, so it can fake any answer.
  ASSERT_EQ(control(url(), "fault", R"({"path":"/api/desktop-drive/folder","status":200,"body":"{\"success\":true}"})")
                .status,
            200);
  HttpResponse faked = call("folder", {{"path", "Kestro/Nueva"}, {"platform", "mac"}}, {});
  EXPECT_EQ(faked.status, 200);
  EXPECT_EQ(faked.body, "{\"success\":true}");
  EXPECT_EQ(faked.headers["content-type"], "application/json");
  EXPECT_FALSE(std::filesystem::exists(onDisk("Kestro/Nueva")));

  // A body without a status is a malformed answer with status 200.
  ASSERT_EQ(control(url(), "fault", R"({"path":"/api/desktop-drive/list","body":"{\"success\":tr"})").status, 200);
  HttpResponse malformed = call("list", {{"path", ""}});
  EXPECT_EQ(malformed.status, 200);
  EXPECT_EQ(malformed.body, "{\"success\":tr");
}

TEST_F(ControlTest, FaultCanDropTheConnectionWithoutAnAnswer) {
  ASSERT_EQ(control(url(), "fault", R"({"path":"/api/desktop-drive/list","drop":true})").status, 200);
  HttpResponse dropped = call("list", {{"path", ""}});
  EXPECT_EQ(dropped.result, CURLE_GOT_NOTHING);
  EXPECT_EQ(dropped.status, 0);
  EXPECT_EQ(call("list", {{"path", ""}}).status, 200);

  // An upload can be dropped too, and stores nothing.
  ASSERT_EQ(control(url(), "fault", R"({"path":"/api/desktop-drive/file","drop":true})").status, 200);
  HttpResponse upload = this->upload("Kestro/Mis archivos/a.txt", std::string(200000, 'u'));
  EXPECT_NE(upload.result, CURLE_OK);
  EXPECT_FALSE(std::filesystem::exists(onDisk("Kestro/Mis archivos/a.txt")));
}

TEST_F(ControlTest, PatternFaultMatchesEveryPathWithItsPrefix) {
  uploadOk("Kestro/Mis archivos/a.txt", "contents");
  const std::string link = fileUrl("Kestro/Mis archivos/a.txt");
  ASSERT_EQ(control(url(), "fault", R"({"path":"/download/*","status":500,"body":"down"})").status, 200);
  HttpResponse failed = get(link);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "down");
  EXPECT_EQ(get(link).body, "contents");
}

TEST_F(ControlTest, DelayAloneHoldsTheRequestThenHandlesIt) {
  ASSERT_EQ(control(url(), "fault", R"({"path":"/api/desktop-drive/folder","delayMs":300})").status, 200);
  const auto start = std::chrono::steady_clock::now();
  Envelope envelope = callEnvelope("folder", {{"path", "Kestro/Mis archivos/A"}, {"platform", "mac"}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(envelope.success) << envelope.error;
  EXPECT_TRUE(std::filesystem::is_directory(onDisk("Kestro/Mis archivos/A")));
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));  // a lower bound only: the delay happened
}

TEST_F(ControlTest, ResetClearsFaultsAndTheLog) {
  ASSERT_EQ(control(url(), "fault", R"({"path":"/api/desktop-drive/list","status":500,"count":5})").status, 200);
  EXPECT_EQ(call("list", {{"path", ""}}).status, 500);
  ASSERT_EQ(control(url(), "reset").status, 200);
  EXPECT_EQ(call("list", {{"path", ""}}).status, 200);
  simdjson::dom::parser parser;
  simdjson::dom::array log = parser.parse(devservice_control::http("GET", url() + "/_control/requests").body);
  EXPECT_EQ(log.size(), 1u);  // only the call after the reset
}

HttpResponse prepareListing(const std::string& base, const std::string& drivePath, const std::string& answer) {
  HttpRequest request;
  request.url = base + "/_control/listing";
  request.headers = {"x-drive-path: " + drivePath, "content-type: application/json"};
  request.body = answer;
  return send(request);
}

TEST_F(ControlTest, PreparedListingAnswersEveryListingOfItsPathVerbatimUntilReset) {
  // Larger than any JSON call may be, and not even JSON: it is sent as it is.
  std::string answer = "{\"success\":true,\"result\":[";
  answer.append(6 << 20, ' ');
  answer += "]} trailing bytes \xff";
  ASSERT_EQ(prepareListing(url(), "Kestro/Mis archivos", answer).status, 200);

  for (int i = 0; i < 2; ++i) {
    HttpResponse prepared = call("list", {{"path", "Kestro/Mis archivos"}});
    EXPECT_EQ(prepared.status, 200);
    EXPECT_EQ(prepared.headers["content-type"], "application/json");
    EXPECT_TRUE(prepared.body == answer) << prepared.body.size() << " bytes instead of " << answer.size();
  }
  // Another path lists the folder; the prepared path still needs authentication.
  EXPECT_EQ(list("Kestro").size(), 4u);
  EXPECT_EQ(call("list", {{"path", "Kestro/Mis archivos"}}, {}).status, 401);

  // A second answer for the path replaces the first; a reset drops it.
  ASSERT_EQ(prepareListing(url(), "Kestro/Mis archivos", "[]").status, 200);
  EXPECT_EQ(call("list", {{"path", "Kestro/Mis archivos"}}).body, "[]");
  ASSERT_EQ(control(url(), "reset").status, 200);
  EXPECT_TRUE(list("Kestro/Mis archivos").empty());
}

TEST_F(ControlTest, RefusesMalformedFaults) {
  EXPECT_EQ(control(url(), "fault", R"({"status":503})").status, 400);
  EXPECT_EQ(control(url(), "fault", R"({"path":"/x","count":0})").status, 400);
  EXPECT_EQ(control(url(), "fault", "not json").status, 400);
  EXPECT_EQ(control(url(), "unknown").status, 404);
  // A prepared listing names its folder.
  HttpRequest pathless;
  pathless.url = url() + "/_control/listing";
  pathless.body = "[]";
  EXPECT_EQ(send(pathless).status, 400);
}

TEST_F(ControlTest, LogsEveryRequestInOrderWithHeadersAndBodies) {
  call("list", {{"path", "Kestro"}});
  const std::string bytes = "uploaded bytes";
  upload("Kestro/Mis archivos/a.txt", bytes);
  const std::string link = fileUrl("Kestro/Mis archivos/a.txt");
  get(link);
  call("delete", {{"path", "Kestro/Mis archivos/a.txt"}, {"platform", "mac"}}, {});  // refused: no auth

  HttpResponse response = devservice_control::http("GET", url() + "/_control/requests");
  ASSERT_EQ(response.status, 200);
  simdjson::dom::parser parser;
  simdjson::dom::array log;
  ASSERT_FALSE(parser.parse(response.body).get(log)) << response.body;
  ASSERT_EQ(log.size(), 5u) << response.body;

  auto at = [&](std::size_t i) { return log.at(i); };
  EXPECT_EQ(std::string_view(at(0)["method"]), "POST");
  EXPECT_EQ(std::string_view(at(0)["path"]), "/api/desktop-drive/list");
  EXPECT_EQ(std::string_view(at(0)["body"]), R"({"path":"Kestro"})");
  EXPECT_EQ(std::string_view(at(0)["headers"]["authorization"]), redactedHeader("Bearer dev-token"));
  EXPECT_EQ(std::string_view(at(0)["headers"]["x-desktop-platform"]), "mac");
  EXPECT_EQ(std::string_view(at(0)["headers"]["content-type"]), "application/json");

  EXPECT_EQ(std::string_view(at(1)["path"]), "/api/desktop-drive/file");
  EXPECT_EQ(std::string_view(at(1)["headers"]["x-drive-path"]), "Kestro/Mis archivos/a.txt");
  EXPECT_EQ(std::int64_t(at(1)["bodySize"]), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(std::string_view(at(1)["bodySha256"]), sha256Hex(bytes));
  EXPECT_TRUE(at(1)["body"].error());  // upload bodies are not copied into the log

  EXPECT_EQ(std::string_view(at(2)["path"]), "/api/desktop-drive/file-url");
  EXPECT_EQ(std::string_view(at(3)["method"]), "GET");
  EXPECT_EQ(link.substr(link.size() - std::string_view(at(3)["path"]).size()), std::string_view(at(3)["path"]));
  EXPECT_EQ(std::string_view(at(4)["path"]), "/api/desktop-drive/delete");
  EXPECT_TRUE(at(4)["headers"]["authorization"].error());
}

// The log answers anyone on the machine: a header that may carry a credential
// shows only a digest of its value, and the value appears nowhere in the log;
// the API's descriptive headers show as they came.
TEST_F(ControlTest, TheLogRedactsEveryHeaderThatMayCarryACredential) {
  struct Header {
    const char* name;
    const char* value;
  };
  const std::vector<Header> secret{
      {"authorization", "Bearer dev-token"},  {"proxy-authorization", "Basic cHJveHk6U0VDUkVULVBST1hZ"},
      {"cookie", "session=SECRET-COOKIE"},    {"x-api-key", "SECRET-API-KEY"},
      {"x-session", "SECRET-SESSION-HEADER"},
  };
  std::vector<std::string> headers;
  for (const Header& header : secret) headers.push_back(std::string(header.name) + ": " + header.value);
  ASSERT_EQ(call("list", {{"path", "Kestro"}}, headers).status, 200);

  HttpResponse response = devservice_control::http("GET", url() + "/_control/requests");
  ASSERT_EQ(response.status, 200);
  simdjson::dom::parser parser;
  simdjson::dom::array log;
  ASSERT_FALSE(parser.parse(response.body).get(log)) << response.body;
  ASSERT_EQ(log.size(), 1u) << response.body;
  for (const Header& header : secret) {
    EXPECT_EQ(response.body.find(header.value), std::string::npos) << header.name << " shows its value";
    EXPECT_EQ(std::string_view(log.at(0)["headers"][header.name]), redactedHeader(header.value)) << header.name;
  }
  EXPECT_EQ(std::string_view(log.at(0)["headers"]["x-desktop-platform"]), "mac");
  EXPECT_EQ(std::string_view(log.at(0)["headers"]["content-type"]), "application/json");
}

// A digest anyone can compute would let a reader of the log confirm a guessed
// short token offline: the log's digests are keyed with a key of the
// service's, and the plain SHA-256 of a value appears nowhere.
TEST_F(ControlTest, TheLogsDigestsCannotConfirmAGuessedValue) {
  ASSERT_EQ(call("list", {{"path", "Kestro"}}, {"authorization: Bearer dev-token", "x-api-key: 1234"}).status, 200);
  HttpResponse response = devservice_control::http("GET", url() + "/_control/requests");
  ASSERT_EQ(response.status, 200);
  for (const char* guess : {"1234", "Bearer dev-token"}) {
    EXPECT_EQ(response.body.find(sha256Hex(guess)), std::string::npos) << guess << "\n" << response.body;
  }
  EXPECT_NE(response.body.find(redactedHeader("1234")), std::string::npos) << response.body;
}

class NoControlTest : public DevserviceTest {
 protected:
  std::vector<std::string> serverArgs() override { return {}; }
};

TEST_F(NoControlTest, ControlInterfaceIsAbsentUnlessAskedFor) {
  EXPECT_EQ(control(url(), "fault", R"({"path":"/api/desktop-drive/list","status":503})").status, 404);
  EXPECT_EQ(prepareListing(url(), "", "[]").status, 404);
  EXPECT_EQ(call("list", {{"path", ""}}).status, 200);
  EXPECT_NE(call("list", {{"path", ""}}).body, "[]");
  EXPECT_EQ(devservice_control::http("GET", url() + "/_control/requests").status, 404);
}

}  // namespace
}  // namespace devservice_test
