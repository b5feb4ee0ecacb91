/*
 * Drives the file provider manager against a registry and folders in a temporary home, and
 * compares what callers are told with what the registry recorded. Operations go through the
 * blocking wrappers in manager_calls, while recordOf reads the registry's contents behind the
 * public interface. The fixture builds a TempHome for each test, so no domain carries over from
 * one test to the next. Near the end, two file systems derived from ForwardingFileSystem make
 * single steps fail, which brings out the order of the registry write and the folder removal.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "domain_registry.h"
#include "forwarding_file_system.h"
#include "manager_calls.h"
#include "platform/file_provider_manager.h"
#include "registry_file.h"
#include "temp_home.h"

using platform::FileProviderDomain;
using platform::FileProviderManager;
using platform::ItemIdentifier;

namespace {

// Where only the identifier counts, as in lookups through recordOf, callers pass an empty display
// name.
FileProviderDomain domain(std::string identifier, std::string displayName) {
  return {platform::DomainIdentifier{std::move(identifier)}, std::move(displayName)};
}

// Finds the record by identifier alone and returns the first match; provider and display name play
// no part. For an identifier that is not registered it marks the test as failed and returns a
// default record, so the caller runs on with empty fields instead of stopping here.
platform::FileProviderDomainRecord recordOf(const FileProviderDomain& d) {
  auto contents = platform::linux_impl::DomainRegistry::contents();
  EXPECT_TRUE(contents);
  for (const auto& r : contents->domains) {
    if (r.domain.identifier == d.identifier) return r;
  }
  ADD_FAILURE() << "not registered: " << d.identifier.rawValue;
  return {};
}

class FileProviderManagerTest : public ::testing::Test {
 protected:
  // Appends the name exactly as given, so "Kestro" gives the home's CloudStorage folder, then the
  // provider name, a hyphen and "Kestro". A replaced character or a collision number must already
  // be in the argument.
  std::string expectedRoot(const std::string& displayName) const {
    return home_.path() + "/CloudStorage/" + FileProviderManager::currentProviderName() + "-" + displayName;
  }

  // A member rather than a local of each test, so the home exists before the test body starts and
  // is given up only after it ends.
  TempHome home_;
};

TEST_F(FileProviderManagerTest, AnAddedDomainIsListedWithItsFolderCreated) {
  const auto d = domain("drive-1", "Kestro");
  // The completion runs once, on a thread of the manager's own.
  ASSERT_FALSE(manager_calls::add(d));
  // waitFor stores the completion's thread in a thread-local of the caller, so this must be read
  // on the thread that made the call and before its next waitFor.
  EXPECT_NE(manager_calls::lastCompletionThread, std::this_thread::get_id());

  auto listed = manager_calls::domains();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<FileProviderDomain>{d});

  const auto r = recordOf(d);
  EXPECT_EQ(r.provider, FileProviderManager::currentProvider());
  EXPECT_TRUE(r.connected);
  EXPECT_FALSE(r.disconnectReason);
  EXPECT_TRUE(r.signals.empty());
  // The folder is named after the display name, not after the identifier "drive-1".
  EXPECT_EQ(r.userVisibleRoot, expectedRoot("Kestro"));
  EXPECT_TRUE(std::filesystem::is_directory(r.userVisibleRoot));

  auto manager = FileProviderManager::managerForDomain(d);
  ASSERT_TRUE(manager);
  auto [url, error] = manager_calls::userVisibleURL(*manager, ItemIdentifier::rootContainer());
  ASSERT_FALSE(error);
  EXPECT_EQ(url, r.userVisibleRoot);
}

TEST_F(FileProviderManagerTest, FolderNamesStayOneFolderAndNeverCollide) {
  ASSERT_FALSE(manager_calls::add(domain("a", "Kestro")));
  ASSERT_FALSE(manager_calls::add(domain("b", "Kestro")));
  ASSERT_FALSE(manager_calls::add(domain("c", "Equipo/Ventas")));
  // The empty display names do no harm because recordOf compares identifiers only. The second
  // "Kestro" gets " 2" appended, and the slash in "Equipo/Ventas" turns into a colon, since a
  // slash would split the name into two nested folders.
  EXPECT_EQ(recordOf(domain("a", "")).userVisibleRoot, expectedRoot("Kestro"));
  EXPECT_EQ(recordOf(domain("b", "")).userVisibleRoot, expectedRoot("Kestro 2"));
  EXPECT_EQ(recordOf(domain("c", "")).userVisibleRoot, expectedRoot("Equipo:Ventas"));
}

TEST_F(FileProviderManagerTest, AddingARegisteredIdentifierOnlyRenamesIt) {
  const auto d = domain("drive-1", "Kestro");
  ASSERT_FALSE(manager_calls::add(d));
  auto manager = FileProviderManager::managerForDomain(d);
  // The signal gives the record something to lose: if the second add wrote a fresh record, the
  // count of signals checked at the end would be 0 instead of 1.
  ASSERT_FALSE(
      manager_calls::waitFor([&](auto done) { manager->signalEnumerator(ItemIdentifier::workingSet(), done); }));
  ASSERT_FALSE(manager_calls::add(domain("drive-1", "Renamed")));
  const auto r = recordOf(d);
  EXPECT_EQ(r.domain.displayName, "Renamed");
  // The root keeps the name it was created with, so a path handed out before the rename still
  // leads to the domain's folder.
  EXPECT_EQ(r.userVisibleRoot, expectedRoot("Kestro"));
  EXPECT_EQ(r.signals.size(), 1u);
}

TEST_F(FileProviderManagerTest, DisconnectKeepsTheReasonAndReconnectClearsIt) {
  const auto d = domain("drive-1", "Kestro");
  ASSERT_FALSE(manager_calls::add(d));
  auto manager = FileProviderManager::managerForDomain(d);
  // The two escaped bytes are one accented letter in UTF-8, and the reason must come back from the
  // registry byte for byte.
  ASSERT_FALSE(manager_calls::waitFor([&](auto done) { manager->disconnect("Sin conexi\xC3\xB3n.", done); }));
  EXPECT_FALSE(recordOf(d).connected);
  EXPECT_EQ(recordOf(d).disconnectReason, "Sin conexi\xC3\xB3n.");

  ASSERT_FALSE(manager_calls::waitFor([&](auto done) { manager->reconnect(done); }));
  EXPECT_TRUE(recordOf(d).connected);
  EXPECT_FALSE(recordOf(d).disconnectReason);
}

TEST_F(FileProviderManagerTest, SignalsAreRecordedOldestFirst) {
  const auto d = domain("drive-1", "Kestro");
  ASSERT_FALSE(manager_calls::add(d));
  auto manager = FileProviderManager::managerForDomain(d);
  // The working set stands both first and last, so four signals name three distinct containers. A
  // registry that merged repeats would hold three entries and fail the comparison below.
  const std::vector<ItemIdentifier> sent = {ItemIdentifier::workingSet(), ItemIdentifier{"path:YQ=="},
                                            ItemIdentifier::rootContainer(), ItemIdentifier::workingSet()};
  for (const auto& container : sent) {
    ASSERT_FALSE(manager_calls::waitFor([&](auto done) { manager->signalEnumerator(container, done); }));
  }
  EXPECT_EQ(recordOf(d).signals, sent);
  // The count is a field of its own beside the list, so it is checked separately.
  EXPECT_EQ(recordOf(d).signalCount, 4);
}

TEST_F(FileProviderManagerTest, CallsOnAnUnregisteredDomainReportIt) {
  const auto d = domain("never-added", "Kestro");
  // A manager is handed out even for a domain that was never added. The missing registration shows
  // only in the error that each later call passes to its completion.
  auto manager = FileProviderManager::managerForDomain(d);
  ASSERT_TRUE(manager);
  // These three operations share one completion type and can run in a loop; getUserVisibleURL also
  // delivers a URL, so it is checked apart below.
  const std::vector<std::function<void(FileProviderManager::Completion)>> calls = {
      [&](auto done) { manager->disconnect("x", done); },
      [&](auto done) { manager->reconnect(done); },
      [&](auto done) { manager->signalEnumerator(ItemIdentifier::workingSet(), done); },
  };
  for (const auto& call : calls) {
    auto error = manager_calls::waitFor(call);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, platform::fileprovider_error::kProviderDomainNotFound))
        << error->description();
  }
  auto [url, error] = manager_calls::userVisibleURL(*manager, ItemIdentifier::rootContainer());
  EXPECT_FALSE(url);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, platform::fileprovider_error::kProviderDomainNotFound));
  // Removing what is not there succeeds and registers nothing.
  EXPECT_FALSE(manager_calls::remove(d));
  EXPECT_TRUE(platform::linux_impl::DomainRegistry::contents()->domains.empty());
}

TEST_F(FileProviderManagerTest, OnlyTheRootHasAUserVisibleURL) {
  const auto d = domain("drive-1", "Kestro");
  ASSERT_FALSE(manager_calls::add(d));
  auto manager = FileProviderManager::managerForDomain(d);
  // The domain itself is registered, so the error must be about the item and not about the domain.
  auto [url, error] = manager_calls::userVisibleURL(*manager, ItemIdentifier{"path:YQ=="});
  EXPECT_FALSE(url);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kFileProviderErrorDomain, platform::fileprovider_error::kNoSuchItem));

  // A root folder the user deleted comes back when asked for.
  std::filesystem::remove(recordOf(d).userVisibleRoot);
  // The folder has to be back by the time the completion runs, because the caller may use the path
  // at once.
  auto [again, error2] = manager_calls::userVisibleURL(*manager, ItemIdentifier::rootContainer());
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::filesystem::is_directory(*again));
}

TEST_F(FileProviderManagerTest, RemovalKeepsTheLastReasonAndOnlyAnEmptyFolderGoes) {
  const auto empty = domain("empty", "Vac\xC3\xADo");
  const auto used = domain("used", "Usado");
  // Each domain is disconnected with a reason before it is removed, because removal carries the
  // record over to removedDomains and the reason has to travel with it.
  for (const auto& d : {empty, used}) {
    ASSERT_FALSE(manager_calls::add(d));
    auto manager = FileProviderManager::managerForDomain(d);
    ASSERT_FALSE(manager_calls::waitFor([&](auto done) { manager->disconnect("Adi\xC3\xB3s.", done); }));
  }
  // Both roots must be read before the removals: recordOf finds registered domains only and would
  // fail the test afterwards.
  const std::string usedRoot = recordOf(used).userVisibleRoot;
  const std::string emptyRoot = recordOf(empty).userVisibleRoot;
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the removal examines the folder.
  std::ofstream(usedRoot + "/notes.txt") << "mine";

  ASSERT_FALSE(manager_calls::remove(empty));
  ASSERT_FALSE(manager_calls::remove(used));

  auto contents = platform::linux_impl::DomainRegistry::contents();
  ASSERT_TRUE(contents);
  EXPECT_TRUE(contents->domains.empty());
  ASSERT_EQ(contents->removedDomains.size(), 2u);
  // Removed records stand in the order of removal, so "empty" comes first and "used" second.
  EXPECT_EQ(contents->removedDomains[0].domain, empty);
  EXPECT_EQ(contents->removedDomains[1].domain, used);
  EXPECT_EQ(contents->removedDomains[1].disconnectReason, "Adi\xC3\xB3s.");
  EXPECT_FALSE(std::filesystem::exists(emptyRoot));
  EXPECT_TRUE(std::filesystem::exists(usedRoot + "/notes.txt"));
  auto listed = manager_calls::domains();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(FileProviderManagerTest, OtherProvidersDomainsAreNotListed) {
  // Another application's domain, as its own host tool would have recorded it.
  auto path = FileProviderManager::registryPath();
  ASSERT_TRUE(path);
  // Writing through RegistryFile goes around the manager, whose add would record the current
  // provider as the owner. Returning ok() is what makes update write the changed contents.
  ASSERT_TRUE(platform::linux_impl::RegistryFile(*path).update([](platform::FileProviderRegistryContents& c) {
    platform::FileProviderDomainRecord other;
    other.provider = "com.example.other";
    other.domain = domain("drive-1", "Other");
    other.userVisibleRoot = "/nowhere";
    c.domains.push_back(other);
    return platform::ok();
  }));
  ASSERT_FALSE(manager_calls::add(domain("drive-1", "Kestro")));

  auto listed = manager_calls::domains();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<FileProviderDomain>{domain("drive-1", "Kestro")});
  // contents() spans all providers and so counts both records, while the listing above is limited
  // to the current one.
  EXPECT_EQ(platform::linux_impl::DomainRegistry::contents()->domains.size(), 2u);
  // The same identifier under another provider is a different domain.
  EXPECT_EQ(recordOf(domain("drive-1", "")).provider, "com.example.other");
}

TEST_F(FileProviderManagerTest, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
  // The byte 0xFF cannot occur anywhere in UTF-8.
  auto error = manager_calls::add(domain("bad\xFF", "Kestro"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileWriteInapplicableStringEncoding));
  // The byte 0xC3 opens a two-byte sequence that the end of the text cuts short, and this time the
  // display name is at fault while the identifier is valid.
  error = manager_calls::add(domain("ok", "bad\xC3"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(platform::linux_impl::DomainRegistry::contents()->domains.empty());
}

TEST_F(FileProviderManagerTest, EachDomainHasAWritableTemporaryFolderOfItsOwn) {
  // Neither domain is added first, so a temporary folder does not depend on registration. The
  // identifiers "a/b" and "a" are a pair whose folders would lie one inside the other if an
  // identifier were used as a path unchanged.
  auto first = FileProviderManager::managerForDomain(domain("a/b", "A"))->temporaryDirectoryURL();
  auto second = FileProviderManager::managerForDomain(domain("a", "A"))->temporaryDirectoryURL();
  ASSERT_TRUE(first) << first.error().description();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with(home_.path() + "/.local/state/kestro-fileprovider/"));
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits. What remains must give the owner full access and group and
  // others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(*first + "/download") << "bytes";
  EXPECT_TRUE(std::filesystem::exists(*first + "/download"));
  // Asking again gives the same folder, with what it holds.
  EXPECT_EQ(FileProviderManager::managerForDomain(domain("a/b", "A"))->temporaryDirectoryURL(), *first);
}

// Sees the registry at the moment the domain's folder is removed, and fails
// that removal as a file system would.
class FolderRemovalWitness : public ForwardingFileSystem {
 public:
  // Takes a copy of the registry during the call, since the test itself gets to look only after
  // the whole removal is over. Nothing is deleted here, so the folder is still on disk when the
  // error comes back.
  platform::Status removeDirectoryIfEmpty(const std::string& path) override {
    removed.push_back(path);
    registryAtRemoval = platform::linux_impl::DomainRegistry::contents().value();
    return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileWriteNoPermission, "refused"));
  }
  std::vector<std::string> removed;
  platform::FileProviderRegistryContents registryAtRemoval;
};

// The folder goes through the file system, after the registry no longer names
// the domain, and a failure to remove it is reported.
TEST_F(FileProviderManagerTest, RemovalTakesTheFolderAfterTheRegistryWriteAndReportsItsFailure) {
  const auto d = domain("drive-1", "Kestro");
  ASSERT_FALSE(manager_calls::add(d));
  const std::string root = recordOf(d).userVisibleRoot;
  std::optional<platform::Error> error;
  std::vector<std::string> removed;
  platform::FileProviderRegistryContents atRemoval;
  {
    // The witness is passed to no call; it takes effect by existing, so the block limits it to
    // this one removal. What it saw is copied out before it is destroyed.
    FolderRemovalWitness witness;
    error = manager_calls::remove(d);
    removed = witness.removed;
    atRemoval = witness.registryAtRemoval;
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileWriteNoPermission));
  EXPECT_EQ(removed, std::vector<std::string>{root});
  // The copy was taken inside the folder step. If the domain is already gone from it, the registry
  // write must have come first.
  EXPECT_TRUE(atRemoval.domains.empty()) << "the folder went before the registry was written";
  ASSERT_EQ(atRemoval.removedDomains.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(root));
  // Removing again is no error: the domain is gone already.
  EXPECT_FALSE(manager_calls::remove(d));
}

// A failed registry write keeps the domain and its folder.
TEST_F(FileProviderManagerTest, AFailedRemovalKeepsTheFolder) {
  const auto d = domain("drive-1", "Kestro");
  ASSERT_FALSE(manager_calls::add(d));
  const std::string root = recordOf(d).userVisibleRoot;
  // Lets an atomic write begin as usual but refuses the file it needs, so the failure comes in the
  // middle of the registry write.
  struct FailingWrites : ForwardingFileSystem {
    // The writer's steps through this file system, so the failure is seen.
    platform::Result<std::unique_ptr<platform::AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                                   std::uint32_t mode) override {
      // The qualified call runs the base class's own implementation on this object, which leads to
      // the createFile below. Plain forwarding would hand the whole write to the other file
      // system, and the refusal would never be met.
      return platform::FileSystem::beginAtomicWrite(path, mode);
    }
    platform::Result<std::unique_ptr<platform::WritableFile>> createFile(const std::string&, std::uint32_t) override {
      return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileWriteOutOfSpace, "full"));
    }
  };
  std::optional<platform::Error> error;
  {
    FailingWrites failing;
    error = manager_calls::remove(d);
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileWriteOutOfSpace));
  // The folder and the listed domain must survive together: the folder step comes after the
  // registry write, and that write failed.
  EXPECT_TRUE(std::filesystem::exists(root));
  EXPECT_EQ(manager_calls::domains()->size(), 1u);
}

// Removing a domain takes its temporary folder: the downloads handed out and
// any a killed fetch left behind.
TEST_F(FileProviderManagerTest, RemovalTakesTheTemporaryFolder) {
  const auto d = domain("drive-1", "Kestro");
  const auto other = domain("drive-2", "Otro");
  for (const auto& each : {d, other}) ASSERT_FALSE(manager_calls::add(each));
  // Both paths are taken before the removal. temporaryDirectoryURL hands out a folder that exists,
  // so asking again afterwards could hide whether the old one was deleted.
  const auto temporary = FileProviderManager::managerForDomain(d)->temporaryDirectoryURL().value();
  const auto kept = FileProviderManager::managerForDomain(other)->temporaryDirectoryURL().value();
  std::ofstream(temporary + "/0F1E2D3C-download") << "bytes";
  std::ofstream(kept + "/download") << "bytes";
  ASSERT_FALSE(manager_calls::remove(d));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  // The second domain stays registered, so its file shows that the removal is limited to the one
  // domain's folder and does not clear the folders of others.
  EXPECT_TRUE(std::filesystem::exists(kept + "/download"));
}

}  // namespace
