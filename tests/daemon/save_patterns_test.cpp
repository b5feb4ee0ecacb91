// Editors and programs saving a document through the mount: each way of
// saving ends as one modify of the original item on the service, with the
// new bytes and no temporary file left there.
#include "mount_fixture.h"

namespace daemon_test {
namespace {

const std::string kFolder = "Kestro/Mis archivos";

struct SavePattern {
  const char* what;
  std::string command;  // run in the mount's folder; saves doc.txt
  std::string expected;
};

TEST(SavePatterns, EachSaveIsOneModifyOfTheOriginal) {
  const std::vector<SavePattern> patterns = {
      {"truncate and rewrite", "printf 'nuevo\\n' > doc.txt", "nuevo\n"},
      {"append", "printf 'mas\\n' >> doc.txt", "original\nmas\n"},
      {"sed -i (temporary, then rename over)", "sed -i s/original/cambiado/ doc.txt", "cambiado\n"},
      {"temporary beside it, then rename over", "printf 'gedit\\n' > .doc.txt.tmp && mv .doc.txt.tmp doc.txt",
       "gedit\n"},
      {"rename the original away, write anew, delete the original",
       "mv doc.txt doc.txt~ && printf 'vim\\n' > doc.txt && rm doc.txt~", "vim\n"},
      {"vim with backupcopy=no",
       "vim -u NONE -i NONE -n -es -c 'set backupcopy=no' -c '%s/original/vim/' -c wq doc.txt", "vim\n"},
      {"vim with its swap file", "vim -u NONE -i NONE -es -c 'set backupcopy=no' -c '%s/original/vim/' -c wq doc.txt",
       "vim\n"},
      {"an editor's lock and swap files beside it",
       "printf l > '.~lock.doc.txt#' && printf s > .doc.txt.swp && printf 'con bloqueo\\n' > doc.txt && "
       "rm '.~lock.doc.txt#'",
       "con bloqueo\n"},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.what);
    MountFixture drive;
    drive.writeServiceFile(kFolder + "/doc.txt", "original\n");
    drive.startDaemon({"--write-back-delay", "300"});
    ASSERT_EQ(readFile(drive.path(kFolder + "/doc.txt")), "original\n");
    ASSERT_EQ(drive.control().reset(), 200);
    ASSERT_EQ(run("cd " + shellQuoted(drive.path(kFolder)) + " && " + pattern.command).status, 0);
    EXPECT_EQ(readFile(drive.path(kFolder + "/doc.txt")), pattern.expected);
    EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
    EXPECT_EQ(drive.serviceFile(kFolder + "/doc.txt"), pattern.expected);
    EXPECT_EQ(drive.requestCount("/api/desktop-drive/file"), 1u);
    EXPECT_EQ(drive.writeRequestCount(), 1u) << drive.daemonLog();
    EXPECT_EQ(run("ls -A " + shellQuoted(drive.serviceRoot() + "/" + kFolder)).out, "doc.txt\n");
    // Names that stay local are still there for the programs that made them.
    if (std::string(pattern.what).find("lock") != std::string::npos) {
      EXPECT_EQ(readFile(drive.path(kFolder + "/.doc.txt.swp")), "s");
    }
  }
}

}  // namespace
}  // namespace daemon_test
