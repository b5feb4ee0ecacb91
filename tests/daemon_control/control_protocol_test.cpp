// The control socket's request lines, read and written.
#include "daemon/control_protocol.h"

#include <gtest/gtest.h>

namespace {

using runtime::daemon::ControlRequest;
using Command = ControlRequest::Command;

TEST(ControlProtocol, ReadsWellFormedRequests) {
  const struct {
    const char* line;
    ControlRequest expected;
  } cases[] = {
      {R"({"command":"status"})", {Command::status, ""}},
      {R"({"command":"status","extra":1})", {Command::status, ""}},
      {R"({"command":"pin","path":"/home/u/Drive/a b"})", {Command::pin, "/home/u/Drive/a b"}},
      {R"({"path":"/x/\u00e9","command":"unpin"})", {Command::unpin, "/x/\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto request = runtime::daemon::decodeControlRequest(c.line);
    ASSERT_TRUE(request) << request.error().description();
    EXPECT_EQ(*request, c.expected);
    // What is written reads back the same.
    EXPECT_EQ(*runtime::daemon::decodeControlRequest(runtime::daemon::encodeControlRequest(*request)), *request);
  }
}

TEST(ControlProtocol, RefusesMalformedRequestsSayingWhy) {
  const struct {
    const char* line;
    const char* mentions;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"command":)", "not a JSON object"},
      {R"({})", "command"},
      {R"({"command":7})", "command"},
      {R"({"command":"format"})", "unknown command"},
      {R"({"command":"pin"})", "path"},
      {R"({"command":"pin","path":null})", "path"},
      {R"({"command":"unpin","path":"relative/file"})", "not absolute"},
      {R"({"command":"unpin","path":""})", "not absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto request = runtime::daemon::decodeControlRequest(c.line);
    ASSERT_FALSE(request);
    EXPECT_NE(request.error().localizedDescriptionText().find(c.mentions), std::string::npos)
        << request.error().localizedDescriptionText();
  }
}

TEST(ControlProtocol, ErrorAnswersEscapeTheirText) {
  EXPECT_EQ(runtime::daemon::controlErrorResponse("no \"such\" path\n"), R"({"error":"no \"such\" path\n"})");
  EXPECT_EQ(runtime::daemon::controlOkResponse(), R"({"ok":true})");
}

}  // namespace
