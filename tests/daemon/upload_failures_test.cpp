// Uploads the service does not take: a session it no longer accepts pauses
// the domain's queue until a session is configured again; a refusal for good
// keeps the bytes here and says so. Neither loses an edit.
#include "mount_fixture.h"

namespace daemon_test {
namespace {

const std::string kFolder = "Kestro/Mis archivos";

TEST(UploadFailures, ARefusedSessionPausesUploadsUntilASessionIsConfiguredAgain) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  // The session expires: the next request is refused.
  drive.configure("caducado");
  ASSERT_EQ(drive.control().reset(), 200);
  ASSERT_EQ(run("printf 'primero\\n' > " + shellQuoted(drive.path(kFolder + "/a.txt"))).status, 0);
  ASSERT_TRUE(eventually([&] { return drive.daemonLog().find("does not accept the session") != std::string::npos; },
                         std::chrono::seconds(10)))
      << drive.daemonLog();
  // More edits while paused: queued, not sent.
  ASSERT_EQ(run("printf 'segundo\\n' > " + shellQuoted(drive.path(kFolder + "/b.txt"))).status, 0);
  ASSERT_EQ(run("printf 'primero y mas\\n' > " + shellQuoted(drive.path(kFolder + "/a.txt"))).status, 0);
  EXPECT_EQ(drive.pendingCount(), 2);
  EXPECT_LE(drive.requestCount("/api/desktop-drive/file"), 1u) << "a paused queue sends nothing more";
  EXPECT_EQ(readFile(drive.path(kFolder + "/a.txt")), "primero y mas\n");

  // Signed in again: everything arrives, and the user heard of it once.
  drive.configure();
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kFolder + "/a.txt"), "primero y mas\n");
  EXPECT_EQ(drive.serviceFile(kFolder + "/b.txt"), "segundo\n");
  EXPECT_EQ(occurrences(drive.daemonLog(), "notification: Drive: Sign in again"), 1u) << drive.daemonLog();
}

TEST(UploadFailures, ARefusalForGoodKeepsTheBytesHereAndSaysSo) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  ASSERT_EQ(drive.control().setFault(devservice_control::Fault::answering(
                "/api/desktop-drive/file", 200, R"({"success":false,"error":"El archivo no está permitido."})")),
            200);
  const std::string file = drive.path(kFolder + "/informe.txt");
  ASSERT_EQ(run("printf 'valioso\\n' > " + shellQuoted(file)).status, 0);
  ASSERT_TRUE(eventually([&] { return drive.ctl({"status"}).out.find("\"state\":\"refused\"") != std::string::npos; },
                         std::chrono::seconds(10)))
      << drive.ctl({"status"}).out << drive.daemonLog();
  const std::string status = drive.ctl({"status"}).out;
  EXPECT_NE(status.find("El archivo no está permitido."), std::string::npos) << status;
  EXPECT_EQ(occurrences(drive.daemonLog(), "notification: Drive: Not synchronized: informe.txt"), 1u)
      << drive.daemonLog();
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + kFolder + "/informe.txt"));

  // The bytes stay here, through a restart too, and the refusal stays listed.
  EXPECT_EQ(readFile(file), "valioso\n");
  ASSERT_EQ(drive.stopDaemon(), 0);
  drive.startDaemon({"--write-back-delay", "0"});
  EXPECT_EQ(readFile(file), "valioso\n");
  EXPECT_NE(drive.ctl({"status"}).out.find("\"state\":\"refused\""), std::string::npos);
}

// An answer that cannot be read (a proxy's page, an empty body, JSON that is
// not the envelope) says nothing about the upload: it is tried again, as a
// lost connection is, and the bytes arrive; it is never taken as a refusal.
TEST(UploadFailures, AnAnswerThatCannotBeReadIsTriedAgain) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  struct Case {
    const char* file;
    const char* answer;
  };
  const Case cases[] = {
      {"html.txt", "<html><body>502 Bad Gateway</body></html>"},
      {"empty.txt", ""},
      {"other.txt", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(drive.control().setFault(devservice_control::Fault::answering("/api/desktop-drive/file", 200, c.answer)),
              200);
    ASSERT_EQ(run("printf 'contenido\\n' > " + shellQuoted(drive.path(kFolder + "/" + c.file))).status, 0);
    EXPECT_TRUE(drive.uploadsDone(std::chrono::seconds(10))) << c.file << "\n" << drive.ctl({"status"}).out;
    EXPECT_EQ(drive.serviceFile(kFolder + "/" + c.file), "contenido\n") << c.file;
  }
  EXPECT_EQ(drive.ctl({"status"}).out.find("\"state\":\"refused\""), std::string::npos) << drive.ctl({"status"}).out;
  EXPECT_EQ(drive.daemonLog().find("Not synchronized"), std::string::npos) << drive.daemonLog();
}

}  // namespace
}  // namespace daemon_test
