// The control server on a real Unix socket in a temporary folder: one line in,
// one line out, only for the owner, and no client can hold up another.
#include "daemon/control_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "socket_client.h"
#include "temp_home.h"

namespace {

using runtime::daemon::ControlServer;
using namespace std::chrono_literals;

class ControlServerTest : public ::testing::Test {
 protected:
  // Records every request line and answers with a fixed document.
  ControlServer::Handler recordingHandler(std::string answer = R"({"domains":[]})") {
    return [this, answer](std::string_view line) {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(line);
      return answer;
    };
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::unique_ptr<ControlServer> startServer(ControlServer::Limits limits = {}) {
    auto server = ControlServer::start(path_, recordingHandler(), limits);
    EXPECT_TRUE(server) << server.error().description();
    return server ? std::move(*server) : nullptr;
  }

  TempHome home_;
  const std::string path_ = home_.path() + "/kestro-fileproviderd.sock";

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(ControlServerTest, AnswersOneLineWithOneLineAndRemovesItsSocketWhenStopped) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // The socket is the owner's alone.
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left in the folder (the temporary name it was bound under).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()), {}), 1);

  RawClient client(path_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.roundTrip(R"({"command":"status"})"), std::optional<std::string>(R"({"domains":[]})"
                                                                                    "\n"));
  EXPECT_EQ(requests(), std::vector<std::string>{R"({"command":"status"})"});

  server.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
}

TEST_F(ControlServerTest, ReplacesAStaleSocketButNotALiveOneNorAnOrdinaryFile) {
  // A socket left behind by a server that died.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto first = startServer();
  ASSERT_TRUE(first);
  EXPECT_TRUE(RawClient(path_).roundTrip(R"({"command":"status"})"));

  // A second server while the first still answers.
  auto second = ControlServer::start(path_, recordingHandler());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
  EXPECT_TRUE(RawClient(path_).roundTrip(R"({"command":"status"})"));
  first.reset();

  // Whatever is not a socket stays as it is.
  std::ofstream(path_) << "someone's file";
  auto third = ControlServer::start(path_, recordingHandler());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, EEXIST);
  std::ifstream in(path_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone's file");
}

TEST_F(ControlServerTest, RefusesAnOversizedRequestWithoutPassingItOn) {
  ControlServer::Limits limits;
  limits.maxRequestBytes = 1024;
  auto server = startServer(limits);
  ASSERT_TRUE(server);
  const struct {
    const char* name;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"at the limit", std::string(1024, 'x') + "\n", false},
      {"one byte over, with its line end", std::string(1025, 'x') + "\n", true},
      {"a megabyte with no line end", std::string(1 << 20, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = requests().size();
    RawClient client(path_);
    client.send(c.bytes);  // the server may close before taking it all
    const auto answer = client.readToClose();
    ASSERT_TRUE(answer);
    if (c.refused) {
      EXPECT_EQ(*answer, "{\"error\":\"request too large\"}\n");
      EXPECT_EQ(requests().size(), before);
    } else {
      EXPECT_EQ(*answer, "{\"domains\":[]}\n");
      EXPECT_EQ(requests().size(), before + 1);
    }
  }
}

TEST_F(ControlServerTest, SilentAndSlowClientsHoldUpNobodyAndAreDroppedAtTheirDeadline) {
  ControlServer::Limits limits;
  limits.connectionDeadline = 300ms;
  auto server = startServer(limits);
  ASSERT_TRUE(server);
  RawClient silent(path_);
  RawClient slow(path_);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send(R"({"comm)"));

  // Others are answered while those two hang.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RawClient(path_).roundTrip(R"({"command":"status"})"), std::optional<std::string>("{\"domains\":[]}\n"));
  }
  // Past their deadline both are closed without an answer; the half line was
  // never passed on.
  EXPECT_EQ(silent.readToClose(), std::optional<std::string>(""));
  EXPECT_EQ(slow.readToClose(), std::optional<std::string>(""));
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(ControlServerTest, ConnectionsBeyondTheLimitAreClosedOnArrival) {
  ControlServer::Limits limits;
  limits.maxConnections = 2;
  auto server = startServer(limits);
  ASSERT_TRUE(server);
  RawClient a(path_), b(path_);
  ASSERT_TRUE(a.send("{"));
  ASSERT_TRUE(b.send("{"));
  // The server has taken both once it has answered a round trip after them...
  // but that round trip is itself over the limit: it is closed unanswered.
  RawClient third(path_);
  EXPECT_EQ(third.readToClose(), std::optional<std::string>(""));
  // Finishing one frees its place.
  EXPECT_EQ(a.roundTrip(R"("command":"status"})"), std::optional<std::string>("{\"domains\":[]}\n"));
  EXPECT_EQ(RawClient(path_).roundTrip(R"({"command":"status"})"), std::optional<std::string>("{\"domains\":[]}\n"));
}

TEST_F(ControlServerTest, AHandlerThatThrowsGetsAnErrorAnswerAndTheServerGoesOn) {
  std::atomic<int> calls = 0;
  auto server = ControlServer::start(path_, [&](std::string_view) -> std::string {
    if (calls++ == 0) throw std::runtime_error("boom");
    return R"({"ok":true})";
  });
  ASSERT_TRUE(server);
  EXPECT_EQ(RawClient(path_).roundTrip("{}"), std::optional<std::string>("{\"error\":\"internal error\"}\n"));
  EXPECT_EQ(RawClient(path_).roundTrip("{}"), std::optional<std::string>("{\"ok\":true}\n"));
}

// Runs `connectAndAsk` in a child process under uid/gid 65534 (nobody) and
// returns its exit status.
int asNobody(const std::function<int()>& connectAndAsk) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
    ::_exit(connectAndAsk());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(ControlServerTest, AnotherUserIsRefusedByTheSocketsBitsAndByItsCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto server = startServer();
  ASSERT_TRUE(server);
  // Let another user reach the folder, so the socket's own protection is what is tested.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);

  // The socket is owner-only: another user cannot even connect.
  const std::string path = path_;
  EXPECT_EQ(asNobody([&] { return RawClient(path).error(); }), EACCES);

  // Bits widened by hand: the connection goes through, and the credential
  // check closes it unanswered.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(asNobody([&] {
              RawClient client(path);
              if (!client.connected()) return 1;
              // The server may close before the request is even sent.
              (void)client.send("{\"command\":\"status\"}\n");
              const auto answer = client.readToClose();
              if (!answer) return 2;
              return answer->empty() ? 0 : 3;
            }),
            0);
  EXPECT_TRUE(requests().empty());
  // The owner still gets answers.
  EXPECT_EQ(RawClient(path_).roundTrip(R"({"command":"status"})"), std::optional<std::string>("{\"domains\":[]}\n"));
}

}  // namespace
