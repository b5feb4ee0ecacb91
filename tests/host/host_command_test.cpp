/*
 * Runs the host command line tool as a user would and checks its exit status, its two output
 * streams and what it leaves on disk. A test passes arguments, and where needed input, environment
 * or another executable, to host(), then reads the registry back through domains() or compares its
 * bytes. Runs within a test share the home folder and registry, so their order matters: a domain
 * is usually registered first and the later runs act on it. Success is silent or prints one folder
 * path, while failure gives status 1, empty standard output and an error on standard error.
 */
#include <unistd.h>

#include <filesystem>

#include "drive_core/domain_identifiers.h"
#include "drive_core/drive_paths.h"
#include "host_fixture.h"

namespace {

using platform::cocoa_error::kFeatureUnsupported;
using platform::cocoa_error::kValidationMissingMandatoryProperty;

// The container expected from "signal" when the path argument is absent or empty.
constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";
// The reason recorded on a registration that was replaced, both after a new display name and after
// a change of provider name. The accented letters are spelled as their UTF-8 bytes.
const std::string kRenamed = "El nombre de la ubicaci\xC3\xB3n de Kestro cambi\xC3\xB3.";

class HostCommandTest : public HostFixture {};

TEST_F(HostCommandTest, MalformedCommandLinesFailWithOneErrorLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::int64_t code;
  };
  // Fewer than three arguments give the missing-property error. With enough of them, the command
  // name decides: it is case sensitive, so "Status" is as unsupported as "remove".
  const std::vector<Case> cases = {
      {{}, kValidationMissingMandatoryProperty},
      {{"status"}, kValidationMissingMandatoryProperty},
      {{"status", "drive-1"}, kValidationMissingMandatoryProperty},
      {{"Status", "drive-1", "Kestro"}, kFeatureUnsupported},
      {{"remove", "drive-1", "Kestro", "x", "y"}, kFeatureUnsupported},
      // The session commands are tried before the argument count is checked.
      {{"session-read"}, kValidationMissingMandatoryProperty},
      {{"session-delete", ""}, kValidationMissingMandatoryProperty},
  };
  for (const auto& c : cases) {
    const auto run = host(c.arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // Compares the whole of standard error, so an extra warning or a second line would fail as
    // well.
    EXPECT_EQ(run.err, errorLine(platform::kCocoaErrorDomain, c.code));
  }
  // The platform's wording, in full, for one of them.
  EXPECT_EQ(host({}).err,
            "Error Domain=NSCocoaErrorDomain Code=1570 \"The operation couldn\xE2\x80\x99t be completed. "
            "(NSCocoaErrorDomain error 1570.)\"\n");
  // None of the refused runs may have created the registry, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(registryPath()));
}

// Identifiers that cannot name the domain's files: every command refuses them,
// saying which and why, before anything is registered or created.
TEST_F(HostCommandTest, UnusableDomainIdentifiersAreRefusedBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::string identifier;
    std::string reason;  // a piece of the error's wording
  };
  // One byte past the limit, to show exactly where refusal starts. The parentheses matter: braces
  // would be read as a list of characters.
  const std::string tooLong(drive_core::DomainIdentifiers::kMaxBytes + 1, 'd');
  const std::vector<Case> cases = {
      {"the root folder", "/", "contains"},
      {"this folder", ".", "name folders"},
      {"the folder above", "..", "name folders"},
      {"a path out", "a/../../x", "contains"},
      {"empty", "", "is empty"},
      {"one byte too long", tooLong, std::to_string(tooLong.size()) + " bytes long"},
      {"far too long", std::string(241, 'd'), "241 bytes long"},
  };
  // Given to every command, so that a refusal can't be put down to missing input.
  const std::string input = R"({"baseUrl":"http://127.0.0.1:9/","authHeaders":{}})";
  for (const auto& c : cases) {
    // Seven identifiers with six commands make 42 runs. They share one home, which is why the
    // checks that nothing was created can wait until after the loops.
    for (const std::string command : {"ensure", "configure", "clear", "open", "status", "signal"}) {
      SCOPED_TRACE(c.name + ", " + command);
      const auto run = host({command, c.identifier, "Kestro"}, input);
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with("Error Domain=NSCocoaErrorDomain Code=514 ")) << run.err;
      // The identifier must appear between curly quotes, written here as UTF-8 bytes. For the
      // empty identifier this looks for the two quotes side by side.
      EXPECT_NE(run.err.find("\xE2\x80\x9C" + c.identifier + "\xE2\x80\x9D"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(stateHome())) << "no registration, no lock";
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/CloudStorage")) << "no drive folder";
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/Library")) << "no support folder";

  // The longest identifier accepted works through configure and clear.
  const std::string longest(drive_core::DomainIdentifiers::kMaxBytes, 'd');
  // The limit itself is allowed. These runs succeed and may create files, so they have to stay
  // after the checks that nothing exists.
  for (const std::string command : {"configure", "clear"}) {
    const auto run = host({command, longest, "Kestro"}, input);
    EXPECT_EQ(run.exitStatus, 0) << command << ": " << run.err;
  }
}

// Every folder of the system's state is derived from HOME: a relative or
// empty one is refused instead of filling the folder the tool runs in.
TEST_F(HostCommandTest, ARelativeOrEmptyHomeIsRefusedAndNothingLandsInTheCurrentFolder) {
  const std::string runFolder = home_.path() + "/cwd";
  std::filesystem::create_directories(runFolder);
  const auto previous = std::filesystem::current_path();
  // The current folder belongs to the whole test process, not to this test, so it has to be put
  // back below.
  std::filesystem::current_path(runFolder);  // the children start here
  const std::string input = R"({"baseUrl":"http://127.0.0.1:9/","authHeaders":{}})";
  // An empty HOME is refused like a relative one; it doesn't fall back to some other folder.
  for (const std::string home : {"relative-home", ".", ""}) {
    for (const std::string command : {"status", "configure", "clear"}) {
      SCOPED_TRACE("HOME=\"" + home + "\", " + command);
      // With XDG_STATE_HOME given no value, the fixture's own state folder can't hide a bad HOME.
      const auto run = host({command, "drive-1", "Kestro"}, input, {{"HOME", home}, {"XDG_STATE_HOME", std::nullopt}});
      // The checks in this loop are EXPECT, not ASSERT, because an early return would skip
      // restoring the current folder and affect the tests that follow.
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_TRUE(run.err.starts_with("Error Domain=NSCocoaErrorDomain Code=258 ")) << run.err;
      EXPECT_NE(run.err.find("HOME is"), std::string::npos) << run.err;
    }
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_empty(runFolder)) << "nothing created under the current folder";
}

TEST_F(HostCommandTest, EnsureRegistersOnceAndThenLeavesTheDomainAlone) {
  // Put in place before the first registration, to tell it apart from a replacement, which does
  // delete the snapshot.
  leaveSnapshot("drive-1");
  auto run = host({"ensure", "drive-1", "Kestro"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  auto listing = domains();
  // Stops here if the count is wrong, since the next line takes a reference to the first element.
  ASSERT_EQ(listing.domains.size(), 1u);
  const auto& d = listing.domains[0];
  EXPECT_EQ(d.identifier, "drive-1");
  EXPECT_EQ(d.displayName, "Kestro");
  EXPECT_TRUE(d.connected);
  EXPECT_FALSE(d.disconnectReason);
  EXPECT_TRUE(d.signals.empty());
  // The folder name is the provider name, a hyphen and the display name.
  EXPECT_EQ(d.userVisibleRoot, cloudStorage("KestroDesktop-Kestro"));
  EXPECT_TRUE(std::filesystem::is_directory(d.userVisibleRoot));
  // A first registration deletes no snapshots.
  EXPECT_TRUE(std::filesystem::exists(snapshotPath("drive-1")));

  // Comparing bytes catches any change to the registry, including fields that the listing doesn't
  // expose.
  const std::string before = readFileBytes(registryPath());
  run = host({"ensure", "drive-1", "Kestro"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readFileBytes(registryPath()), before);
}

TEST_F(HostCommandTest, EnsureWithANewDisplayNameReplacesTheDomain) {
  ASSERT_EQ(host({"ensure", "drive-1", "Kestro"}).exitStatus, 0);
  // Written after the first registration, so its disappearance can only come from the run that
  // renames the domain.
  leaveSnapshot("drive-1");
  const auto run = host({"ensure", "drive-1", "Kestro Equipo"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;

  const auto listing = domains();
  // Still one domain: the identifier stays and its registration is replaced. The old one moves to
  // the removed list, together with the reason shown to the user.
  ASSERT_EQ(listing.domains.size(), 1u);
  EXPECT_EQ(listing.domains[0].displayName, "Kestro Equipo");
  EXPECT_EQ(listing.domains[0].userVisibleRoot, cloudStorage("KestroDesktop-Kestro Equipo"));
  EXPECT_TRUE(listing.domains[0].connected);
  ASSERT_EQ(listing.removedDomains.size(), 1u);
  EXPECT_EQ(listing.removedDomains[0].displayName, "Kestro");
  EXPECT_EQ(listing.removedDomains[0].disconnectReason, kRenamed);
  EXPECT_FALSE(std::filesystem::exists(snapshotPath("drive-1")));
  // The old, empty folder went with the old registration.
  EXPECT_FALSE(std::filesystem::exists(cloudStorage("KestroDesktop-Kestro")));
}

TEST_F(HostCommandTest, AStaleStorageNameIsReplacedWithTheCurrentProviderName) {
  // Another build of the application, in a bundle whose name has spaces.
  const std::string betaHost = layOutBundle("Kestro Desktop Beta.app");

  ASSERT_EQ(host({"ensure", "drive-1", "Kestro"}).exitStatus, 0);
  EXPECT_EQ(domains().domains.at(0).userVisibleRoot, cloudStorage("KestroDesktop-Kestro"));

  // The folder no longer starts with "KestroDesktopBeta-": the domain is replaced.
  auto run = host({"status", "drive-1", "Kestro"}, {}, {}, betaHost);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // "status" brings the registration up to date before printing, so the path is already the new
  // one.
  EXPECT_EQ(run.out, cloudStorage("KestroDesktopBeta-Kestro") + "\n");
  auto listing = domains();
  ASSERT_EQ(listing.domains.size(), 1u);
  EXPECT_EQ(listing.domains[0].userVisibleRoot, cloudStorage("KestroDesktopBeta-Kestro"));
  ASSERT_EQ(listing.removedDomains.size(), 1u);
  EXPECT_EQ(listing.removedDomains[0].disconnectReason, kRenamed);

  // Now current: another run changes nothing.
  const std::string before = readFileBytes(registryPath());
  ASSERT_EQ(host({"ensure", "drive-1", "Kestro"}, {}, {}, betaHost).exitStatus, 0);
  EXPECT_EQ(readFileBytes(registryPath()), before);
}

// A folder that can't be looked up tells nothing about its name. If that counted as stale,
// "ensure" would replace a domain merely because its folder was unavailable for a moment.
TEST_F(HostCommandTest, ARootThatCannotBeResolvedIsNotTakenForAStaleName) {
  ASSERT_EQ(host({"ensure", "drive-1", "Kestro"}).exitStatus, 0);
  // A file stands where the domain's folder was: the folder cannot be given.
  const std::string root = cloudStorage("KestroDesktop-Kestro");
  // Works only while the folder is empty, as remove() doesn't delete a folder with contents.
  std::filesystem::remove(root);
  writeFileBytes(root, "not a folder");
  const std::string before = readFileBytes(registryPath());

  const std::string betaHost = layOutBundle("Kestro Desktop Beta.app");
  // The other build's provider name doesn't match the registration, so a replacement would happen
  // here if the folder could be resolved. Instead the run succeeds and the registry keeps its
  // bytes.
  auto run = host({"ensure", "drive-1", "Kestro"}, {}, {}, betaHost);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readFileBytes(registryPath()), before);

  // Asking for the folder itself reports the failure.
  run = host({"status", "drive-1", "Kestro"}, {}, {}, betaHost);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  // Only the domain of the error is checked; its code is left open.
  EXPECT_TRUE(run.err.starts_with("Error Domain=NSCocoaErrorDomain ")) << run.err;
}

// "status" creates a missing registration, unlike "signal", and ignores arguments after the
// display name.
TEST_F(HostCommandTest, StatusRegistersAMissingDomainAndPrintsItsFolder) {
  const auto run = host({"status", "drive-1", "Kestro", "ignored", "also ignored"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, cloudStorage("KestroDesktop-Kestro") + "\n");
  EXPECT_EQ(run.err, "");
  ASSERT_NE(domains().find("drive-1"), nullptr);
}

// A display name with line breaks or other control characters names a folder
// that holds them; "status" still prints one line, with those characters
// written as C escapes.
TEST_F(HostCommandTest, StatusPrintsOneLineWhateverTheDisplayNameHolds) {
  struct Case {
    std::string displayName;
    std::string printed;
  };
  // The third case holds a terminal colour sequence, the fourth the Unicode line breaks beyond
  // ASCII. The last shows what stays as it is: accented letters and a backslash already in the
  // name. A printed "\n" may therefore stand for either a line break or those two characters, so
  // the output can't be turned back into the folder's name with certainty.
  const std::vector<Case> cases{
      {"Mi\nDrive", "Mi\\nDrive"},
      {"Dos\r\nLineas", "Dos\\r\\nLineas"},
      {"Tab\tY\x1b[31mRojo\x7f", "Tab\\tY\\x1b[31mRojo\\x7f"},
      {"Siguiente\u0085Linea\u2028Fin\u2029", "Siguiente\\u0085Linea\\u2028Fin\\u2029"},
      {"Sin cambios: a\\n \u00e9", "Sin cambios: a\\n \u00e9"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    // A new identifier for each case, drive-1 to drive-5, makes each one a first registration and
    // not a rename of the one before.
    const auto run = host({"status", "drive-" + std::to_string(++n), c.displayName});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, cloudStorage("KestroDesktop-" + c.printed) + "\n");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(HostCommandTest, SignalChoosesOneContainerPerRun) {
  ASSERT_EQ(host({"ensure", "drive-1", "Kestro"}).exitStatus, 0);
  // The fourth argument is the path to signal. Missing or empty, it selects the working set;
  // anything after it is ignored, so the last run signals "Biblioteca" alone.
  const std::vector<std::vector<std::string>> runs = {
      {"signal", "drive-1", "Kestro"},
      {"signal", "drive-1", "Kestro", "Mis archivos/Informes"},
      {"signal", "drive-1", "Kestro", ""},
      {"signal", "drive-1", "Kestro", "Biblioteca", "extra"},
  };
  for (const auto& arguments : runs) {
    const auto run = host(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const std::vector<std::string> expected = {kWorkingSet,
                                             drive_core::DrivePaths::identifier("Mis archivos/Informes").rawValue,
                                             kWorkingSet, drive_core::DrivePaths::identifier("Biblioteca").rawValue};
  // Each run is a process of its own, so the signals must be stored between runs. They are kept in
  // order and repeats are not merged: the working set appears twice.
  EXPECT_EQ(domains().domains.at(0).signals, expected);
  // Pins the identifier's text, which the comparison above can't do because both sides depend on
  // the same path encoding. It is "path:" and the Base64 of the path's UTF-8 bytes: 21 bytes
  // become 28 characters, with no padding.
  EXPECT_EQ(expected[1], "path:TWlzIGFyY2hpdm9zL0luZm9ybWVz");
}

TEST_F(HostCommandTest, SignallingAnUnregisteredDomainFailsAndRegistersNothing) {
  const auto run = host({"signal", "drive-1", "Kestro"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error Domain=NSFileProviderErrorDomain Code=" +
                                  std::to_string(platform::fileprovider_error::kProviderDomainNotFound) + " "))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  // The failed signal must not register the domain on the way, as "status" would.
  EXPECT_TRUE(domains().domains.empty());
}

TEST_F(HostCommandTest, OpenShowsTheFolderThroughTheDesktop) {
  // The desktop's opener: records what it was asked to open, then answers as told.
  const std::string bin = home_.path() + "/bin";
  const std::string asked = home_.path() + "/asked";
  std::filesystem::create_directories(bin);
  // The script stores its first argument without a newline, so the file can be compared exactly.
  // It also writes to both output streams, to show that an opener's chatter doesn't reach the
  // tool's own output, and takes its exit status from OPENER_STATUS, or 0 when that is unset.
  writeFileBytes(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + asked +
                                        "'\necho chatter\necho noise >&2\nexit \"${OPENER_STATUS:-0}\"\n");
  // Without the execute permission, the script could not be run as a command.
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  // The folder with the script comes first, so it is found before any real xdg-open on the
  // machine.
  const std::string path = bin + ":" + std::getenv("PATH");

  auto run = host({"open", "drive-1", "Kestro"}, {}, {{"PATH", path}});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, cloudStorage("KestroDesktop-Kestro") + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFileBytes(asked), cloudStorage("KestroDesktop-Kestro"));

  // The desktop refuses: nothing printed, the read-permission error.
  run = host({"open", "drive-1", "Kestro"}, {}, {{"PATH", path}, {"OPENER_STATUS", "4"}});
  EXPECT_EQ(run.exitStatus, 1);
  // The path is printed only once the opener has succeeded, so a caller never gets a path together
  // with a failure.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, errorLine(platform::kCocoaErrorDomain, platform::cocoa_error::kFileReadNoPermission));

  // No opener at all counts as a refusal too.
  run = host({"open", "drive-1", "Kestro"}, {}, {{"PATH", home_.path() + "/empty"}});
  EXPECT_EQ(run.exitStatus, 1);
  // The PATH of this run names a folder the test never creates, so no xdg-open can be found. The
  // error is the same as for an opener that refuses.
  EXPECT_EQ(run.err, errorLine(platform::kCocoaErrorDomain, platform::cocoa_error::kFileReadNoPermission));
}

// A registry that can't be read must not pass for an empty one. "ensure" and "status" would
// otherwise register the domain afresh and overwrite whatever could still be recovered.
TEST_F(HostCommandTest, ADamagedRegistryIsReportedAndLeftAsItWas) {
  writeFileBytes(registryPath(), "{damaged");
  for (const auto& command : {"ensure", "status", "clear", "signal"}) {
    const auto run = host({command, "drive-1", "Kestro"});
    EXPECT_EQ(run.exitStatus, 1) << command;
    EXPECT_TRUE(run.err.starts_with("Error Domain=NSCocoaErrorDomain Code=259 ")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Checked after all four commands, so none of them may have rewritten, emptied or removed the
  // damaged registry.
  EXPECT_EQ(readFileBytes(registryPath()), "{damaged");
}

}  // namespace
