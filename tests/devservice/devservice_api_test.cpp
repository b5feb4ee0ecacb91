// The drive API of the development service: authentication, listings,
// versions and identifiers, download capabilities, the folder policy, the
// conflict answer and paths that try to leave the drive.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "devservice_client.h"

namespace devservice_test {
namespace {

// Paths in the API are relative to the drive's root, with no leading or trailing slash; the tests
// append "/name" to this one. It is a plain pointer, so it is wrapped in std::string before the
// first "+".
constexpr const char* kMine = "Kestro/Mis archivos";

// Sets a file's modification time to an exact UTC second.
void setModified(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
  // Zero-filled first, because timegm() reads fields that are not set here as well. tm counts
  // years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The first element is the access time and the second the modification time. timegm() takes the
  // fields as UTC, so the result does not depend on the machine's time zone. The extra half second
  // makes a listing show whether fractions are cut off: 10:00:00.5 must still read 10:00:00, not
  // 10:00:01.
  const timespec times[2] = {{::timegm(&tm), 0}, {::timegm(&tm), 500000000}};
  // A fatal assertion in a helper leaves only the helper. The calling test runs on with the old
  // time and fails later, at its date check.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

using ApiTest = DevserviceTest;

TEST_F(ApiTest, RefusesRequestsWithoutTheConfiguredHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  };
  // The header's value is compared exactly, down to the letter case of "Bearer", and only under
  // its own name. Each case must fail by itself, so none of them carries the right header next to
  // the wrong one.
  const std::vector<Case> cases = {
      {"no header", {}},
      {"wrong token", {"authorization: Bearer other"}},
      {"token with a different case", {"authorization: bearer dev-token"}},
      {"right value under another name", {"x-authorization: Bearer dev-token"}},
  };
  for (const Case& c : cases) {
    HttpResponse response = call("list", {{"path", ""}}, c.headers);
    EXPECT_EQ(response.status, 401) << c.name;
    // A refusal still has to carry the JSON envelope, so a client can read the error in the same
    // way as for any drive operation.
    Envelope envelope = parseEnvelope(response.body);
    EXPECT_TRUE(envelope.parsed) << c.name;
    EXPECT_FALSE(envelope.success) << c.name;
    EXPECT_FALSE(envelope.error.empty()) << c.name;
  }
  // An upload without the header stores nothing.
  EXPECT_EQ(upload(std::string(kMine) + "/a.txt", "x", std::nullopt, {}).status, 401);
  // The status alone would not show that the body was discarded before the refusal, so the disk is
  // checked too.
  EXPECT_FALSE(std::filesystem::exists(onDisk(std::string(kMine) + "/a.txt")));
  // The same request with the default headers passes, which ties the 401 answers above to the
  // header and not to the request itself.
  EXPECT_EQ(call("list", {{"path", ""}}).status, 200);
}

class CustomHeaderTest : public DevserviceTest {
 protected:
  // The odd spacing is deliberate: two spaces after the colon and one at the end. The test sends
  // "secret value" without them and expects 200, so outer spaces must be trimmed while the inner
  // one stays.
  std::vector<std::string> serverArgs() override { return {"--auth-header", "x-api-key:  secret value "}; }
};

TEST_F(CustomHeaderTest, AcceptsOnlyTheHeaderGivenOnTheCommandLine) {
  // A configured header replaces the default one instead of being accepted beside it.
  EXPECT_EQ(call("list", {{"path", ""}}, {kAuth}).status, 401);
  // The name is configured in lower case and sent in mixed case, since HTTP header names ignore
  // case. Only the value is compared strictly.
  EXPECT_EQ(call("list", {{"path", ""}}, {"X-Api-Key: secret value"}).status, 200);
}

TEST_F(ApiTest, RootHoldsTheTopFolderWithItsFourFixedFolders) {
  std::vector<Entry> top = list("");
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].path, "Kestro");
  EXPECT_EQ(top[0].type, "directory");
  EXPECT_EQ(top[0].mediaType, "httpd/unix-directory");
  EXPECT_FALSE(top[0].size.has_value());

  std::vector<std::string> names;
  for (const Entry& entry : list("Kestro")) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.path, "Kestro/" + entry.name);
    EXPECT_EQ(entry.type, "directory");
  }
  // Comparing whole vectors checks the order of the listing as well as its contents, and a fifth
  // folder would fail too.
  EXPECT_EQ(names, (std::vector<std::string>{"Biblioteca", "Clientes", "Mis archivos", "Proyectos"}));
}

TEST_F(ApiTest, ListsFilesWithSizeTypeDateAndIdentifiers) {
  const std::string folder = onDisk(kMine);
  // The length matters below: 8 bytes for "%PDF-1.4", one space and 6 for "twelve" give the
  // expected size of 15.
  writeFile(folder + "/report.pdf", "%PDF-1.4 twelve");
  // The upper-case extension checks that the media type is found whatever the letter case, while
  // the listed name keeps its own.
  writeFile(folder + "/Notes.MD", "# n");
  writeFile(folder + "/data", std::string(3000, 'x'));
  std::filesystem::create_directory(folder + "/Sub");
  // The fifth item in the folder; the count of four below holds only if the listing leaves it out.
  writeFile(folder + "/.kestro-upload-leftover", "half an upload");
  setModified(folder + "/report.pdf", 2024, 5, 1, 10, 0, 0);

  std::vector<Entry> entries = list(kMine);
  ASSERT_EQ(entries.size(), 4u);
  // Sorted by name, byte order; leftovers of uploads are not shown.
  EXPECT_EQ(entries[0].name, "Notes.MD");
  // In byte order upper-case letters come before lower-case ones, so "Sub" precedes "data". A sort
  // that ignores case would give data, Notes.MD, report.pdf, Sub.
  EXPECT_EQ(entries[1].name, "Sub");
  EXPECT_EQ(entries[2].name, "data");
  EXPECT_EQ(entries[3].name, "report.pdf");

  const Entry& pdf = entries[3];
  EXPECT_EQ(pdf.path, "Kestro/Mis archivos/report.pdf");
  EXPECT_EQ(pdf.type, "file");
  EXPECT_EQ(pdf.size, 15);
  EXPECT_EQ(pdf.mediaType, "application/pdf");
  // The file was stamped half a second later than this; the fraction is dropped, not rounded.
  EXPECT_EQ(pdf.updatedAt, "2024-05-01T10:00:00Z");
  EXPECT_FALSE(pdf.fileId.empty());
  EXPECT_FALSE(pdf.versionId.empty());

  EXPECT_EQ(entries[0].mediaType, "text/markdown");
  EXPECT_EQ(entries[2].mediaType, "application/octet-stream");
  EXPECT_EQ(entries[2].size, 3000);
  EXPECT_EQ(entries[1].type, "directory");
  EXPECT_EQ(entries[1].mediaType, "httpd/unix-directory");
  // Folders carry no file identifier, so a client cannot use one to follow a folder through a
  // rename.
  EXPECT_TRUE(entries[1].fileId.empty());
  // Every file has its own identifier; listing again gives the same ones.
  EXPECT_NE(entries[0].fileId, pdf.fileId);
  std::vector<Entry> again = list(kMine);
  EXPECT_EQ(again[3].fileId, pdf.fileId);
  EXPECT_EQ(again[3].versionId, pdf.versionId);
}

TEST_F(ApiTest, ListingAMissingFolderFailsWithAMessage) {
  // One path lacks only its last folder, the other lacks the parent as well; both must give the
  // same message.
  for (const std::string path : {"Kestro/Nada", "Kestro/Mis archivos/x/y"}) {
    HttpResponse response = call("list", {{"path", path}});
    // A drive operation that fails is still an HTTP success, and the failure is told only in the
    // envelope. Statuses such as 400 and 401 are for requests that are refused before they reach
    // the drive.
    EXPECT_EQ(response.status, 200);
    Envelope envelope = parseEnvelope(response.body);
    EXPECT_FALSE(envelope.success);
    EXPECT_EQ(envelope.error, "La carpeta no existe.");
  }
}

TEST_F(ApiTest, UploadStoresTheBytesAndEveryUploadMakesANewVersion) {
  const std::string path = std::string(kMine) + "/a.txt";
  const std::string first = uploadOk(path, "first");
  EXPECT_EQ(readFile(onDisk(path)), "first");
  std::optional<Entry> listed = find(path);
  ASSERT_TRUE(listed);
  // The version an upload returns must be the one the listing shows, since clients send it back
  // later as the expected version.
  EXPECT_EQ(listed->versionId, first);
  EXPECT_EQ(listed->size, 5);

  // The same bytes again are still a new version; the file keeps its identifier.
  const std::string second = uploadOk(path, "first");
  // A version therefore cannot be a digest of the contents alone: both uploads hold the same five
  // bytes.
  EXPECT_NE(second, first);
  std::optional<Entry> relisted = find(path);
  ASSERT_TRUE(relisted);
  EXPECT_EQ(relisted->versionId, second);
  EXPECT_EQ(relisted->fileId, listed->fileId);

  // Names are UTF-8 text, in the header of an upload as in a listing.
  const std::string spanish = std::string(kMine) + "/Presentación año.pdf";
  uploadOk(spanish, "hola");
  EXPECT_EQ(readFile(onDisk(spanish)), "hola");
  std::optional<Entry> accented = find(spanish);
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->name, "Presentación año.pdf");
  EXPECT_EQ(accented->mediaType, "application/pdf");

  // A change made behind the service's back shows as a new version too.
  writeFile(onDisk(path), "changed on disk");
  std::optional<Entry> changed = find(path);
  ASSERT_TRUE(changed);
  // The service took no part in this write, so it has to notice the change when it lists the file.
  // The size differs as well, 15 bytes against 5.
  EXPECT_NE(changed->versionId, second);
  EXPECT_EQ(changed->size, 15);
}

TEST_F(ApiTest, FileIdentifierSurvivesRenameMoveAndRestart) {
  const std::string path = std::string(kMine) + "/a.txt";
  const std::string version = uploadOk(path, "contents");
  std::optional<Entry> before = find(path);
  ASSERT_TRUE(before);

  // The folder has to exist before the move, because a destination whose parent is missing is
  // refused.
  ASSERT_TRUE(callEnvelope("folder", {{"path", std::string(kMine) + "/Sub"}, {"platform", "mac"}}).success);
  const std::string moved = std::string(kMine) + "/Sub/b.txt";
  ASSERT_TRUE(callEnvelope("move", {{"sourcePath", path}, {"destinationPath", moved}, {"platform", "mac"}}).success);
  std::optional<Entry> after = find(moved);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->fileId, before->fileId);
  EXPECT_EQ(after->versionId, version);  // a move is no content change
  EXPECT_FALSE(find(path));

  // After the restart both identifiers must be the same, so they cannot live only in the process's
  // memory or be handed out afresh at each start.
  restart();
  std::optional<Entry> restarted = find(moved);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->fileId, before->fileId);
  EXPECT_EQ(restarted->versionId, version);
}

TEST_F(ApiTest, DownloadUrlServesTheFileWithoutAuthentication) {
  const std::string path = std::string(kMine) + "/photo.png";
  std::string bytes(100000, '\0');
  // Stepping by 7 runs through all 256 byte values before it repeats, because 7 and 256 share no
  // factor. The body thus holds zeros, line ends and bytes that are not valid text, and any
  // conversion or early stop on the way shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  uploadOk(path, bytes);

  Envelope envelope = callEnvelope("file-url", {{"path", path}});
  ASSERT_TRUE(envelope.success) << envelope.error;
  // The parser owns the document that `result` points into, so it has to outlive every use of
  // `result`. The link is copied into a string of its own.
  simdjson::dom::parser parser;
  simdjson::dom::element result = parser.parse(envelope.resultJson);
  EXPECT_EQ(std::int64_t(result["size"]), 100000);
  EXPECT_EQ(std::string_view(result["mediaType"]), "image/png");
  // Only the length is checked, as the time of the upload is not known: "2024-05-01T10:00:00Z" has
  // 20 characters.
  EXPECT_EQ(std::string_view(result["updatedAt"]).size(), 20u);
  const std::string link{std::string_view(result["url"])};
  // rfind() with position 0 tests for a prefix. The slash after the base address ends the port
  // number, so port 80 would not match a link to port 8080.
  EXPECT_EQ(link.rfind(url() + "/", 0), 0u) << link;

  HttpResponse download = get(link);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, bytes);
  EXPECT_EQ(download.headers["content-type"], "image/png");
  // The capability is reusable until it expires.
  EXPECT_EQ(get(link).body, bytes);

  // An unknown token, a real token with one character too many and an empty token all get the same
  // 404. The second shows that a token must match whole, not just by its beginning.
  EXPECT_EQ(get(url() + "/download/0123456789abcdef").status, 404);
  EXPECT_EQ(get(link + "0").status, 404);
  EXPECT_EQ(get(url() + "/download/").status, 404);

  // A folder or a missing file has no download.
  EXPECT_FALSE(callEnvelope("file-url", {{"path", kMine}}).success);
  EXPECT_FALSE(callEnvelope("file-url", {{"path", std::string(kMine) + "/none.png"}}).success);
}

// A lifetime of zero: every link has expired by the time it is used. How a
// lifetime runs out is checked against a clock of the test's own, in the
// download tokens' test.
class ExpiredLinkTest : public DevserviceTest {
 protected:
  std::vector<std::string> serverArgs() override { return {"--download-ttl", "0"}; }
};

TEST_F(ExpiredLinkTest, AnExpiredDownloadUrlIsNotFound) {
  const std::string path = std::string(kMine) + "/a.txt";
  uploadOk(path, "soon gone");
  // An expired link gets the same 404 as a token that never existed, so the answer does not tell
  // the two apart.
  EXPECT_EQ(get(fileUrl(path)).status, 404);
  EXPECT_EQ(get(fileUrl(path)).status, 404);
}

// Which folders accept a new folder, by the drive's policy.
TEST_F(ApiTest, FolderCreationFollowsTheFolderPolicy) {
  struct Case {
    const char* path;
    bool allowed;
  };
  // The order matters: each allowed case creates its folder for real, and later cases use it as
  // their parent. "A/B" needs "A", and "C/S/a" needs "C" and then "C/S".
  const std::vector<Case> cases = {
      {"Otra", false},          // a second top-level folder
      {"Kestro/Nueva", false},  // beside the fixed folders
      {"Kestro/Mis archivos/A", true},
      {"Kestro/Mis archivos/A/B", true},
      {"Kestro/Biblioteca/E", true},
      {"Kestro/Biblioteca/E/F", true},
      {"Kestro/Proyectos/P", true},
      {"Kestro/Clientes/C", true},
      {"Kestro/Clientes/C/S", true},
      {"Kestro/Clientes/C/S/a", true},
      {"Kestro/clientes/C", false},              // not a fixed folder: letter case counts
      {"Kestro/Mis archivos/missing/A", false},  // parent does not exist
  };
  // Made directly on disk so that the parent of "Kestro/clientes/C" exists. Its refusal then comes
  // from the policy and not from a missing parent.
  std::filesystem::create_directory(onDisk("Kestro/clientes"));
  for (const Case& c : cases) {
    Envelope envelope = callEnvelope("folder", {{"path", c.path}, {"platform", "mac"}});
    EXPECT_EQ(envelope.success, c.allowed) << c.path << ": " << envelope.error;
    // The disk has to agree with the envelope both ways: a folder after success and none after a
    // refusal.
    EXPECT_EQ(std::filesystem::is_directory(onDisk(c.path)), c.allowed) << c.path;
    if (!c.allowed) {
      EXPECT_FALSE(envelope.error.empty()) << c.path;
    }
  }
  // An existing item is refused.
  Envelope again = callEnvelope("folder", {{"path", "Kestro/Mis archivos/A"}, {"platform", "mac"}});
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.error, "Ya existe un elemento con ese nombre.");
  // A file cannot go where a folder cannot.
  EXPECT_FALSE(parseEnvelope(upload("Kestro/x.txt", "x").body).success);
  EXPECT_FALSE(std::filesystem::exists(onDisk("Kestro/x.txt")));
}

TEST_F(ApiTest, DeletionAndRenameFollowTheFolderPolicy) {
  struct Case {
    const char* path;
    bool deletable;
    bool renamable;
  };
  // The parents come before their children, and both loops below walk the list backwards to reach
  // the deepest folders first. The two flags differ for "E", "C" and "S", which can be renamed but
  // not deleted.
  const std::vector<Case> cases = {
      {"Kestro", false, false},
      {"Kestro/Mis archivos", false, false},
      {"Kestro/Mis archivos/a", true, true},
      {"Kestro/Biblioteca", false, false},
      {"Kestro/Biblioteca/E", false, true},
      {"Kestro/Biblioteca/E/a", true, true},
      {"Kestro/Clientes/C", false, true},
      {"Kestro/Clientes/C/S", false, true},
      {"Kestro/Clientes/C/S/a", true, true},
  };
  // Folders that already exist are left as they are, so the fixed ones can stay in the list.
  for (const Case& c : cases) std::filesystem::create_directories(onDisk(c.path));
  // Gives the deepest folder some contents, so deleting it also shows that a folder that is not
  // empty can be deleted.
  writeFile(onDisk("Kestro/Clientes/C/S/a/file.txt"), "inside");

  // Renames first, deepest first, each undone so the tree stays the same.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    // A rename is a move to another name in the same parent, so only the rule for the folder
    // itself is tested, not that of another destination.
    const std::string renamed = std::string(it->path) + "-renamed";
    Envelope envelope =
        callEnvelope("move", {{"sourcePath", it->path}, {"destinationPath", renamed}, {"platform", "mac"}});
    EXPECT_EQ(envelope.success, it->renamable) << it->path << ": " << envelope.error;
    if (envelope.success) {
      // Fatal, because a folder left under its new name would break the paths of the cases still
      // to come.
      ASSERT_TRUE(
          callEnvelope("move", {{"sourcePath", renamed}, {"destinationPath", it->path}, {"platform", "mac"}}).success);
    }
  }
  // Going deepest first, "E" and "S" have already lost their only child when their turn comes.
  // Their refusal therefore comes from the policy, not from their being non-empty.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    Envelope envelope = callEnvelope("delete", {{"path", it->path}, {"platform", "mac"}});
    EXPECT_EQ(envelope.success, it->deletable) << it->path << ": " << envelope.error;
    EXPECT_EQ(std::filesystem::exists(onDisk(it->path)), !it->deletable) << it->path;
  }
  // Files are always deletable and renamable, even where folders are not.
  writeFile(onDisk("Kestro/loose.txt"), "x");
  EXPECT_TRUE(callEnvelope("move", {{"sourcePath", "Kestro/loose.txt"},
                                    {"destinationPath", "Kestro/Mis archivos/loose.txt"},
                                    {"platform", "mac"}})
                  .success);
  // A second file is needed, because the first has been moved away. Both are written to disk
  // directly, since the service refuses an upload beside the fixed folders.
  writeFile(onDisk("Kestro/loose2.txt"), "x");
  EXPECT_TRUE(callEnvelope("delete", {{"path", "Kestro/loose2.txt"}, {"platform", "mac"}}).success);
}

TEST_F(ApiTest, MoveRefusesBadDestinations) {
  std::filesystem::create_directories(onDisk("Kestro/Mis archivos/A/B"));
  writeFile(onDisk("Kestro/Mis archivos/x.txt"), "x");
  writeFile(onDisk("Kestro/Mis archivos/y.txt"), "y");
  struct Case {
    const char* source;
    const char* destination;
  };
  const std::vector<Case> cases = {
      {"Kestro/Mis archivos/x.txt", "Kestro/Mis archivos/y.txt"},    // exists
      {"Kestro/Mis archivos/x.txt", "Kestro/Mis archivos/A"},        // exists, a folder
      {"Kestro/Mis archivos/x.txt", "Kestro/x.txt"},                 // parent not a writable container
      {"Kestro/Mis archivos/x.txt", "Kestro/Mis archivos/Z/x.txt"},  // parent missing
      {"Kestro/Mis archivos/A", "Kestro/Mis archivos/A/B/A"},        // into itself
      {"Kestro/Mis archivos/none", "Kestro/Mis archivos/other"},     // source missing
  };
  for (const Case& c : cases) {
    Envelope envelope =
        callEnvelope("move", {{"sourcePath", c.source}, {"destinationPath", c.destination}, {"platform", "mac"}});
    EXPECT_FALSE(envelope.success) << c.source << " -> " << c.destination;
    EXPECT_FALSE(envelope.error.empty());
  }
  // Each file holds its own letter, so an overwrite of y.txt by x.txt would show here, even if the
  // move had been reported as refused.
  EXPECT_EQ(readFile(onDisk("Kestro/Mis archivos/x.txt")), "x");
  EXPECT_EQ(readFile(onDisk("Kestro/Mis archivos/y.txt")), "y");
  EXPECT_TRUE(std::filesystem::is_directory(onDisk("Kestro/Mis archivos/A/B")));
}

TEST_F(ApiTest, ExpectedVersionMismatchIsAConflict) {
  const std::string path = std::string(kMine) + "/a.txt";
  const std::string version = uploadOk(path, "one");
  // Any version other than the one just uploaded would do, as long as the file has never had it.
  const std::string stale = "00000000-0000-0000-0000-000000000000";

  struct Case {
    const char* name;
    // The operations take their arguments in different forms, so each case wraps its own call and
    // the loop supplies only the version. The lambdas hold `path` by reference and must not
    // outlive this test.
    std::function<Envelope(const std::string& expected)> act;
  };
  const std::vector<Case> cases = {
      {"delete",
       [&](const std::string& expected) {
         return callEnvelope("delete", {{"path", path}, {"platform", "mac"}, {"expectedVaultFileVersionId", expected}});
       }},
      {"move",
       [&](const std::string& expected) {
         return callEnvelope("move", {{"sourcePath", path},
                                      {"destinationPath", path + ".moved"},
                                      {"platform", "mac"},
                                      {"expectedVaultFileVersionId", expected}});
       }},
      {"upload", [&](const std::string& expected) { return parseEnvelope(upload(path, "two", expected).body); }},
  };
  // The cases share one file. That works because each must leave it alone; a delete or move that
  // went through would spoil the cases after it.
  for (const Case& c : cases) {
    Envelope envelope = c.act(stale);
    EXPECT_FALSE(envelope.success) << c.name;
    // The code lets a client tell a conflict from other failures without reading the message,
    // which is text for people.
    EXPECT_EQ(envelope.code, "desktopDriveConflict") << c.name;
    EXPECT_EQ(readFile(onDisk(path)), "one") << c.name;
  }
  // The current version passes.
  Envelope uploaded = parseEnvelope(upload(path, "two", version).body);
  // This upload succeeds and so makes `version` outdated. The delete below that names it must
  // fail, and the one that names `current` must pass.
  ASSERT_TRUE(uploaded.success) << uploaded.error;
  EXPECT_EQ(readFile(onDisk(path)), "two");
  const std::string current = find(path)->versionId;
  EXPECT_FALSE(
      callEnvelope("delete", {{"path", path}, {"platform", "mac"}, {"expectedVaultFileVersionId", version}}).success);
  EXPECT_TRUE(
      callEnvelope("delete", {{"path", path}, {"platform", "mac"}, {"expectedVaultFileVersionId", current}}).success);
  EXPECT_FALSE(std::filesystem::exists(onDisk(path)));
  // Expecting a version of a file that is gone is a conflict as well.
  EXPECT_EQ(parseEnvelope(upload(path, "three", current).body).code, "desktopDriveConflict");
}

TEST_F(ApiTest, PathsThatLeaveTheDriveAreRefused) {
  // A folder outside the drive, reachable through a link inside it.
  const std::string outside = home_.path() + "/outside";
  std::filesystem::create_directories(outside);
  writeFile(outside + "/secret.txt", "secret");
  // The path through this link has no ".." in it, so a check of the text alone would let it pass;
  // the link has to be resolved to see where it leads.
  std::filesystem::create_directory_symlink(outside, onDisk("Kestro/Mis archivos/out"));
  std::filesystem::create_symlink(outside + "/secret.txt", onDisk("Kestro/Mis archivos/secret-link.txt"));
  // A link that stays inside is fine.
  writeFile(onDisk("Kestro/Mis archivos/real.txt"), "real");
  std::filesystem::create_symlink(onDisk("Kestro/Mis archivos/real.txt"), onDisk("Kestro/Mis archivos/inner-link.txt"));

  // The first entries leave by their text: from a folder two levels deep, three steps up end one
  // level above the root. Others are malformed, with a doubled or trailing slash or a "." part.
  // The entry with a zero byte gives its length, 23, because a string built from the literal alone
  // would stop at the zero after 21 characters. The last three look harmless and leave only
  // through links.
  const std::vector<std::string> bad = {
      "..",
      "../outside",
      "Kestro/../..",
      "Kestro/Mis archivos/../../../outside/secret.txt",
      "/etc",
      "/" + home_.path() + "/outside",
      "Kestro//Mis archivos",
      "Kestro/Mis archivos/",
      "./Kestro",
      std::string("Kestro/Mis archivos/a\0b", 23),
      ".devservice",
      ".devservice/index.json",
      "Kestro/Mis archivos/out",
      "Kestro/Mis archivos/out/secret.txt",
      "Kestro/Mis archivos/secret-link.txt",
  };
  for (const std::string& path : bad) {
    // The two operations that only read are tried first; the ones that would change something
    // follow, once for each path.
    for (const char* operation : {"list", "file-url"}) {
      HttpResponse response = call(operation, {{"path", path}});
      EXPECT_EQ(response.status, 200) << operation << " " << path;
      Envelope envelope = parseEnvelope(response.body);
      EXPECT_FALSE(envelope.success) << operation << " " << path;
      EXPECT_FALSE(envelope.error.empty()) << operation << " " << path;
    }
    EXPECT_FALSE(callEnvelope("folder", {{"path", path + "/new"}, {"platform", "mac"}}).success) << path;
    EXPECT_FALSE(callEnvelope("delete", {{"path", path}, {"platform", "mac"}}).success) << path;
    // The destination is valid and stays free, because every one of these moves must fail. Only
    // the source can be the reason for a refusal.
    EXPECT_FALSE(
        callEnvelope("move",
                     {{"sourcePath", path}, {"destinationPath", "Kestro/Mis archivos/taken"}, {"platform", "mac"}})
            .success)
        << path;
    // Now the other way round: a good source and a bad destination. The source must still be there
    // for the next path, which the check of real.txt after the loop confirms.
    EXPECT_FALSE(callEnvelope("move", {{"sourcePath", "Kestro/Mis archivos/real.txt"},
                                       {"destinationPath", path + "/x"},
                                       {"platform", "mac"}})
                     .success)
        << path;
    // An upload carries its path in a header, and a header cannot hold a zero byte, so that path
    // is tried only in JSON bodies.
    if (path.find('\0') == std::string::npos) {
      HttpResponse stored = upload(path + "/x.txt", "escape");
      EXPECT_FALSE(parseEnvelope(stored.body).success) << path;
    }
  }
  // Nothing outside changed, nothing was moved out.
  EXPECT_EQ(readFile(outside + "/secret.txt"), "secret");
  // Counts the entries of the outside folder, where {} stands for the end iterator. One means that
  // secret.txt is still alone there, with no "new", "x" or "x.txt" beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
  EXPECT_EQ(readFile(onDisk("Kestro/Mis archivos/real.txt")), "real");

  // Listings do not show links that lead out, and show those that stay inside.
  std::vector<std::string> names;
  for (const Entry& entry : list(kMine)) names.push_back(entry.name);
  // This also shows that no refused move left a "taken" behind.
  EXPECT_EQ(names, (std::vector<std::string>{"inner-link.txt", "real.txt"}));
  EXPECT_EQ(get(fileUrl("Kestro/Mis archivos/inner-link.txt")).body, "real");
}

TEST_F(ApiTest, MalformedRequestsAreAnsweredWithEnvelopes) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    // 400 is for a body the service cannot use, 404 for an address it does not know.
    long status;
  };
  const std::vector<Case> cases = {
      {"not JSON", "/api/desktop-drive/list", "{\"path\":", 400},
      {"not an object", "/api/desktop-drive/list", "[\"\"]", 400},
      {"a number member", "/api/desktop-drive/list", "{\"path\":1}", 400},
      {"member missing", "/api/desktop-drive/move", "{\"sourcePath\":\"a\"}", 400},
      {"empty body", "/api/desktop-drive/list", "", 400},
      {"unknown operation", "/api/desktop-drive/rename", "{}", 404},
      {"outside the API", "/api/other", "{}", 404},
  };
  for (const Case& c : cases) {
    // The request is put together by hand, because call() takes names and values and so could not
    // send a body that is broken JSON.
    HttpRequest request;
    request.url = url() + c.path;
    // The right authentication header is sent so that no case ends in a 401 before its own fault
    // is reached.
    request.headers = {kAuth, "content-type: application/json"};
    request.body = c.body;
    HttpResponse response = send(request);
    EXPECT_EQ(response.status, c.status) << c.name;
    Envelope envelope = parseEnvelope(response.body);
    // Even an address outside the API has to answer with an envelope, so a client can parse each
    // of these errors the same way.
    EXPECT_TRUE(envelope.parsed) << c.name << ": " << response.body;
    EXPECT_FALSE(envelope.success) << c.name;
  }
  // An upload without its path header.
  HttpRequest request;
  request.url = url() + "/api/desktop-drive/file";
  // Authentication and body are both in order, which leaves the absent path header as the only
  // reason for the 400.
  request.headers = {kAuth};
  request.body = "bytes";
  EXPECT_EQ(send(request).status, 400);
}

}  // namespace
}  // namespace devservice_test
