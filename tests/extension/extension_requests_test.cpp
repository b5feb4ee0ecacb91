// The principal object's reading requests through the real plug-in against the
// real service: item lookup, content fetch, enumerator selection.
#include <regex>

#include "drive_core/drive_support_folder.h"
#include "extension_harness.h"
#include "platform/file_provider_manager.h"

namespace extension_test {
namespace {

using platform::fileprovider_error::kNoSuchItem;
using platform::fileprovider_error::kNotAuthenticated;
using platform::fileprovider_error::kServerUnreachable;
using platform::fileprovider_error::kVersionNoLongerAvailable;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExtensionRequestsTest : public ExtensionTest {
 protected:
  void SetUp() override { writeFile("Kestro/Mis archivos/report.pdf", "%PDF-1.7 contents"); }

  int countRequests(const std::string& method, const std::string& pathPrefix) {
    int n = 0;
    for (const auto& r : requests())
      if (r.method == method && r.path.rfind(pathPrefix, 0) == 0) ++n;
    return n;
  }
  int downloads() { return countRequests("GET", "/"); }
};

TEST_F(ExtensionRequestsTest, RootItemNeedsNoSessionAndNoNetwork) {
  removeSession();
  const auto outcome = lookup(platform::ItemIdentifier::rootContainer());
  ASSERT_TRUE(outcome.item.has_value());
  EXPECT_EQ(outcome.item->identifier, "NSFileProviderRootContainerItemIdentifier");
  EXPECT_EQ(outcome.item->parentIdentifier, "NSFileProviderRootContainerItemIdentifier");
  EXPECT_EQ(outcome.item->filename, "Mi Kestro");
  EXPECT_EQ(outcome.item->contentType, "public.folder");
  EXPECT_EQ(outcome.item->capabilities, 1u);
  EXPECT_EQ(outcome.item->contentVersion, "");
  EXPECT_EQ(outcome.item->metadataVersion, "|Mi Kestro||1");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ExtensionRequestsTest, LookupListsTheParentFolder) {
  const auto outcome = lookup(id("Kestro/Mis archivos/report.pdf"));
  ASSERT_TRUE(outcome.item.has_value()) << outcome.error->description();
  EXPECT_EQ(outcome.item->filename, "report.pdf");
  EXPECT_EQ(outcome.item->documentSize, 17);
  EXPECT_EQ(outcome.item->parentIdentifier, id("Kestro/Mis archivos").rawValue);
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{R"(POST /api/desktop-drive/list {"path":"Kestro/Mis archivos"})"}));

  // A folder too, through its own parent.
  const auto folder = lookup(id("Kestro/Mis archivos"));
  ASSERT_TRUE(folder.item.has_value());
  EXPECT_EQ(folder.item->capabilities, 3u);
}

struct FailingLookup {
  const char* name;
  platform::ItemIdentifier identifier;
};

TEST_F(ExtensionRequestsTest, LookupFailures) {
  const std::vector<FailingLookup> cases{
      {"not listed", id("Kestro/Mis archivos/gone.pdf")},
      {"another provider's form", platform::ItemIdentifier{"file:123"}},
      {"capital prefix", platform::ItemIdentifier{"Path:S2VzdHJv"}},
      {"not Base64", platform::ItemIdentifier{"path:***"}},
      // The working set is the empty path, looked up in the listing of its
      // parent, which lists no item with the empty path.
      {"working set", platform::ItemIdentifier::workingSet()},
  };
  for (const auto& c : cases) {
    const auto outcome = lookup(c.identifier);
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_TRUE(outcome.error->is(platform::kFileProviderErrorDomain, kNoSuchItem)) << c.name;
    EXPECT_TRUE(outcome.error->hasEmptyUserInfo()) << c.name;
  }
  // The listing's failure, unchanged.
  fault("/api/desktop-drive/list", 503, "{}");
  EXPECT_EQ(lookup(id("Kestro/Mis archivos/report.pdf")).error->code, kServerUnreachable);
  removeSession();
  EXPECT_EQ(lookup(id("Kestro/Mis archivos/report.pdf")).error->code, kNotAuthenticated);
}

TEST_F(ExtensionRequestsTest, LookupTakesTheFirstExactPathMatch) {
  // No normalisation: "Kestro/Mis archivos//report.pdf" is another path.
  EXPECT_EQ(lookup(id("Kestro/Mis archivos//report.pdf")).error->code, kNoSuchItem);
  fault("/api/desktop-drive/list", 200,
        R"({"success":true,"result":[)"
        R"({"path":"Kestro/Mis archivos/x","name":"first","type":"file","mediaType":"text/plain"},)"
        R"({"path":"Kestro/Mis archivos/x","name":"second","type":"file","mediaType":"text/plain"}]})");
  EXPECT_EQ(lookup(id("Kestro/Mis archivos/x")).item->filename, "first");
}

TEST_F(ExtensionRequestsTest, FetchDownloadsIntoTheManagersTemporaryFolder) {
  const auto item = lookup(id("Kestro/Mis archivos/report.pdf")).item.value();
  resetLog();
  const auto first = fetch(id("Kestro/Mis archivos/report.pdf"));
  ASSERT_TRUE(first.url.has_value()) << first.error->description();
  EXPECT_EQ(readAll(*first.url), "%PDF-1.7 contents");
  EXPECT_EQ(first.item->identifier, item.identifier);
  EXPECT_EQ(first.item->contentVersion, item.contentVersion);

  // The file is named by a new UUID, in the domain's temporary folder.
  const auto manager = platform::FileProviderManager::managerForDomain(domain_);
  const std::string temporary = manager->temporaryDirectoryURL().value();
  const std::filesystem::path url(*first.url);
  EXPECT_EQ(url.parent_path(), std::filesystem::path(temporary));
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(url.filename().string(), uuid)) << url;

  // Requests: the parent listing, the descriptor, the download, one each.
  const auto lines = requestLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(POST /api/desktop-drive/list {"path":"Kestro/Mis archivos"})");
  EXPECT_EQ(lines[1], R"(POST /api/desktop-drive/file-url {"path":"Kestro/Mis archivos/report.pdf"})");
  EXPECT_EQ(lines[2].rfind("GET ", 0), 0u);

  // A second fetch makes a second file; the first stays for the system.
  const auto second = fetch(id("Kestro/Mis archivos/report.pdf"), platform::ItemVersion{item.contentVersion, "x"});
  ASSERT_TRUE(second.url.has_value()) << second.error->description();
  EXPECT_NE(*second.url, *first.url);
  EXPECT_EQ(readAll(*second.url), "%PDF-1.7 contents");
  EXPECT_TRUE(std::filesystem::exists(*first.url));
}

TEST_F(ExtensionRequestsTest, FetchOfAnotherVersionIsRefusedBeforeAnyDownload) {
  const auto outcome = fetch(id("Kestro/Mis archivos/report.pdf"), platform::ItemVersion{"old-version", ""});
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_TRUE(outcome.error->is(platform::kFileProviderErrorDomain, kVersionNoLongerAvailable));
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{R"(POST /api/desktop-drive/list {"path":"Kestro/Mis archivos"})"}));
}

TEST_F(ExtensionRequestsTest, FetchFailures) {
  // Not listed: no descriptor request, no download.
  auto outcome = fetch(id("Kestro/Mis archivos/gone.pdf"));
  EXPECT_EQ(outcome.error->code, kNoSuchItem);
  EXPECT_EQ(countRequests("POST", "/api/desktop-drive/file-url"), 0);
  EXPECT_EQ(fetch(platform::ItemIdentifier{"file:1"}).error->code, kNoSuchItem);

  // The descriptor's failure, unchanged, and no download.
  resetLog();
  fault("/api/desktop-drive/file-url", 404, R"({"success":false,"error":"No existe."})");
  outcome = fetch(id("Kestro/Mis archivos/report.pdf"));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(outcome.error->localizedDescription, "No existe.");
  EXPECT_EQ(requests().size(), 2u);

  removeSession();
  EXPECT_EQ(fetch(id("Kestro/Mis archivos/report.pdf")).error->code, kNotAuthenticated);
}

// Cancelling a request stops the transfer of the step it is on, however long
// the service would still take: the request completes at once with
// NSURLErrorCancelled, a fetch leaving no file behind. Invalidating an
// enumerator does the same for its listing.
TEST_F(ExtensionRequestsTest, CancellingARequestStopsItsTransferAtOnce) {
  using Done = std::shared_ptr<std::promise<std::optional<platform::Error>>>;
  const auto manager = platform::FileProviderManager::managerForDomain(domain_);
  const std::string temporary = manager->temporaryDirectoryURL().value();
  const auto filesIn = [](const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  };
  const std::size_t filesBefore = filesIn(temporary);
  struct Case {
    const char* name;
    std::string slowPath;                              // the step the service holds back
    std::function<std::function<void()>(Done)> start;  // returns how to cancel
  };
  const std::string file = "Kestro/Mis archivos/report.pdf";
  const Case cases[] = {
      {"item", "/api/desktop-drive/list",
       [&](Done done) -> std::function<void()> {
         auto progress =
             extension().item(id(file), {},
                              [done](std::shared_ptr<const platform::FileProviderItem>,
                                     std::optional<platform::Error> error) { done->set_value(std::move(error)); });
         return [progress] { progress->cancel(); };
       }},
      {"fetch", "/download/*",
       [&](Done done) -> std::function<void()> {
         auto progress = extension().fetchContents(
             id(file), std::nullopt, {},
             [done](std::optional<std::string>, std::shared_ptr<const platform::FileProviderItem>,
                    std::optional<platform::Error> error) { done->set_value(std::move(error)); });
         return [progress] { progress->cancel(); };
       }},
      {"enumeration", "/api/desktop-drive/list",
       [&](Done done) -> std::function<void()> {
         class Observer final : public platform::EnumerationObserver {
          public:
           explicit Observer(Done done) : done_(std::move(done)) {}
           void didEnumerateItems(platform::ItemList) override {}
           void finishEnumeratingUpToPage(std::optional<platform::EnumerationPage>) override {
             done_->set_value(std::nullopt);
           }
           void finishEnumeratingWithError(platform::Error error) override { done_->set_value(std::move(error)); }

          private:
           Done done_;
         };
         auto enumerator = enumeratorFor(id("Kestro/Mis archivos"));
         enumerator->enumerateItems(std::make_shared<Observer>(done),
                                    platform::EnumerationPage::initialPageSortedByName());
         return [enumerator] { enumerator->invalidate(); };
       }},
  };
  for (const auto& c : cases) {
    resetLog();
    devservice_control::Fault slow;
    slow.path = c.slowPath;
    slow.delayMs = 5000;
    ASSERT_EQ(control().setFault(slow), 200);
    auto done = std::make_shared<std::promise<std::optional<platform::Error>>>();
    auto future = done->get_future();
    const auto cancel = c.start(done);
    // The held-back request has reached the service.
    const std::string prefix = c.slowPath.back() == '*' ? c.slowPath.substr(0, c.slowPath.size() - 1) : c.slowPath;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto reached = [&] {
      for (const auto& r : requests())
        if (r.path.rfind(prefix, 0) == 0) return true;
      return false;
    };
    while (!reached() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(reached()) << c.name;
    cancel();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(2)), std::future_status::ready) << c.name << " still running";
    const auto error = future.get();
    ASSERT_TRUE(error.has_value()) << c.name << " completed as if answered";
    EXPECT_TRUE(error->is(platform::kURLErrorDomain, platform::url_error::kCancelled))
        << c.name << ": " << error->description();
  }
  EXPECT_EQ(filesIn(temporary), filesBefore) << "a cancelled fetch left its file";
}

TEST_F(ExtensionRequestsTest, EnumeratorSelection) {
  // The root container: a folder enumerator of the empty path.
  auto calls = enumerate(platform::ItemIdentifier::rootContainer());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(filenames(calls[0].items), (std::vector<std::string>{"Kestro"}));
  // The working set: its own enumerator (nothing listed, nothing tracked under it yet).
  resetLog();
  calls = enumerate(platform::ItemIdentifier::workingSet());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(filenames(calls[0].items), (std::vector<std::string>{"Kestro"}));
  // A file's identifier still gets a folder enumerator; its listing is the service's answer.
  calls = enumerate(id("Kestro/Mis archivos/report.pdf"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "finishEnumeratingWithError");

  for (const auto& refused :
       {platform::ItemIdentifier{"file:1"}, platform::ItemIdentifier{"path:%%"}, id(std::string("Kestro/a\0b", 10))}) {
    const auto enumerator = extension().enumerator(refused, {});
    ASSERT_FALSE(enumerator.has_value()) << refused.rawValue;
    EXPECT_TRUE(enumerator.error().is(platform::kFileProviderErrorDomain, kNoSuchItem));
  }
}

TEST_F(ExtensionRequestsTest, CompletionComesBeforeTheProgressIsCompleted) {
  // The handler waits until the caller holds the progress object, then reads
  // it: still 0 of 1. A handler called before the request returned its
  // progress never gets it and fails the wait.
  auto handedOver = std::make_shared<std::promise<std::shared_ptr<platform::Progress>>>();
  auto observed = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  auto progress = extension().item(
      id("Kestro/Mis archivos/report.pdf"), {},
      [handedOver, observed](std::shared_ptr<const platform::FileProviderItem>, std::optional<platform::Error>) {
        auto given = handedOver->get_future();
        if (given.wait_for(kRequestBound) != std::future_status::ready) return observed->set_value(std::nullopt);
        observed->set_value(given.get()->completedUnitCount());
      });
  EXPECT_EQ(progress->totalUnitCount(), 1);
  handedOver->set_value(progress);
  auto future = observed->get_future();
  ASSERT_EQ(future.wait_for(2 * kRequestBound), std::future_status::ready);
  const auto completed = future.get();
  ASSERT_TRUE(completed.has_value()) << "the handler ran before the request returned its progress";
  EXPECT_EQ(*completed, 0);
  EXPECT_TRUE(progressCompletes(progress));
}

TEST_F(ExtensionRequestsTest, ARequestOutlivesTheExtensionObject) {
  auto done = std::make_shared<std::promise<bool>>();
  auto progress = extension().item(id("Kestro/Mis archivos/report.pdf"), {},
                                   [done](std::shared_ptr<const platform::FileProviderItem> item,
                                          std::optional<platform::Error>) { done->set_value(item != nullptr); });
  extension_->invalidate();
  extension_.reset();
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(kRequestBound), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(progressCompletes(progress));
}

TEST_F(ExtensionRequestsTest, SessionWrittenByTheHostSideIsReadInsideThePlugin) {
  // This process has no bundle, so it computes the extension's container from
  // the host's identifier; the plug-in finds its own bundle's identifier. Both
  // name the same folder.
  const std::string support = drive_core::DriveSupportFolder::directory(false).value();
  EXPECT_EQ(support, home_.path() + "/Library/Containers/" KESTRO_HOST_BUNDLE_IDENTIFIER
                                    ".file-provider/Data/Library/Application Support/KestroDesktopDrive");
  EXPECT_TRUE(std::filesystem::exists(support + "/session-d1.json"));
  ASSERT_EQ(enumerate(id("Kestro/Mis archivos")).size(), 2u);
  // And the snapshots the plug-in keeps are in that folder too.
  EXPECT_TRUE(std::filesystem::exists(support + "/EnumerationSnapshots/ZDE.json"));
}

TEST_F(ExtensionRequestsTest, ListedNamesAndPathsAreOutsideInput) {
  // The service lists names that would leave a folder, or hold a NUL. The
  // extension shows them as they are (it never makes a file of a name, and a
  // path only becomes an identifier), and a fetch still writes only a file
  // named by a UUID inside the temporary folder.
  const std::string list =
      R"({"success":true,"result":[)"
      R"({"path":"Kestro/Mis archivos/report.pdf","name":"../../../escaped.pdf","type":"file","mediaType":"x"},)"
      R"({"path":"Kestro/Mis archivos/../../etc","name":"a/b","type":"directory","mediaType":"x"},)"
      R"({"path":"Kestro/Mis archivos/n\u0000ul","name":"n\u0000ul","type":"file","mediaType":"x"},)"
      R"({"path":"/","name":"..","type":"directory","mediaType":"x"}]})";
  fault("/api/desktop-drive/list", 200, list);
  const auto calls = enumerate(id("Kestro/Mis archivos"));
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].items.size(), 4u);
  EXPECT_EQ(calls[0].items[0].filename, "../../../escaped.pdf");
  EXPECT_EQ(calls[0].items[1].filename, "a/b");
  EXPECT_EQ(calls[0].items[1].identifier, id("Kestro/Mis archivos/../../etc").rawValue);
  EXPECT_EQ(calls[0].items[2].filename, std::string("n\0ul", 4));
  EXPECT_EQ(calls[0].items[3].filename, "..");
  EXPECT_EQ(calls[0].items[3].identifier, id("/").rawValue);

  // A folder path holding a NUL gets no enumerator (it could name the
  // snapshot store's reserved key).
  EXPECT_FALSE(extension().enumerator(id(std::string("\0working-set", 12)), {}).has_value());

  fault("/api/desktop-drive/list", 200, list);
  const auto fetched = fetch(id("Kestro/Mis archivos/report.pdf"));
  ASSERT_TRUE(fetched.url.has_value()) << fetched.error->description();
  EXPECT_EQ(fetched.item->filename, "../../../escaped.pdf");
  const auto temporary = platform::FileProviderManager::managerForDomain(domain_)->temporaryDirectoryURL().value();
  EXPECT_EQ(std::filesystem::path(*fetched.url).parent_path(), std::filesystem::path(temporary));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(temporary) / "../../../escaped.pdf"));
}

}  // namespace
}  // namespace extension_test
