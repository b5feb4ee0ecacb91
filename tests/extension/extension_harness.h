#pragma once

// Drives the real extension plug-in, loaded with dlopen exactly as the runtime
// loads it, against a real kestro-devservice on loopback over a folder in a
// temporary home. The session is written where the host tool writes it
// (DriveConfigStore::write in this process, which has no bundle), and the
// extension inside the plug-in reads it from its own bundle's container.

#include <dlfcn.h>
#include <signal.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devservice_control.h"
#include "devservice_process.h"
#include "drive_core/drive_config_store.h"
#include "drive_core/drive_paths.h"
#include "platform/file_provider_replicated_extension.h"
#include "platform/iso8601.h"
#include "temp_home.h"
#include "temporary_folder.h"

namespace extension_test {

// A request that has not answered by then has hung; the bound only keeps a
// broken build from stalling the suite.
inline constexpr auto kRequestBound = std::chrono::seconds(120);

inline platform::FileProviderPluginEntryPoint pluginEntryPoint() {
  static const platform::FileProviderPluginEntryPoint entry = [] {
    void* handle = ::dlopen(KESTRO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load the plug-in: ") + ::dlerror());
    void* symbol = ::dlsym(handle, platform::kFileProviderPluginEntryPoint);
    if (!symbol) throw std::runtime_error("the plug-in has no entry point");
    return reinterpret_cast<platform::FileProviderPluginEntryPoint>(symbol);
  }();
  return entry;
}

inline std::unique_ptr<platform::ReplicatedExtension> createExtension(const platform::FileProviderDomain& domain) {
  return std::unique_ptr<platform::ReplicatedExtension>(pluginEntryPoint()(&domain));
}

// An item's properties as read when the item was handed over.
struct ItemSnapshot {
  std::string identifier;
  std::string parentIdentifier;
  std::string filename;
  std::optional<std::string> contentType;
  std::optional<std::int64_t> documentSize;
  std::optional<std::string> contentModificationDate;
  std::string contentVersion;
  std::string metadataVersion;
  std::uint64_t capabilities = 0;

  static ItemSnapshot of(const platform::FileProviderItem& item) {
    ItemSnapshot s;
    s.identifier = item.itemIdentifier().rawValue;
    s.parentIdentifier = item.parentItemIdentifier().rawValue;
    s.filename = item.filename();
    if (auto type = item.contentType()) s.contentType = type->identifier();
    s.documentSize = item.documentSize();
    if (auto date = item.contentModificationDate()) s.contentModificationDate = platform::formatIso8601Date(*date);
    const auto version = item.itemVersion();
    s.contentVersion = version.contentVersion;
    s.metadataVersion = version.metadataVersion;
    s.capabilities = item.capabilities().rawValue;
    return s;
  }
};

inline std::vector<std::string> filenames(const std::vector<ItemSnapshot>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.filename);
  return names;
}

// One observer call.
struct Call {
  explicit Call(std::string name) : name(std::move(name)) {}
  std::string name;
  std::vector<ItemSnapshot> items;       // didEnumerateItems, didUpdateItems
  std::vector<std::string> identifiers;  // didDeleteItemsWithIdentifiers
  std::optional<std::string> anchor;     // finishEnumeratingChangesUpToSyncAnchor
  bool moreComing = false;
  std::optional<std::string> page;       // finishEnumeratingUpToPage
  std::optional<platform::Error> error;  // finishEnumeratingWithError
};

// Records every observer call; counts the finishing calls, which must be one.
class RecordingObserver final : public platform::EnumerationObserver, public platform::ChangeObserver {
 public:
  void didEnumerateItems(platform::ItemList items) override { record(itemsCall("didEnumerateItems", items), false); }
  void didUpdateItems(platform::ItemList items) override { record(itemsCall("didUpdateItems", items), false); }
  void didDeleteItemsWithIdentifiers(std::vector<platform::ItemIdentifier> identifiers) override {
    Call call("didDeleteItemsWithIdentifiers");
    for (auto& identifier : identifiers) call.identifiers.push_back(identifier.rawValue);
    record(std::move(call), false);
  }
  void finishEnumeratingUpToPage(std::optional<platform::EnumerationPage> nextPage) override {
    Call call("finishEnumeratingUpToPage");
    if (nextPage) call.page = nextPage->bytes;
    record(std::move(call), true);
  }
  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor anchor, bool moreComing) override {
    Call call("finishEnumeratingChangesUpToSyncAnchor");
    call.anchor = anchor.bytes;
    call.moreComing = moreComing;
    record(std::move(call), true);
  }
  void finishEnumeratingWithError(platform::Error error) override {
    Call call("finishEnumeratingWithError");
    call.error = std::move(error);
    record(std::move(call), true);
  }

  // Waits for the finishing call; the calls made so far.
  std::vector<Call> wait() {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, kRequestBound, [this] { return finishes_ > 0; }))
      ADD_FAILURE() << "the enumeration never finished";
    return calls_;
  }
  int finishes() {
    std::lock_guard lock(mutex_);
    return finishes_;
  }
  std::size_t callCount() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  static Call itemsCall(const char* name, const platform::ItemList& items) {
    Call call(name);
    for (const auto& item : items) call.items.push_back(ItemSnapshot::of(*item));
    return call;
  }
  void record(Call call, bool finishing) {
    {
      std::lock_guard lock(mutex_);
      if (finishes_ > 0) ADD_FAILURE() << "observer call " << call.name << " after the finishing call";
      calls_.push_back(std::move(call));
      if (finishing) ++finishes_;
    }
    finished_.notify_all();
  }

  std::mutex mutex_;  // guards calls_ and finishes_
  std::condition_variable finished_;
  std::vector<Call> calls_;
  int finishes_ = 0;
};

inline std::vector<std::string> callNames(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.name);
  return names;
}

// Waits until a progress object reads 1 of 1 (it is completed right after the
// completion handler returns, on the handler's thread).
inline bool progressCompletes(const std::shared_ptr<platform::Progress>& progress) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestBound;
  while (!progress->isFinished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return progress->totalUnitCount() == 1 && progress->completedUnitCount() == 1;
}

struct ItemOutcome {
  std::optional<ItemSnapshot> item;
  std::optional<platform::Error> error;
  int completions = 0;
};

struct FetchOutcome {
  std::optional<std::string> url;
  std::optional<ItemSnapshot> item;
  std::optional<platform::Error> error;
};

using devservice_control::LoggedRequest;

inline std::string makeFolder(std::string path) {
  std::filesystem::create_directories(path);
  return path;
}

// One service for the whole test program, over a folder of its own: the
// plug-in keeps its connections to the service alive for the life of the
// process, so a service per test would wait on them at every stop.
class SharedService {
 public:
  static SharedService& get() {
    static SharedService service;
    return service;
  }
  const std::string& root() const { return root_; }
  DevserviceProcess& process() { return process_; }

 private:
  SharedService()
      : dir_(newTemporaryFolder("kestro-extension")),
        root_(makeFolder(dir_ + "/service")),
        process_(root_, {"--control"}) {}
  ~SharedService() {
    // The plug-in's idle keep-alive connections would hold a graceful stop for
    // the service's whole keep-alive timeout at every test program's end; the
    // service's own tests check its clean exit.
    if (process_.pid() > 0) ::kill(process_.pid(), SIGKILL);
    process_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string root_;
  DevserviceProcess process_;
};

// A fresh home with a session for domain "d1" pointing at the shared service,
// whose drive is emptied to its fixed folders and whose log and faults are
// cleared, and the domain's extension object made by the plug-in.
class ExtensionTest : public testing::Test {
 protected:
  ExtensionTest() : serviceRoot_(SharedService::get().root()), service_(SharedService::get().process()) {
    std::filesystem::remove_all(serviceRoot_ + "/Kestro");
    for (const char* fixed : {"Mis archivos", "Biblioteca", "Proyectos", "Clientes"})
      std::filesystem::create_directories(serviceRoot_ + "/Kestro/" + fixed);
    resetLog();
    domain_ = platform::FileProviderDomain{platform::DomainIdentifier{"d1"}, "Mi Kestro"};
    installSession();
    extension_ = createExtension(domain_);
  }

  // The session the host tool would install: the service's URL and header.
  void installSession() {
    drive_core::DriveSessionConfig session;
    session.baseUrl = service_.baseUrl();
    session.userId = "u1";
    session.authHeaders = {{"authorization", "Bearer dev-token"}};
    ASSERT_TRUE(drive_core::DriveConfigStore::write(session, domain_.identifier));
  }
  void removeSession() { ASSERT_TRUE(drive_core::DriveConfigStore::remove(domain_.identifier)); }

  platform::ReplicatedExtension& extension() { return *extension_; }

  // The folder on disk behind a drive path.
  std::string onDisk(const std::string& drivePath) const { return serviceRoot_ + "/" + drivePath; }
  void writeFile(const std::string& drivePath, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(onDisk(drivePath)).parent_path());
    std::ofstream(onDisk(drivePath), std::ios::binary | std::ios::trunc) << bytes;
  }
  void makeDirectory(const std::string& drivePath) { std::filesystem::create_directories(onDisk(drivePath)); }
  void removeAll(const std::string& drivePath) { std::filesystem::remove_all(onDisk(drivePath)); }
  void rename(const std::string& from, const std::string& to) { std::filesystem::rename(onDisk(from), onDisk(to)); }

  static platform::ItemIdentifier id(std::string_view drivePath) {
    return drive_core::DrivePaths::identifier(drivePath);
  }

  // The service's request log since the last reset, and the reset.
  devservice_control::DevserviceControl control() const {
    return devservice_control::DevserviceControl(service_.baseUrl());
  }
  std::vector<LoggedRequest> requests() { return control().requests(); }
  std::vector<std::string> requestLines() {
    std::vector<std::string> lines;
    for (const auto& r : requests()) lines.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
    return lines;
  }
  void resetLog() { control().reset(); }
  // Makes the service answer the next request to `apiPath` with `status` and `body`.
  void fault(const std::string& apiPath, int status, const std::string& body) {
    control().setFault(devservice_control::Fault::answering(apiPath, status, body));
  }

  // The requests, answered synchronously (the calling thread waits).
  ItemOutcome lookup(const platform::ItemIdentifier& identifier) {
    auto done = std::make_shared<std::promise<ItemOutcome>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto progress = extension().item(
        identifier, {},
        [done, count](std::shared_ptr<const platform::FileProviderItem> item, std::optional<platform::Error> error) {
          ItemOutcome outcome;
          if (item) outcome.item = ItemSnapshot::of(*item);
          outcome.error = std::move(error);
          if (count->fetch_add(1) == 0) return done->set_value(std::move(outcome));
          ADD_FAILURE() << "item lookup completed twice";
        });
    auto future = done->get_future();
    if (future.wait_for(kRequestBound) != std::future_status::ready) {
      ADD_FAILURE() << "item lookup never completed";
      return {};
    }
    ItemOutcome outcome = future.get();
    EXPECT_TRUE(progressCompletes(progress));
    outcome.completions = count->load();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_NE(outcome.item.has_value(), outcome.error.has_value()) << "an item or an error, never both";
    return outcome;
  }

  FetchOutcome fetch(const platform::ItemIdentifier& identifier,
                     std::optional<platform::ItemVersion> version = std::nullopt) {
    auto done = std::make_shared<std::promise<FetchOutcome>>();
    auto progress = extension().fetchContents(
        identifier, version, {},
        [done](std::optional<std::string> url, std::shared_ptr<const platform::FileProviderItem> item,
               std::optional<platform::Error> error) {
          FetchOutcome outcome;
          outcome.url = std::move(url);
          if (item) outcome.item = ItemSnapshot::of(*item);
          outcome.error = std::move(error);
          done->set_value(std::move(outcome));
        });
    auto future = done->get_future();
    if (future.wait_for(kRequestBound) != std::future_status::ready) {
      ADD_FAILURE() << "content fetch never completed";
      return {};
    }
    FetchOutcome outcome = future.get();
    EXPECT_TRUE(progressCompletes(progress));
    if (outcome.error) {
      EXPECT_FALSE(outcome.url.has_value());
      EXPECT_FALSE(outcome.item.has_value());
    }
    return outcome;
  }

  std::shared_ptr<platform::FileProviderEnumerator> enumeratorFor(const platform::ItemIdentifier& container) {
    auto enumerator = extension().enumerator(container, {});
    if (!enumerator) {
      ADD_FAILURE() << "no enumerator: " << enumerator.error().description();
      return nullptr;
    }
    return *enumerator;
  }

  std::vector<Call> enumerate(const platform::ItemIdentifier& container,
                              platform::EnumerationPage page = platform::EnumerationPage::initialPageSortedByName()) {
    auto enumerator = enumeratorFor(container);
    if (!enumerator) return {};
    auto observer = std::make_shared<RecordingObserver>();
    enumerator->enumerateItems(observer, page);
    return observer->wait();
  }

  std::vector<Call> changes(const platform::ItemIdentifier& container, const std::string& anchor) {
    auto enumerator = enumeratorFor(container);
    if (!enumerator) return {};
    auto observer = std::make_shared<RecordingObserver>();
    enumerator->enumerateChanges(observer, platform::SyncAnchor{anchor});
    return observer->wait();
  }

  std::optional<std::string> currentAnchor(const platform::ItemIdentifier& container) {
    auto enumerator = enumeratorFor(container);
    if (!enumerator) return std::nullopt;
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    enumerator->currentSyncAnchor([done](std::optional<platform::SyncAnchor> anchor) {
      done->set_value(anchor ? std::optional(anchor->bytes) : std::nullopt);
    });
    auto future = done->get_future();
    if (future.wait_for(kRequestBound) != std::future_status::ready) {
      ADD_FAILURE() << "current anchor never answered";
      return std::nullopt;
    }
    return future.get();
  }

  TempHome home_;
  std::string serviceRoot_;
  DevserviceProcess& service_;
  platform::FileProviderDomain domain_;
  std::unique_ptr<platform::ReplicatedExtension> extension_;
};

}  // namespace extension_test
