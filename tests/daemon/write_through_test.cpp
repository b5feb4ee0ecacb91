// Writing through fileproviderd's mount: each change a program makes reaches
// the service as one request of the right kind, and what the items'
// capabilities forbid is refused on the spot without any request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

const std::string kMine = "Kestro/Mis archivos";

struct Step {
  const char* what;
  std::string command;                      // run in the mount's "Mis archivos" folder
  const char* request;                      // the one write request it gives
  std::function<bool(MountFixture&)> done;  // the service's folder shows it
};

TEST(WriteThrough, EachChangeIsOneRequestOfItsKind) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/old.txt", "old\n");
  drive.startDaemon({"--write-back-delay", "50"});
  const std::string service = drive.serviceRoot() + "/" + kMine;
  auto exists = [&](const std::string& path) { return std::filesystem::exists(service + "/" + path); };
  const std::vector<Step> steps = {
      {"new file", "printf 'hola\\n' > nuevo.txt", "/file",
       [&](MountFixture& d) { return d.serviceFile(kMine + "/nuevo.txt") == "hola\n"; }},
      {"new folder", "mkdir carpeta", "/folder", [&](MountFixture&) { return exists("carpeta"); }},
      {"rename", "mv nuevo.txt otro.txt", "/move",
       [&](MountFixture&) { return exists("otro.txt") && !exists("nuevo.txt"); }},
      {"move to another folder", "mv otro.txt carpeta/otro.txt", "/move",
       [&](MountFixture&) { return exists("carpeta/otro.txt") && !exists("otro.txt"); }},
      {"append", "printf 'mas\\n' >> carpeta/otro.txt", "/file",
       [&](MountFixture& d) { return d.serviceFile(kMine + "/carpeta/otro.txt") == "hola\nmas\n"; }},
      {"truncate and rewrite", "printf 'nuevo\\n' > old.txt", "/file",
       [&](MountFixture& d) { return d.serviceFile(kMine + "/old.txt") == "nuevo\n"; }},
      {"delete a file", "rm carpeta/otro.txt", "/delete", [&](MountFixture&) { return !exists("carpeta/otro.txt"); }},
      {"delete a folder", "rmdir carpeta", "/delete", [&](MountFixture&) { return !exists("carpeta"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(drive.control().reset(), 200);
    ASSERT_EQ(run("cd " + shellQuoted(drive.path(kMine)) + " && " + step.command).status, 0);
    EXPECT_TRUE(eventually([&] { return step.done(drive); }, std::chrono::seconds(10))) << drive.daemonLog();
    EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
    EXPECT_EQ(drive.requestCount(std::string("/api/desktop-drive") + step.request), 1u);
    EXPECT_EQ(drive.writeRequestCount(), 1u);
  }
  // The user's view is the service's.
  EXPECT_EQ(run("cd " + shellQuoted(drive.path(kMine)) + " && ls -1").out, "old.txt\n");
  EXPECT_EQ(readFile(drive.path(kMine + "/old.txt")), "nuevo\n");
}

TEST(WriteThrough, StatShowsTheNewSizeBeforeTheUpload) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "60000"});
  const std::string file = drive.path(kMine + "/grande.bin");
  ASSERT_EQ(run("head -c 300000 /dev/zero > " + shellQuoted(file)).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_EQ(drive.pendingCount(), 1);
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + kMine + "/grande.bin"));
}

// A new file written by a write-only open goes around the kernel's page
// cache. Another open reading it meanwhile caches what it read, and still
// sees each write over it at once, before and after the writer closes.
TEST(WriteThrough, AReaderOfAFileBeingWrittenSeesEachWriteOverWhatItRead) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "60000"});
  const std::string file = drive.path(kMine + "/nueva.bin");
  const std::string before(16384, 'a');
  const std::string after(16384, 'b');
  const int writer = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  auto readAll = [&] {
    std::string got(before.size(), '\0');
    const ssize_t n = ::pread(reader, got.data(), got.size(), 0);
    got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return got;
  };
  EXPECT_EQ(readAll(), before);
  ASSERT_EQ(::pwrite(writer, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
  EXPECT_EQ(readAll(), after);
  ASSERT_EQ(::close(writer), 0);
  EXPECT_EQ(readAll(), after);
  ::close(reader);
  EXPECT_EQ(readFile(file), after);
}

TEST(WriteThrough, AFileDeletedWhileItsCreateIsOnItsWayIsDeletedOnTheServiceToo) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kMine)) + " >/dev/null").status, 0);
  devservice_control::Fault slow;
  slow.path = "/api/desktop-drive/file";
  slow.delayMs = 1500;
  slow.count = 1;
  ASSERT_EQ(drive.control().setFault(slow), 200);
  ASSERT_EQ(run("printf 'breve\\n' > " + shellQuoted(drive.path(kMine + "/breve.txt"))).status, 0);
  ASSERT_TRUE(eventually([&] { return drive.ctl({"status"}).out.find("\"upload\"") != std::string::npos; },
                         std::chrono::seconds(10)));
  ASSERT_EQ(run("rm " + shellQuoted(drive.path(kMine + "/breve.txt"))).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + kMine + "/breve.txt")) << drive.daemonLog();
}

// The delete goes out after the edit, from the version the edit made: not
// from the one before, which the service would take as changed by someone
// else and keep.
TEST(WriteThrough, AFileDeletedWhileItsEditIsOnItsWayIsDeletedOnTheServiceToo) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/nota.txt", "uno\n");
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(readFile(drive.path(kMine + "/nota.txt")), "uno\n");
  devservice_control::Fault slow;
  slow.path = "/api/desktop-drive/file";
  slow.delayMs = 1500;
  slow.count = 1;
  ASSERT_EQ(drive.control().setFault(slow), 200);
  ASSERT_EQ(run("printf 'dos\\n' > " + shellQuoted(drive.path(kMine + "/nota.txt"))).status, 0);
  ASSERT_TRUE(eventually([&] { return drive.ctl({"status"}).out.find("\"upload\"") != std::string::npos; },
                         std::chrono::seconds(10)));
  ASSERT_EQ(run("rm " + shellQuoted(drive.path(kMine + "/nota.txt"))).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + kMine + "/nota.txt")) << drive.daemonLog();
}

struct Refusal {
  const char* what;
  std::string command;  // run in the mount's root
};

TEST(WriteThrough, WhatCapabilitiesForbidIsRefusedWithoutARequest) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls -R " + shellQuoted(drive.path("Kestro")) + " > /dev/null").status, 0);
  const std::vector<Refusal> refusals = {
      {"a folder at the top", "mkdir Kestro/nueva"},
      {"a file at the top", "touch Kestro/nuevo.txt"},
      {"renaming a fixed folder", "mv 'Kestro/Mis archivos' Kestro/Otros"},
      {"deleting a fixed folder", "rmdir 'Kestro/Proyectos'"},
      {"moving a fixed folder", "mv Kestro/Biblioteca 'Kestro/Mis archivos/'"},
  };
  ASSERT_EQ(drive.control().reset(), 200);
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    EXPECT_NE(run("cd " + shellQuoted(drive.path()) + " && " + refusal.command + " 2>/dev/null").status, 0);
  }
  EXPECT_EQ(drive.pendingCount(), 0);
  EXPECT_EQ(drive.writeRequestCount(), 0u);
  EXPECT_EQ(run("ls -1 " + shellQuoted(drive.path("Kestro"))).out, "Biblioteca\nClientes\nMis archivos\nProyectos\n");
}

}  // namespace
}  // namespace daemon_test
