// The session file, the snapshot file and the domain registry after a power
// loss at every step of a write that replaces them: each holds the old
// document or the new one, whole, never nothing and never a part; and once a
// write has reported success, the new one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "drive_core/drive_config_store.h"
#include "drive_core/drive_enumeration_snapshot_store.h"
#include "power_loss_file_system.h"
#include "registry_file.h"
#include "temp_home.h"

namespace {

using drive_core::DriveConfigStore::read;
using drive_core::DriveConfigStore::write;

const platform::DomainIdentifier kDomain{"drive-1"};

// One file's write: `setUp` leaves the old document (on the disk), `change`
// replaces it with the new one, and `contents` reads back which of the two the
// file holds ("old", "new"), or why it holds neither.
struct Case {
  const char* file;
  std::function<void()> setUp;
  std::function<platform::Status()> change;
  std::function<std::string()> contents;
};

drive_core::DriveSessionConfig session(const std::string& user) {
  drive_core::DriveSessionConfig config;
  config.baseUrl = "https://service.example/";
  config.userId = user;
  config.authHeaders = {{"authorization", "Bearer " + user}};
  return config;
}

std::string registryPath() { return platform::FileProviderManager::registryPath().value(); }

platform::Status registerDomain(const std::string& name) {
  return platform::linux_impl::RegistryFile(registryPath()).update([&](platform::FileProviderRegistryContents& c) {
    c.domains.clear();
    platform::FileProviderDomainRecord record;
    record.provider = "com.example.host";
    record.domain = {kDomain, name};
    record.userVisibleRoot = "/home/u/CloudStorage/Host-" + name;
    c.domains.push_back(record);
    return platform::ok();
  });
}

std::vector<Case> cases() {
  return {
      {"session", [] { ASSERT_TRUE(write(session("old"), kDomain)); }, [] { return write(session("new"), kDomain); },
       [] {
         auto config = read(kDomain);
         if (!config) return "unreadable: " + config.error().description();
         return config->userId.value_or("no user");
       }},
      {"snapshot",
       [] {
         ASSERT_TRUE(drive_core::DriveEnumerationSnapshotStore().save(kDomain, "A", {platform::ItemIdentifier{"old"}}));
       },
       [] {
         auto anchor =
             drive_core::DriveEnumerationSnapshotStore().save(kDomain, "A", {platform::ItemIdentifier{"new"}});
         return anchor ? platform::ok() : platform::Status(platform::fail(anchor.error()));
       },
       []() -> std::string {
         drive_core::DriveEnumerationSnapshotStore store;
         auto anchor = store.currentAnchor(kDomain, "A");
         if (!anchor) return "unreadable: " + anchor.error().description();
         if (!*anchor) return "no snapshot";
         auto ids = store.identifiers(kDomain, "A", **anchor);
         if (!ids || !*ids || (*ids)->size() != 1) return "damaged snapshot";
         return (*ids)->begin()->rawValue;
       }},
      {"registry", [] { ASSERT_TRUE(registerDomain("old")); }, [] { return registerDomain("new"); },
       []() -> std::string {
         auto contents = platform::linux_impl::RegistryFile(registryPath()).read();
         if (!contents) return "unreadable: " + contents.error().description();
         if (contents->domains.size() != 1) return "no domain";
         return contents->domains[0].domain.displayName;
       }},
  };
}

TEST(PowerLoss, EachFileIsTheOldOrTheNewDocumentAfterAPowerLossAtAnyStepOfItsWrite) {
  for (const auto& c : cases()) {
    int steps = 0;
    for (;; ++steps) {
      ASSERT_LT(steps, 100) << c.file << ": the write never finished";
      TempHome home;
      c.setUp();
      ASSERT_EQ(c.contents(), "old") << c.file;
      platform::Status changed = platform::ok();
      bool died = false;
      {
        PowerLossFileSystem disk(steps);
        changed = c.change();
        died = disk.died();
        disk.losePower();
      }
      const std::string after = c.contents();
      if (!died) {
        // The write ran to its end and said so: the new document must stay.
        ASSERT_TRUE(changed) << c.file << ": " << changed.error().description();
        EXPECT_EQ(after, "new") << c.file << ": a power loss after the write succeeded lost it";
        break;
      }
      EXPECT_FALSE(changed) << c.file << " step " << steps;
      EXPECT_TRUE(after == "old" || after == "new") << c.file << " step " << steps << ": " << after;
    }
    // create, write, sync, close, rename and sync the folder at least.
    EXPECT_GE(steps, 6) << c.file;
  }
}

}  // namespace
