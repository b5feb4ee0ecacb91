/*
 * Runs configure, clear and ensure as child processes and compares what they leave in the
 * temporary home: the session file, the snapshot file and the registry. Most tests first configure
 * a domain to get a known state, then plant, damage or loosen something by hand, and run the tool
 * again. session() builds the JSON given on standard input, and stored() passes the same JSON
 * through the decoder and encoder to get the expected file content. Tokens contain recognisable
 * words so that a leak into the error output can be found by a plain search.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "drive_core/drive_config_store.h"
#include "drive_core/drive_session_config.h"
#include "host_fixture.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "unreadable_files.h"

namespace {

constexpr const char* kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";
// The accented letter is written as its two UTF-8 bytes. A hex escape swallows every hex digit
// after it, so it has to be followed by a character that is not one, as the full stop is here.
const std::string kAccountChanged = "La cuenta de Kestro cambi\xC3\xB3.";
const std::string kStructureChanged = "La estructura de archivos de Kestro cambi\xC3\xB3.";
const std::string kSessionClosed = "La sesi\xC3\xB3n de Kestro se cerr\xC3\xB3.";

// A session whose secret is easy to look for in every output.
std::string session(std::optional<std::string> userId, std::optional<int> structureVersion,
                    const std::string& token = "SECRET-TOKEN-1") {
  // The raw string leaves the header value open; the text after the token closes the value and
  // then the "authHeaders" object. Nothing is escaped, so a token with a quote would break the
  // JSON, and one with stray bytes makes the input invalid UTF-8, which a test below uses.
  std::string json = R"({"baseUrl":"http://127.0.0.1:9/","authHeaders":{"authorization":"Bearer )" + token + "\"}";
  // An absent optional leaves its key out instead of writing null. session("u1", 1) ends in
  // ,"userId":"u1","structureVersion":1} while two nullopts end right after the headers.
  if (userId) json += R"(,"userId":")" + *userId + "\"";
  if (structureVersion) json += R"(,"structureVersion":)" + std::to_string(*structureVersion);
  return json + "}";
}

// The session file holds what the encoder makes of the input.
std::string stored(const std::string& input) { return drive_core::DriveSessionConfig::decode(input)->encode(); }

class HostSessionTest : public HostFixture {
 protected:
  // Success has to be silent on both streams. The ASSERT leaves only this helper, so after a
  // failed run the calling test goes on with its remaining checks.
  void configure(const std::string& input, const std::string& domain = "drive-1") {
    const auto run = host({"configure", domain, "Kestro"}, input);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
};

TEST_F(HostSessionTest, AFirstConfigureInstallsTheSessionAndSignalsTheWorkingSet) {
  // Planted before any session exists, to show that a first configure does not count as a
  // replacement and leaves snapshots alone.
  leaveSnapshot("drive-1");
  configure(session("u1", 1));

  EXPECT_EQ(readFileBytes(sessionPath("drive-1")), stored(session("u1", 1)));
  EXPECT_EQ(permissions(sessionPath("drive-1")), 0600u);
  const auto listing = domains();
  ASSERT_EQ(listing.domains.size(), 1u);
  EXPECT_TRUE(listing.domains[0].connected);
  // The whole list is compared, so a second signal or a different container would fail.
  EXPECT_EQ(listing.domains[0].signals, std::vector<std::string>{kWorkingSet});
  EXPECT_TRUE(listing.removedDomains.empty());
  // No replacement, so the extension's snapshots stay.
  EXPECT_TRUE(std::filesystem::exists(snapshotPath("drive-1")));
}

// Each case configures twice and looks at what the second run did to the registration. Only a
// changed account or structure version replaces the domain; new headers alone update the session
// in place.
TEST_F(HostSessionTest, AccountAndStructureChangesReplaceTheDomainWithTheirReason) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::optional<std::string> reason;  // absent: no replacement
  };
  // A value that appears or goes counts as a change, and two absent values count as equal. When
  // account and structure change together, as from ("u1", 1) to ("u2", 2), the account's reason is
  // the one recorded.
  const std::vector<Case> cases = {
      {"new headers only", session("u1", 1), session("u1", 1, "SECRET-TOKEN-2"), std::nullopt},
      {"both absent, new headers", session(std::nullopt, std::nullopt), session(std::nullopt, std::nullopt, "T2"),
       std::nullopt},
      {"account appears", session(std::nullopt, 1), session("u1", 1), kAccountChanged},
      {"account changes", session("u1", 1), session("u2", 1), kAccountChanged},
      {"account and structure change", session("u1", 1), session("u2", 2), kAccountChanged},
      {"structure appears", session("u1", std::nullopt), session("u1", 2), kStructureChanged},
      {"structure goes", session("u1", 2), session("u1", std::nullopt), kStructureChanged},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a domain of its own.
    const std::string domain = "drive-" + std::to_string(++index);
    configure(c.before, domain);
    // Placed between the two runs, so whether it survives depends on the second configure alone.
    leaveSnapshot(domain);
    configure(c.after, domain);

    EXPECT_EQ(readFileBytes(sessionPath(domain)), stored(c.after));
    EXPECT_EQ(permissions(sessionPath(domain)), 0600u);
    const auto listing = domains();
    const ListedDomain* current = listing.find(domain);
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->connected);
    // The home is shared by all the cases, so removed entries of earlier ones are still listed and
    // must be filtered out by identifier.
    std::vector<ListedDomain> removed;
    for (const auto& r : listing.removedDomains) {
      if (r.identifier == domain) removed.push_back(r);
    }
    if (c.reason) {
      // One replacement: the old registration removed with the reason, a
      // fresh one signalled once, and no snapshot left for it.
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0].disconnectReason, *c.reason);
      EXPECT_EQ(current->signals, std::vector<std::string>{kWorkingSet});
      EXPECT_FALSE(std::filesystem::exists(snapshotPath(domain)));
    } else {
      EXPECT_TRUE(removed.empty());
      // Both configures signalled the same registration, hence two entries. After a replacement
      // there is one, because the fresh registration has seen only the second run.
      EXPECT_EQ(current->signals, (std::vector<std::string>{kWorkingSet, kWorkingSet}));
      EXPECT_TRUE(std::filesystem::exists(snapshotPath(domain)));
    }
  }
}

TEST_F(HostSessionTest, ConfigureReconnectsADisconnectedDomain) {
  configure(session("u1", 1));
  // Someone else disconnected the domain, as a platform would on its own.
  const std::string registry = readFileBytes(registryPath());
  std::string disconnected = registry;
  // The lengths are those of the searched texts: "connected":true has 16 characters with its
  // quotes, and "disconnectReason":null has 23. This relies on a registry written without spaces
  // and holding a single domain. If a text is not found, replace() throws and the test ends there.
  disconnected.replace(disconnected.find("\"connected\":true"), 16, "\"connected\":false");
  disconnected.replace(disconnected.find("\"disconnectReason\":null"), 23, "\"disconnectReason\":\"Pausa.\"");
  writeFileBytes(registryPath(), disconnected);
  // Proves that the edit took effect; without it the checks after the next configure could pass on
  // a domain that was connected all along.
  ASSERT_FALSE(domains().domains.at(0).connected);

  // The same session again, so there is no account or structure change: reconnecting must happen
  // on its own account and must also clear the reason.
  configure(session("u1", 1));
  EXPECT_TRUE(domains().domains.at(0).connected);
  EXPECT_FALSE(domains().domains.at(0).disconnectReason);
}

// Each bad input goes to a domain that already has a session, a registration and a snapshot, so a
// partial change to any of the three would show.
TEST_F(HostSessionTest, UnacceptableInputIsRefusedAndChangesNothing) {
  configure(session("u1", 1));
  leaveSnapshot("drive-1");
  const std::string sessionBefore = readFileBytes(sessionPath("drive-1"));
  const std::string registryBefore = readFileBytes(registryPath());

  struct Case {
    std::string name;
    std::string input;
    std::string errorStart;
  };
  const std::string secret = "SECRET-TOKEN-9";
  // Several inputs name the account "u2": had one been accepted, it would have replaced the domain
  // and deleted the snapshot. A missing "authHeaders" gives 4865, while broken JSON or a value of
  // the wrong type gives 4864. The first case compares a whole line, the others only its
  // beginning.
  const std::vector<Case> cases = {
      {"empty", "", errorLine(platform::kFileProviderErrorDomain, -1000)},
      {"over 1 MiB", session("u2", 1, secret + std::string(1024 * 1024, 'x')),
       "Error Domain=NSCocoaErrorDomain Code=263 "},
      {"not UTF-8", session("u2", 1, secret + "\xFF\xFE"), "Error Domain=NSCocoaErrorDomain Code=261 "},
      {"not JSON", "{\"baseUrl\": \"" + secret, "Error Domain=NSCocoaErrorDomain Code=4864 "},
      {"no headers", R"({"baseUrl":")" + secret + R"(","userId":"u2"})", "Error Domain=NSCocoaErrorDomain Code=4865 "},
      {"header not text", R"({"baseUrl":"x","authHeaders":{"authorization":["SECRET-TOKEN-9"]}})",
       "Error Domain=NSCocoaErrorDomain Code=4864 "},
      {"user not text", R"({"baseUrl":"x","authHeaders":{},"userId":{"SECRET-TOKEN-9":1}})",
       "Error Domain=NSCocoaErrorDomain Code=4864 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = host({"configure", "drive-1", "Kestro"}, c.input);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.errorStart)) << run.err;
    // The error is exactly one line, whatever the input contained.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    // Searching for the common beginning also catches a token that was quoted only in part, and
    // the token of the stored session.
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << run.err;
    EXPECT_EQ(readFileBytes(sessionPath("drive-1")), sessionBefore);
    EXPECT_EQ(readFileBytes(registryPath()), registryBefore);
    EXPECT_TRUE(std::filesystem::exists(snapshotPath("drive-1")));
  }
}

TEST_F(HostSessionTest, ClearDeletesTheSessionTheSnapshotsAndTheRegistration) {
  configure(session("u1", 1));
  leaveSnapshot("drive-1");
  // The same variable takes the results of the later runs, which repeat the command on a domain
  // already cleared and on one that was not configured.
  auto run = host({"clear", "drive-1", "Kestro"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  EXPECT_FALSE(std::filesystem::exists(sessionPath("drive-1")));
  EXPECT_FALSE(std::filesystem::exists(snapshotPath("drive-1")));
  const auto listing = domains();
  EXPECT_TRUE(listing.domains.empty());
  ASSERT_EQ(listing.removedDomains.size(), 1u);
  // Signing out records a reason of its own, distinct from the two used for replacements.
  EXPECT_EQ(listing.removedDomains[0].disconnectReason, kSessionClosed);

  // Clearing again, or a domain never configured, is no error and removes nothing more.
  for (const auto& domain : {"drive-1", "drive-2"}) {
    run = host({"clear", domain, "Kestro"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }
  EXPECT_EQ(domains().removedDomains.size(), 1u);
}

// A stored session the store cannot read would fail every configure until a
// clear: configure replaces it, as a first configure would (no domain
// replacement, the snapshots stay), and never shows what it held.
TEST_F(HostSessionTest, AStoredSessionThatCannotBeReadIsReplacedByConfigure) {
  std::vector<UnreadableFile> cases = unreadableFiles();
  // This case is well-formed JSON whose "authHeaders" is text instead of an object, so it fails in
  // decoding, not in parsing. Its content holds the word searched for below.
  cases.push_back({"damaged", platform::cocoa_error::kCoderReadCorrupt, [](const std::string& path, std::size_t) {
                     writeFileBytes(path, R"({"baseUrl":"SECRET-STORED","authHeaders":"SECRET-STORED"})");
                   }});
  // Needed once only: each round's own configure leaves a good session for the next case to spoil.
  configure(session("u1", 1));
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    leaveSnapshot("drive-1");
    // The store's size limit is handed over with the path, for cases whose content depends on it.
    placeUnreadable(bad, sessionPath("drive-1"), drive_core::DriveConfigStore::kMaxFileBytes);
    const auto run = host({"configure", "drive-1", "Kestro"}, session("u1", 1, "NEW-TOKEN"));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << run.err;
    // Reading what is there is only safe once it is a regular file again.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(sessionPath("drive-1"))));
    EXPECT_EQ(readFileBytes(sessionPath("drive-1")), stored(session("u1", 1, "NEW-TOKEN")));
    EXPECT_EQ(permissions(sessionPath("drive-1")), 0600u);
    const auto listing = domains();
    ASSERT_NE(listing.find("drive-1"), nullptr);
    EXPECT_TRUE(listing.find("drive-1")->connected);
    EXPECT_TRUE(listing.removedDomains.empty());
    EXPECT_TRUE(std::filesystem::exists(snapshotPath("drive-1")));
  }
}

TEST_F(HostSessionTest, DomainIdentifiersThatNameNoFileAreRefused) {
  // Identifiers become part of file names, so a separator or a dot name could lead out of the
  // support folder.
  for (const auto& identifier : {"../escape", "a/b", "..", "."}) {
    const auto run = host({"configure", identifier, "Kestro"}, session("u1", 1));
    EXPECT_EQ(run.exitStatus, 1) << identifier;
    EXPECT_TRUE(run.err.starts_with("Error Domain=NSCocoaErrorDomain Code=")) << run.err;
  }
  // This is where "../escape" would lead from the support folder: one level up, beside
  // KestroDesktopDrive.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/Library/Containers/" +
                                       std::string(drive_core::hostBundleIdentifier) +
                                       ".file-provider/Data/Library/Application Support/escape"));
}

// Runs killed between writing and renaming leave temporary files holding the
// token; fetches killed or never collected leave downloads in the domain's
// temporary folder. The next configure takes the session's leftovers, and
// clear (the sign-out) takes every one of them.
TEST_F(HostSessionTest, KilledWritesAndDownloadsLeaveNothingBehindAfterConfigureOrClear) {
  configure(session("u1", 1));
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // A temporary file is named after its target: a dot, the target's file name, a dot, a UUID and
  // ".tmp". The snapshot's leftover below has the same shape in its own folder.
  const std::string sessionLeftover = supportDirectory() + "/.session-drive-1.json." + uuid + ".tmp";
  const std::string snapshotLeftover = std::filesystem::path(snapshotPath("drive-1")).parent_path().string() + "/." +
                                       std::filesystem::path(snapshotPath("drive-1")).filename().string() + "." + uuid +
                                       ".tmp";
  // Both folder names are unpadded base64url, the application's identifier first and then the
  // domain's, so this folder belongs to a single domain.
  const std::string downloads = stateHome() + "/kestro-fileprovider/Temporary/" +
                                platform::base64UrlEncodeUnpadded(drive_core::hostBundleIdentifier) + "/" +
                                platform::base64UrlEncodeUnpadded("drive-1");
  const std::string otherSession = supportDirectory() + "/.session-drive-2.json." + uuid + ".tmp";

  writeFileBytes(sessionLeftover, session("u1", 1, "LEFT-BEHIND"));
  writeFileBytes(otherSession, session("u1", 1, "OTHER-DOMAIN"));
  configure(session("u1", 1));
  EXPECT_FALSE(std::filesystem::exists(sessionLeftover));
  EXPECT_TRUE(std::filesystem::exists(otherSession)) << "another domain's run may still be writing";

  // Written again because the configure above has just removed it; clear must be able to do so by
  // itself.
  writeFileBytes(sessionLeftover, session("u1", 1, "LEFT-BEHIND"));
  // Cut off in the middle, as an interrupted write would leave it.
  writeFileBytes(snapshotLeftover, R"({"paths":{)");
  writeFileBytes(downloads + "/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "downloaded bytes");
  const auto run = host({"clear", "drive-1", "Kestro"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // For downloads the folder itself must be gone, not just the file inside it.
  for (const auto& path : {sessionLeftover, snapshotLeftover, downloads})
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(otherSession));
}

// The support folder holds the session: owner-only, and tightened when an
// earlier version left it open.
TEST_F(HostSessionTest, TheSupportFolderIsOwnerOnly) {
  configure(session("u1", 1));
  EXPECT_EQ(permissions(supportDirectory()), 0700u);
  // Loosened by hand, so the second configure has to correct a folder that already exists and not
  // merely create it well.
  std::filesystem::permissions(supportDirectory(), std::filesystem::perms(0755));
  configure(session("u1", 1));
  EXPECT_EQ(permissions(supportDirectory()), 0700u);
}

// A run that cannot get the domain's lock, or the registry's, gives up after
// its time limit with an error naming the lock file, instead of hanging.
TEST_F(HostSessionTest, ARunBehindAHeldLockFailsNamingIt) {
  // This first run creates the registry's lock file, whose existence is checked before it is
  // taken.
  configure(session("u1", 1));
  const std::string registryLock = registryPath() + ".lock";
  ASSERT_TRUE(std::filesystem::exists(registryLock));
  // With no waiting time the attempt fails at once if the lock is not free. `held` stays in scope
  // through the run below, which is what keeps the tool waiting.
  auto held = platform::FileSystem::standard().lockFile(registryLock, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().description();
  const auto started = std::chrono::steady_clock::now();
  const auto run = host({"ensure", "drive-1", "Otro nombre"});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Code=255"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(registryLock), std::string::npos) << run.err;
  // The lower bound shows that the run used its whole time limit before giving up; the upper one,
  // three times the limit, leaves room for a slow start and still catches a run that hangs on.
  EXPECT_GE(waited, platform::kDefaultLockTimeout);
  EXPECT_LT(waited, platform::kDefaultLockTimeout * 3);
}

}  // namespace

namespace {

// A session whose "authHeaders" are `count` headers of `valueBytes` each.
std::string sessionWithHeaders(std::size_t count, std::size_t valueBytes) {
  // Numbered names keep the headers distinct, so none replaces another. sessionWithHeaders(2, 3)
  // holds "x-h0":"vvv" and "x-h1":"vvv"; a count of 0 gives an empty object.
  std::string json = R"({"baseUrl":"http://127.0.0.1:9/","authHeaders":{)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) json += ',';
    json += "\"x-h" + std::to_string(i) + "\":\"" + std::string(valueBytes, 'v') + "\"";
  }
  return json + "}}";
}

}  // namespace

// Every request carries the session's headers: configure refuses a session
// with too many of them, or too large ones, saying which limit it passed, and
// stores nothing.
TEST_F(HostSessionTest, SessionsWithTooManyOrTooLargeHeadersAreRefused) {
  using Config = drive_core::DriveSessionConfig;
  // Each input breaks one limit. The first is a single header over the count. The 60000 short ones
  // come to about 889,000 bytes of JSON, below the 1 MiB input limit, so the count is what stops
  // them. The third fills the limit with one value and adds a name. In the last, each header is 4
  // name bytes plus the limit less 8, so 4 bytes under it, but eight together exceed the total.
  struct Case {
    std::string input;
    std::string says;
  } const cases[] = {
      {sessionWithHeaders(Config::kMaxAuthHeaders + 1, 8), "at most 64 are allowed"},
      {sessionWithHeaders(60000, 1), "at most 64 are allowed"},
      {sessionWithHeaders(1, Config::kMaxAuthHeaderBytes), "bytes long"},
      {sessionWithHeaders(8, Config::kMaxAuthHeaderBytes - 8), "bytes; at most"},
  };
  for (const auto& c : cases) {
    const auto run = host({"configure", "drive-1", "Kestro"}, c.input);
    EXPECT_EQ(run.exitStatus, 1) << c.says;
    // Only the beginning is printed on failure, as an error that did quote the input could be
    // huge.
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err.substr(0, 300);
    EXPECT_EQ(run.err.find("vvvv"), std::string::npos) << "no header value is quoted";
    // No session was configured before the loop, so a file here could only come from a refused
    // input.
    EXPECT_FALSE(std::filesystem::exists(sessionPath("drive-1")));
  }
  // At the limits the session is taken.
  configure(sessionWithHeaders(Config::kMaxAuthHeaders, 8));
  EXPECT_TRUE(std::filesystem::exists(sessionPath("drive-1")));
}
