// fileproviderctl status, pin and unpin run as a user would, against a control
// server on the socket the daemon would use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "daemon/control_server.h"
#include "daemon/control_socket_path.h"
#include "fileproviderctl_run.h"
#include "socket_client.h"
#include "temp_home.h"

namespace {

using extension_test::runCtl;
using runtime::daemon::ControlServer;

// The document has to stay on a single line, because a line end marks the end of an answer.
constexpr const char* kStatus =
    R"({"domains":[{"identifier":"d1","displayName":"Work","mountPoint":"/home/u/CloudStorage/KestroDesktop-Work",)"
    R"("state":"mounted","cacheBytes":0,"cacheCapBytes":1073741824,"transfers":[],"lastErrors":[]}]})";

class DaemonVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimeDir_ = home_.path() + "/run";
    std::filesystem::create_directories(runtimeDir_);
    ::chmod(runtimeDir_.c_str(), 0700);
  }

  // The session has no runtime folder: both sides go to the state directory.
  void dropRuntimeDirectory() { hasRuntimeDir_ = false; }

  // fileproviderctl run with the session's XDG_RUNTIME_DIR, or without one.
  extension_test::CtlRun ctl(std::vector<std::string> args) {
    // The entry is either NAME=value or the bare name; the bare name is for the session that lacks
    // the variable.
    return runCtl(std::move(args), std::nullopt,
                  {hasRuntimeDir_ ? "XDG_RUNTIME_DIR=" + runtimeDir_ : std::string("XDG_RUNTIME_DIR")});
  }

  // Serves on the socket the daemon would bind, answering `answer` and
  // recording each request line.
  std::unique_ptr<ControlServer> serve(std::string answer) {
    // Preparing, rather than just computing, the path makes sure the fallback folder exists before
    // the server binds in it.
    const auto path = runtime::daemon::prepareControlSocketPathFor(hasRuntimeDir_ ? runtimeDir_.c_str() : nullptr,
                                                                   home_.path() + "/.local/state/kestro-fileprovider");
    EXPECT_TRUE(path) << path.error().description();
    // The handler uses this fixture's members, so the server must be gone before the fixture is.
    // The tests keep it in a local, which is destroyed when the test body ends.
    auto server = ControlServer::start(*path, [this, answer](std::string_view line) {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(line);
      return answer;
    });
    // A fatal assertion cannot be used in a function that returns a value. A failed start is
    // returned as nullptr instead, and the tests assert on that.
    EXPECT_TRUE(server) << server.error().description();
    return server ? std::move(*server) : nullptr;
  }
  // Returns a copy made under the lock, so a test can compare it while the server may still be
  // recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  TempHome home_;
  std::string runtimeDir_;
  // Both serve() and ctl() read this when called, so it has to be changed before either of them
  // runs.
  bool hasRuntimeDir_ = true;

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(DaemonVerbsTest, StatusPrintsTheDaemonsDocument) {
  auto server = serve(kStatus);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->socketPath(), runtimeDir_ + "/kestro-fileproviderd.sock");
  const auto run = ctl({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The document must come out byte for byte, with just one line end added.
  EXPECT_EQ(run.out, std::string(kStatus) + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(requests(), std::vector<std::string>{R"({"command":"status"})"});
}

TEST_F(DaemonVerbsTest, WithoutARuntimeDirectoryBothSidesMeetUnderTheStateDirectory) {
  // Has to come before serve(), which would otherwise bind in the runtime folder.
  dropRuntimeDirectory();
  auto server = serve(kStatus);
  ASSERT_TRUE(server);
  const std::string folder = home_.path() + "/.local/state/kestro-fileprovider/run";
  EXPECT_EQ(server->socketPath(), folder + "/kestro-fileproviderd.sock");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The server was handed the state directory, but the tool is told no path here, so success means
  // it worked out the same socket by itself.
  const auto run = ctl({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kStatus) + "\n");
}

TEST_F(DaemonVerbsTest, WithNoDaemonEachVerbExitsOneSayingSo) {
  const struct {
    const char* name;
    bool staleSocket;
  } cases[] = {{"no socket", false}, {"a socket left by a daemon that died", true}};
  // The order of the cases matters: the second leaves a socket file in the runtime folder, and the
  // first needs that folder empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.staleSocket) {
      // A daemon killed outright leaves its socket file with nobody behind it.
      const std::string path = runtimeDir_ + "/kestro-fileproviderd.sock";
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // Zero-filled, so the path copied below without its terminator still ends in a zero byte.
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      // bind creates the file and close does not remove it. As nothing ever listened on it, a
      // connection is refused although the path exists.
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
      ::close(fd);
    }
    // The first element spells out its type so that the list's element type can be deduced; bare
    // braces alone would not give one.
    for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"pin", "/x"}, {"unpin", "/x"}}) {
      const auto run = ctl(args);
      EXPECT_EQ(run.status, 1) << args[0];
      EXPECT_EQ(run.out, "") << args[0];
      EXPECT_NE(run.err.find("fileproviderd is not running"), std::string::npos) << run.err;
      // The message must also name the socket that was tried, so the user can see where the daemon
      // was expected.
      EXPECT_NE(run.err.find(runtimeDir_ + "/kestro-fileproviderd.sock"), std::string::npos) << run.err;
    }
  }
}

TEST_F(DaemonVerbsTest, PinAndUnpinSendAbsolutePaths) {
  auto server = serve(R"({"ok":true})");
  ASSERT_TRUE(server);
  const std::string work = home_.path() + "/CloudStorage/Drive";
  std::filesystem::create_directories(work + "/sub");
  const auto cwd = std::filesystem::current_path();
  // The tool inherits this working directory, and the relative arguments below are resolved
  // against it.
  std::filesystem::current_path(work + "/sub");
  // From ".../Drive/sub", "notes.txt" becomes ".../Drive/sub/notes.txt" and "../" becomes
  // ".../Drive". In "/a/b/../c/" the ".." cancels "b" and the final slash goes, giving "/a/c".
  // Spaces and UTF-8 bytes are sent as they are, not as JSON escapes.
  const struct {
    std::vector<std::string> args;
    std::string sent;
  } cases[] = {
      {{"pin", "/a/b/../c/"}, R"({"command":"pin","path":"/a/c"})"},
      {{"unpin", "/a b/\xc3\xa9.txt"},
       R"({"command":"unpin","path":"/a b/)"
       "\xc3\xa9"
       R"(.txt"})"},
      {{"pin", "notes.txt"}, R"({"command":"pin","path":")" + work + R"(/sub/notes.txt"})"},
      {{"unpin", "../"}, R"({"command":"unpin","path":")" + work + R"("})"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const auto run = ctl(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"ok\":true}\n");
    expected.push_back(c.sent);
  }
  // The working directory is shared by the whole test process, so it is put back before the
  // temporary home goes away. The loop uses only EXPECT checks, so a failed case does not skip
  // this.
  std::filesystem::current_path(cwd);
  // Comparing the whole list also checks the order and that each run sent exactly one request.
  EXPECT_EQ(requests(), expected);
}

TEST_F(DaemonVerbsTest, AnErrorAnswerExitsOneWithItsText) {
  // The exchange itself succeeds here, so the failing exit status has to come from the "error"
  // member of the answer.
  auto server = serve(R"({"error":"not inside a mounted domain: /tmp/x"})");
  ASSERT_TRUE(server);
  const auto run = ctl({"pin", "/tmp/x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("not inside a mounted domain: /tmp/x"), std::string::npos) << run.err;
}

TEST_F(DaemonVerbsTest, MisshapenInvocationsPrintTheUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status", "extra"}, {"pin"}, {"unpin", "a", "b"}, {"--domain", "d", "status"}}) {
    const auto run = ctl(args);
    EXPECT_EQ(run.status, 1);
    // No server runs in this test, and a missing daemon also exits with 1, so the usage text is
    // what tells a rejected command line from a failed connection.
    EXPECT_NE(run.err.find("usage: fileproviderctl"), std::string::npos) << run.err;
  }
}

}  // namespace
