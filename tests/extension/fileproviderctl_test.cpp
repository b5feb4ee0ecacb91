// fileproviderctl as a process: one request per run, one JSON document out,
// exit status 0 or 1. The extension it loads talks to the shared service.
#include <regex>

#include "extension_harness.h"
#include "fileproviderctl_run.h"

namespace extension_test {
namespace {

// Runs fileproviderctl as a child process and checks its exit status, its standard output and its
// error text. Most runs go through ctl, which fills in the domain. The output then goes through
// parse, which checks its shape, and text copies strings out of the parsed document. Each run is a
// new process, so anything one run hands to the next, such as an anchor or a fetched file, has to
// survive on disk.
class FileproviderctlTest : public ExtensionTest {
 protected:
  void SetUp() override { writeFile("Kestro/Mis archivos/notes.txt", "hello"); }

  // The domain goes in front of the given arguments, so {"anchor", folder} runs as "--domain d1
  // anchor <folder>". Runs that need no domain, or test a bad command line, call runCtl directly.
  CtlRun ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--domain", "d1"});
    return runCtl(std::move(args));
  }

  // The document, parsed; fails the test unless it is one JSON value and a newline.
  simdjson::dom::element parse(const CtlRun& run) {
    // These are EXPECT checks because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n') << run.out;
    // The first newline must also be the last byte. Empty output would pass here, since both sides
    // wrap to npos, so the check above has to catch it.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    simdjson::dom::element doc;
    const auto error = parser_.parse(run.out).get(doc);
    EXPECT_FALSE(error) << run.out;
    return doc;
  }

  // Returns a copy, which stays valid after the next parse. A value of another type gives the
  // placeholder, so the comparison fails with a readable message.
  static std::string text(simdjson::dom::element e) {
    std::string_view s;
    return e.get_string().get(s) ? std::string("<not a string>") : std::string(s);
  }

  // Owns the memory behind the elements parse returns. Parsing again invalidates earlier elements,
  // so read what you need before the next parse.
  simdjson::dom::parser parser_;
};

TEST_F(FileproviderctlTest, ItemDocument) {
  const auto run = ctl({"item", id("Kestro/Mis archivos/notes.txt").rawValue});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto item = parse(run)["item"];
  EXPECT_EQ(text(item["identifier"]), id("Kestro/Mis archivos/notes.txt").rawValue);
  EXPECT_EQ(text(item["parentIdentifier"]), id("Kestro/Mis archivos").rawValue);
  EXPECT_EQ(text(item["filename"]), "notes.txt");
  EXPECT_EQ(text(item["contentType"]), "public.plain-text");
  EXPECT_EQ(std::int64_t(item["documentSize"]), 5);
  EXPECT_TRUE(
      std::regex_match(text(item["contentModificationDate"]), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE(text(item["contentVersion"]).empty());
  // The parts are path, name, modification date and capabilities, joined by bars. The root item
  // below has no path or date, which leaves "|Mi Kestro||1".
  EXPECT_EQ(text(item["metadataVersion"]),
            "Kestro/Mis archivos/notes.txt|notes.txt|" + text(item["contentModificationDate"]) + "|43");
  EXPECT_EQ(std::int64_t(item["capabilities"]), 43);
  // The nine members are the ones read above, so a member added to the document fails here until
  // it is checked too.
  std::size_t members = 0;
  for (auto member : simdjson::dom::object(item)) {
    (void)member;
    ++members;
  }
  EXPECT_EQ(members, 9u);
}

TEST_F(FileproviderctlTest, RootItemNamesAndNulls) {
  auto run = ctl({"--name", "Mi Kestro", "item", "NSFileProviderRootContainerItemIdentifier"});
  EXPECT_EQ(run.status, 0);
  auto item = parse(run)["item"];
  EXPECT_EQ(text(item["filename"]), "Mi Kestro");
  // The member must be present and null; leaving it out would fail as well.
  EXPECT_TRUE(item["documentSize"].is_null());
  EXPECT_TRUE(item["contentModificationDate"].is_null());
  EXPECT_EQ(text(item["metadataVersion"]), "|Mi Kestro||1");
  // Without --name the display name is the identifier.
  run = ctl({"item", "NSFileProviderRootContainerItemIdentifier"});
  EXPECT_EQ(text(parse(run)["item"]["filename"]), "d1");
}

TEST_F(FileproviderctlTest, FailedRequestsPrintTheErrorAndExitOne) {
  auto run = ctl({"item", id("Kestro/Mis archivos/none.txt").rawValue});
  EXPECT_EQ(run.status, 1);
  auto error = parse(run)["error"];
  EXPECT_EQ(text(error["domain"]), "NSFileProviderErrorDomain");
  EXPECT_EQ(std::int64_t(error["code"]), -1005);
  EXPECT_FALSE(text(error["description"]).empty());

  removeSession();
  run = ctl({"item", id("Kestro/Mis archivos/notes.txt").rawValue});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::int64_t(parse(run)["error"]["code"]), -1000);
}

TEST_F(FileproviderctlTest, FetchDocument) {
  auto run = ctl({"fetch", id("Kestro/Mis archivos/notes.txt").rawValue});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto doc = parse(run);
  const std::string url = text(doc["url"]);
  // The value is a plain absolute path rather than a file: URL, so it can be opened directly. The
  // file has outlived the process that fetched it.
  EXPECT_EQ(url.front(), '/');
  std::ifstream in(url);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  const std::string version = text(doc["item"]["contentVersion"]);

  run = ctl({"fetch", id("Kestro/Mis archivos/notes.txt").rawValue, "--version", version});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(text(parse(run)["url"]), url);

  // A version that differs from the listed one is refused, and no older content is served in its
  // place.
  run = ctl({"fetch", id("Kestro/Mis archivos/notes.txt").rawValue, "--version", version + "-old"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::int64_t(parse(run)["error"]["code"]), -2009);
}

TEST_F(FileproviderctlTest, EnumerateChangesAndAnchorAcrossRuns) {
  const std::string folder = id("Kestro/Mis archivos").rawValue;
  auto run = ctl({"enumerate", folder, "--page", "next"});
  EXPECT_EQ(run.status, 0);
  // Searching backwards from position 0 makes this a prefix test. Together with the next check it
  // fixes the order of the calls in the text, which parsed lookups would not show.
  EXPECT_EQ(run.out.rfind(R"({"calls":[{"didEnumerateItems":[{"identifier":)", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(R"(]},{"finishEnumeratingUpToPage":null}]})"), std::string::npos) << run.out;
  parse(run);

  // The anchor of one run is good for the next: state lives in files.
  run = ctl({"anchor", folder});
  EXPECT_EQ(run.status, 0);
  const std::string anchor = text(parse(run)["anchor"]);
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(anchor.size(), 36u);
  // One file added and one removed give both change lists an entry. The update list holds every
  // current child, so more.txt is at index 0 only because notes.txt is gone.
  writeFile("Kestro/Mis archivos/more.txt", "m");
  std::filesystem::remove(onDisk("Kestro/Mis archivos/notes.txt"));
  run = ctl({"changes", folder, anchor});
  EXPECT_EQ(run.status, 0);
  auto calls = simdjson::dom::array(parse(run)["calls"]);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(text(calls.at(0)["didUpdateItems"].at(0)["filename"]), "more.txt");
  EXPECT_EQ(text(calls.at(1)["didDeleteItemsWithIdentifiers"].at(0)), id("Kestro/Mis archivos/notes.txt").rawValue);
  EXPECT_EQ(text(calls.at(2)["finishEnumeratingChangesUpToSyncAnchor"]).size(), 36u);
  EXPECT_FALSE(bool(calls.at(2)["moreComing"]));

  // An expired anchor: the last call is the error, exit status 1.
  run = ctl({"changes", folder, anchor + "x"});
  EXPECT_EQ(run.status, 1);
  // The failure is reported inside "calls", unlike a refused enumerator, which gives a top-level
  // "error". The second literal is not raw because the apostrophe is written as escaped UTF-8
  // bytes.
  EXPECT_EQ(run.out,
            R"x({"calls":[{"finishEnumeratingWithError":{"domain":"NSFileProviderErrorDomain","code":-1002,)x"
            "\"description\":\"The operation couldn\xE2\x80\x99t be completed. (NSFileProviderErrorDomain error "
            "-1002.)\"}}]}\n");
  EXPECT_EQ(std::int64_t(simdjson::dom::array(parse(run)["calls"]).at(0)["finishEnumeratingWithError"]["code"]), -1002);
}

TEST_F(FileproviderctlTest, AnchorIsNullWhenTheServiceCannotAnswer) {
  // This folder has no recorded snapshot to answer from, so an anchor would need a listing, which
  // fails without a session. The result is a null anchor with status 0, not an error.
  removeSession();
  const auto run = ctl({"anchor", id("Kestro/Proyectos").rawValue});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"anchor\":null}\n");
}

TEST_F(FileproviderctlTest, RefusedEnumeratorIsAnErrorDocument) {
  for (const char* verb : {"enumerate", "anchor"}) {
    const auto run = ctl({verb, "file:1"});
    EXPECT_EQ(run.status, 1) << verb;
    EXPECT_EQ(std::int64_t(parse(run)["error"]["code"]), -1005) << verb;
  }
  const auto run = ctl({"changes", "file:1", "A"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::int64_t(parse(run)["error"]["code"]), -1005);
}

TEST_F(FileproviderctlTest, PluginOptionAndUsage) {
  auto run = runCtl({"--plugin", KESTRO_PLUGIN_PATH, "--domain", "d1", "enumerate",
                     "NSFileProviderWorkingSetContainerItemIdentifier"});
  EXPECT_EQ(run.status, 0) << run.err;
  parse(run);

  // A plug-in that cannot be loaded yields no JSON document, only a message on standard error that
  // names the path.
  run = runCtl({"--plugin", "/nonexistent/plugin.so", "--domain", "d1", "item", "x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("/nonexistent/plugin.so"), std::string::npos) << run.err;

  // The first element spells out its type so that the compiler can deduce the list's type. The
  // cases include a missing domain, verb, identifier or anchor, an option the verb does not take,
  // an unknown verb and an option without its value.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                              {"item", "x"},
                                              {"--domain", "d1"},
                                              {"--domain", "d1", "item"},
                                              {"--domain", "d1", "changes", "x"},
                                              {"--domain", "d1", "fetch", "x", "--page", "p"},
                                              {"--domain", "d1", "nonsense", "x"},
                                              {"--domain"}}) {
    run = runCtl(bad);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(run.err.find("usage: fileproviderctl"), std::string::npos);
  }

  // The registry request still answers without a domain.
  run = runCtl({"domains"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(parse(run)["domains"].is_array());
}

}  // namespace
}  // namespace extension_test
