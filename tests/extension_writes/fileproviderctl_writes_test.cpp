// fileproviderctl's writing verbs as a process: each run sends one request to
// the plug-in it loads, prints one JSON document and exits 0, or 1 with the
// error document; a command line that does not fit sends nothing.
#include <sys/stat.h>

#include "fileproviderctl_run.h"
#include "write_fixture.h"

namespace extension_writes_test {
namespace {

using extension_test::CtlRun;

// Runs fileproviderctl for domain "d1".
CtlRun runCtl(std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  // The domain option goes in front, so callers pass a list that starts with the verb.
  args.insert(args.begin(), {"--domain", "d1"});
  return extension_test::runCtl(std::move(args), limit);
}

class FileproviderctlWritesTest : public WriteTest {
 protected:
  // Each test starts with this one file; tests of refused commands compare its bytes afterwards to
  // show that nothing was changed.
  void SetUp() override { writeFile(mine("informe.txt"), "primera version"); }
  static std::string mine(const std::string& relative) { return std::string(kMine) + "/" + relative; }

  // The one-line document, parsed.
  simdjson::dom::object document(const CtlRun& run) {
    // The non-empty check is needed on its own: for empty output find gives npos, and size() - 1
    // wraps to the same value, so the one-line check below would pass.
    EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n') << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    simdjson::dom::object doc;
    // simdjson's get returns an error code that is zero on success, hence EXPECT_FALSE around each
    // read in this fixture.
    EXPECT_FALSE(parser_.parse(run.out).get_object().get(doc)) << run.out;
    return doc;
  }
  // Names keep the order of the document, so comparing them also fixes the order in which keys are
  // printed.
  static std::vector<std::string> keys(simdjson::dom::object object) {
    std::vector<std::string> names;
    for (auto member : object) names.emplace_back(member.key);
    return names;
  }
  // A value of another type becomes a marker string, so the caller's comparison fails and shows
  // it.
  static std::string text(simdjson::dom::element e) {
    std::string_view s;
    return e.get_string().get(s) ? std::string("<not a string>") : std::string(s);
  }
  // {"item": ITEM, "pendingFields": [], "shouldFetchContent": false}; the item.
  simdjson::dom::object written(const CtlRun& run) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto doc = document(run);
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"item", "pendingFields", "shouldFetchContent"}));
    simdjson::dom::array pending;
    EXPECT_FALSE(doc["pendingFields"].get_array().get(pending));
    EXPECT_EQ(pending.size(), 0u);
    // Starts as true so that a failed read cannot pass for the expected false.
    bool shouldFetch = true;
    EXPECT_FALSE(doc["shouldFetchContent"].get_bool().get(shouldFetch));
    EXPECT_FALSE(shouldFetch);
    simdjson::dom::object item;
    EXPECT_FALSE(doc["item"].get_object().get(item)) << run.out;
    return item;
  }
  // {"error": {"domain", "code", "description"}} with exit status 1.
  void expectError(const CtlRun& run, std::string_view domain, std::int64_t code) {
    // The status is checked along with the document, because a refused command line also exits 1
    // but prints no document.
    EXPECT_EQ(run.status, 1);
    auto doc = document(run);
    EXPECT_EQ(keys(doc), std::vector<std::string>{"error"});
    EXPECT_EQ(text(doc["error"]["domain"]), domain);
    std::int64_t actual = 0;
    EXPECT_FALSE(doc["error"]["code"].get_int64().get(actual));
    EXPECT_EQ(actual, code);
  }

  // Owns the memory behind the objects that document() and written() return. The next parse
  // invalidates them, so a test must finish with one run's object before parsing another's output.
  simdjson::dom::parser parser_;
};

TEST_F(FileproviderctlWritesTest, CreatesAFolderWithTypePublicFolder) {
  const auto item = written(runCtl({"create", id(kMine).rawValue, "Informes", "--type", "public.folder"}));
  EXPECT_EQ(text(item["identifier"]), id(mine("Informes")).rawValue);
  EXPECT_EQ(text(item["contentType"]), "public.folder");
  // The parent is listed after the folder is created; the comparison fixes both the order and the
  // absence of any further request.
  EXPECT_EQ(logLines(), (std::vector<std::string>{folderLine(mine("Informes")), listLine(kMine)}));
  EXPECT_TRUE(isFolderOnService(mine("Informes")));
}

TEST_F(FileproviderctlWritesTest, CreatesAFileFromContentsWithoutATypeAnswered) {
  const auto contents = contentsFile("nuevo.txt", "contenido nuevo");
  const auto item = written(runCtl({"create", id(kMine).rawValue, "notas.txt", "--contents", contents.path}));
  EXPECT_EQ(text(item["identifier"]), id(mine("notas.txt")).rawValue);
  // The printed size must be the number of bytes in the contents file, as is the size in the
  // upload's log line below.
  EXPECT_EQ(std::int64_t(item["documentSize"]), static_cast<std::int64_t>(contents.bytes.size()));
  // Without --type the template does not answer contentType.
  EXPECT_EQ(logLines(), (std::vector<std::string>{uploadLine(mine("notas.txt"), "application/octet-stream",
                                                             std::nullopt, contents.bytes.size()),
                                                  listLine(kMine)}));
  EXPECT_EQ(bytesOnService(mine("notas.txt")), contents.bytes);
  expectIntact(contents);
}

TEST_F(FileproviderctlWritesTest, CreatingAFileWithoutContentsIsTheNoSuchFileError) {
  // A type other than a folder needs contents. The error is a Cocoa one, and the empty log shows
  // that it arises before any request.
  expectError(runCtl({"create", id(kMine).rawValue, "notas.txt", "--type", "public.plain-text"}),
              platform::kCocoaErrorDomain, platform::cocoa_error::kFileReadNoSuchFile);
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(FileproviderctlWritesTest, ModifiesWithTheBaseVersionGivenAsText) {
  const std::string version = contentVersionOf(mine("informe.txt"));
  // Cleared after the version is read, so that the exact log comparison below covers this run
  // alone.
  resetLog();
  const auto contents = contentsFile("contenido", "segunda version");
  const auto item = written(
      runCtl({"modify", id(mine("informe.txt")).rawValue, "--parent", id(kMine).rawValue, "--filename", "resumen.txt",
              "--type", "public.plain-text", "--contents", contents.path, "--base-version", version}));
  EXPECT_EQ(text(item["identifier"]), id(mine("resumen.txt")).rawValue);
  // One modify with a new name and new contents becomes two writes. The move goes first because
  // the upload addresses the new path, and both carry the same base version. The type
  // public.plain-text is sent as text/plain.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{moveLine(mine("informe.txt"), mine("resumen.txt"), version),
                                      uploadLine(mine("resumen.txt"), "text/plain", version, contents.bytes.size()),
                                      listLine(kMine)}));
  EXPECT_EQ(bytesOnService(mine("resumen.txt")), contents.bytes);
  expectIntact(contents);
}

TEST_F(FileproviderctlWritesTest, BaseVersionGivenInHexThatIsNotTextSendsNoExpectedVersion) {
  // Digits of either letter case are accepted. The bytes FF FE 80 are not valid UTF-8, so they
  // cannot be sent as a text version; the move then goes out without one and succeeds.
  written(runCtl({"modify", id(mine("informe.txt")).rawValue, "--parent", id(kMine).rawValue, "--filename",
                  "resumen.txt", "--base-version-hex", "FFfe80"}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{moveLine(mine("informe.txt"), mine("resumen.txt"), std::nullopt),
                                                  listLine(kMine)}));
}

TEST_F(FileproviderctlWritesTest, StaleBaseVersionIsCannotSynchronize) {
  expectError(runCtl({"modify", id(mine("informe.txt")).rawValue, "--parent", id(kMine).rawValue, "--filename",
                      "resumen.txt", "--base-version", "version-antigua"}),
              platform::kFileProviderErrorDomain, platform::fileprovider_error::kCannotSynchronize);
  // The file is still found under its old name, so the rename was not carried out.
  EXPECT_EQ(bytesOnService(mine("informe.txt")), "primera version");
}

TEST_F(FileproviderctlWritesTest, DeletesAndPrintsAnEmptyObject) {
  const std::string version = contentVersionOf(mine("informe.txt"));
  resetLog();
  const auto run = runCtl({"delete", id(mine("informe.txt")).rawValue, "--base-version", version});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A deletion has no item to describe, so the document is empty rather than the three-key form
  // that written() expects.
  EXPECT_EQ(run.out, "{}\n");
  // Here the parent's listing comes before the write, whereas creating and modifying list it
  // afterwards.
  EXPECT_EQ(logLines(), (std::vector<std::string>{listLine(kMine), deleteLine(mine("informe.txt"), version)}));
  EXPECT_FALSE(existsOnService(mine("informe.txt")));
}

TEST_F(FileproviderctlWritesTest, DeletingAnUnlistedItemIsNoSuchItem) {
  expectError(runCtl({"delete", id(mine("no-existe.txt")).rawValue}), platform::kFileProviderErrorDomain,
              platform::fileprovider_error::kNoSuchItem);
  // The listing does not contain the file, so the run ends there and no delete request follows.
  EXPECT_EQ(logLines(), std::vector<std::string>{listLine(kMine)});
}

// Contents that are not a regular file (a device, a folder, a named pipe
// nobody writes to) are refused before anything is sent, with a line naming
// the file and what it is; a pipe never holds the run up.
TEST_F(FileproviderctlWritesTest, ContentsThatAreNotARegularFileAreRefusedBeforeSending) {
  const std::string folder = extension_test::makeFolder(home_.path() + "/a-folder");
  const std::string pipe = home_.path() + "/a-pipe";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The assertion is fatal because the cases below need the pipe to exist.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string what;
  };
  // Reading /dev/zero never reaches an end, so contents of this kind have to be recognized by file
  // type and not by trying to read them.
  const std::vector<Case> cases{{"/dev/zero", "a character device"}, {folder, "a folder"}, {pipe, "a named pipe"}};
  const std::string item = id(mine("informe.txt")).rawValue;
  const std::string parent = id(kMine).rawValue;
  for (const Case& c : cases) {
    // Each of the three paths goes through both verbs that accept contents, giving six runs.
    for (const auto& line : std::vector<std::vector<std::string>>{
             {"create", parent, "nuevo.txt", "--contents", c.path},
             {"modify", item, "--parent", parent, "--filename", "informe.txt", "--contents", c.path}}) {
      SCOPED_TRACE(line[0] + " --contents " + c.path);
      // The limit turns a blocked run into a failure. The fatal check after it skips the remaining
      // cases, which could each wait as long.
      const auto run = runCtl(line, std::chrono::seconds(60));
      ASSERT_FALSE(run.timedOut) << "fileproviderctl hung on " << c.path;
      EXPECT_EQ(run.status, 1);
      // Unlike the errors read by expectError, this refusal leaves standard output empty and puts
      // its message on standard error.
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.path), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.what), std::string::npos) << run.err;
      // An empty message would satisfy this comparison through wraparound, but the searches above
      // already require text.
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
  }
  // Checked once after the loops, so it covers all six runs together.
  EXPECT_EQ(logLines(), std::vector<std::string>{});
  EXPECT_EQ(bytesOnService(mine("informe.txt")), "primera version");
  EXPECT_FALSE(existsOnService(mine("nuevo.txt")));
}

TEST_F(FileproviderctlWritesTest, CommandLinesThatDoNotFitPrintTheUsageAndSendNothing) {
  // Both identifiers are valid, so the form of the command line is the only reason for a refusal.
  const std::string item = id(mine("informe.txt")).rawValue;
  const std::string parent = id(kMine).rawValue;
  // The rows cover missing and surplus words, an option without its value, unknown and repeated
  // options, and options that belong to another verb. The two base version forms exclude each
  // other, and hex needs an even number of valid digits: "abc" has three, and "zz" has none.
  const std::vector<std::vector<std::string>> lines = {
      {"create", parent},
      {"create", parent, "a.txt", "extra"},
      {"create", parent, "a.txt", "--base-version", "v"},
      {"create", parent, "a.txt", "--type"},
      {"create", parent, "a.txt", "--unknown", "x"},
      {"modify", item, "--filename", "b.txt"},
      {"modify", item, "--parent", parent},
      {"modify", item, "--parent", parent, "--filename", "b.txt", "--filename", "c.txt"},
      {"modify", item, "--parent", parent, "--filename", "b.txt", "--base-version", "v", "--base-version-hex", "00"},
      {"delete"},
      {"delete", item, "--base-version-hex", "abc"},
      {"delete", item, "--base-version-hex", "zz"},
      {"delete", item, "--contents", "/dev/null"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& word : line) shown += word + " ";
    SCOPED_TRACE(shown);
    const auto run = runCtl(line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Status 1 is shared with other failures; the usage text together with the empty output tells
    // this case apart.
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
  }
  EXPECT_EQ(logLines(), std::vector<std::string>{});
  EXPECT_EQ(bytesOnService(mine("informe.txt")), "primera version");
}

}  // namespace
}  // namespace extension_writes_test
