/*
 * Binds the tools' runs and the test's own file access to one private tree: `home_` supplies the
 * root, and environment() hands it to the host tool and the control tool alike. A test acts
 * through host(), then looks at the outcome through domains(), which parses the control tool's
 * JSON, or through the path helpers together with readFileBytes() and permissions(). State lives
 * on disk between runs, so the order of host() calls inside a test is what builds up a scenario.
 * Files can also be planted or altered between runs with writeFileBytes() and leaveSnapshot().
 */
#pragma once

// A temporary home for runs of the built host tool, and readers of what the
// runs leave behind: the registry as `fileproviderctl domains` prints it, the
// session file and the snapshot file.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "drive_core/bundle_identifiers.h"
#include "drive_core/drive_enumeration_snapshot_store.h"
#include "host_process.h"
#include "platform/error.h"
#include "temp_home.h"

// One entry of either list. A JSON null reason becomes nullopt, and signals keep their printed
// order and their repeats, so a test can count how often a domain was signalled.
struct ListedDomain {
  std::string identifier;
  std::string displayName;
  bool connected = false;
  std::optional<std::string> disconnectReason;
  std::string userVisibleRoot;
  std::vector<std::string> signals;
};

struct DomainListing {
  std::vector<ListedDomain> domains;
  std::vector<ListedDomain> removedDomains;

  // Looks among the current domains only, not the removed ones. The pointer aims into this
  // listing's vector, so the listing must be kept in a variable for as long as the result is used.
  const ListedDomain* find(const std::string& identifier) const {
    for (const auto& d : domains) {
      if (d.identifier == identifier) return &d;
    }
    return nullptr;
  }
};

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one checks for existence as well.
inline std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made first, which lets a test plant a file before any run has created its
// directory. Earlier content is dropped.
inline void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The line the host tool writes for an error without a description of its own.
inline std::string errorLine(std::string_view domain, std::int64_t code) {
  return platform::Error(domain, code).description() + "\n";
}

class HostFixture : public ::testing::Test {
 protected:
  static constexpr const char* kHost = KESTRO_HOST_EXECUTABLE;
  static constexpr const char* kControl = KESTRO_FILEPROVIDERCTL;

  // XDG_STATE_HOME is set as well as HOME: runProcess() passes on the test's own environment, and
  // a value inherited from there would otherwise send the registry outside the temporary home.
  EnvironmentChanges environment() const { return {{"HOME", home_.path()}, {"XDG_STATE_HOME", stateHome()}}; }

  std::string stateHome() const { return home_.path() + "/.local/state"; }
  std::string registryPath() const { return stateHome() + "/kestro-fileprovider/domains.json"; }

  // `extra` is applied last, so it wins over environment(), and a nullopt in it removes a
  // variable. `program` may be the path answered by layOutBundle(), to run a copied build against
  // the same home.
  ProcessResult host(const std::vector<std::string>& arguments, const std::string& input = {},
                     EnvironmentChanges extra = {}, const std::string& program = kHost) const {
    EnvironmentChanges env = environment();
    for (auto& [name, value] : extra) env[name] = value;
    return runProcess(program, arguments, input, env);
  }

  std::string supportDirectory() const {
    return home_.path() + "/Library/Containers/" + std::string(drive_core::hostBundleIdentifier) +
           ".file-provider/Data/Library/Application Support/KestroDesktopDrive";
  }
  std::string sessionPath(const std::string& domain) const {
    return supportDirectory() + "/session-" + domain + ".json";
  }
  // The store itself names the file, so this path follows its naming rule instead of repeating it.
  std::string snapshotPath(const std::string& domain) const {
    return supportDirectory() + "/EnumerationSnapshots/" +
           drive_core::DriveEnumerationSnapshotStore::snapshotFileName(platform::DomainIdentifier{domain});
  }
  // A snapshot file as the extension would have left it.
  void leaveSnapshot(const std::string& domain) const { writeFileBytes(snapshotPath(domain), R"({"paths":{}})"); }

  // Another build of the application: a bundle named `bundleName` (such as
  // "Kestro Desktop Beta.app") under the home, holding a copy of the host
  // tool and the same Info file. Answers the copy's path.
  std::string layOutBundle(const std::string& bundleName) const {
    // The tool sits in Contents/MacOS, so two steps up from the executable reach Contents, where
    // Info.json lies: X.app/Contents/MacOS/tool leads to X.app/Contents/Info.json.
    const std::filesystem::path original(kHost);
    const std::filesystem::path bundle = std::filesystem::path(home_.path()) / "Apps" / bundleName;
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::copy_file(original.parent_path().parent_path() / "Info.json", bundle / "Contents/Info.json",
                               std::filesystem::copy_options::overwrite_existing);
    const std::filesystem::path copy = bundle / "Contents/MacOS" / original.filename();
    // Overwriting allows the same bundle name to be laid out twice in one test. The copy keeps the
    // file's mode, and with it the right to execute.
    std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing);
    return copy.string();
  }

  std::string cloudStorage(const std::string& leaf) const { return home_.path() + "/CloudStorage/" + leaf; }

  // The registry as `fileproviderctl domains` shows it.
  DomainListing domains() const {
    const auto result = runProcess(kControl, {"domains"}, {}, environment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    DomainListing listing;
    // The parser owns the memory behind `doc` and every string view taken from it. Whatever goes
    // into the listing is therefore copied into strings before this function returns.
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(result.out).get(doc)) {
      ADD_FAILURE() << "not JSON: " << result.out;
      return listing;
    }
    // simdjson's get() answers an error code that is zero on success, hence EXPECT_FALSE. A
    // missing or non-text field is recorded as a failure and read as "".
    auto text = [](simdjson::dom::object object, std::string_view key) {
      std::string_view value;
      EXPECT_FALSE(object[key].get(value)) << key;
      return std::string(value);
    };
    // An ASSERT returns from this lambda alone: entries read so far stay in `out`, and the other
    // list is still read, with the test already marked as failed.
    auto readList = [&](std::string_view key, std::vector<ListedDomain>& out) {
      simdjson::dom::array array;
      ASSERT_FALSE(doc[key].get(array)) << key;
      for (simdjson::dom::element element : array) {
        simdjson::dom::object object;
        ASSERT_FALSE(element.get(object));
        ListedDomain d;
        d.identifier = text(object, "identifier");
        d.displayName = text(object, "displayName");
        EXPECT_FALSE(object["connected"].get(d.connected));
        simdjson::dom::element reason;
        // The key must be present even when there is no reason: null is accepted, a missing key is
        // a failure.
        ASSERT_FALSE(object["disconnectReason"].get(reason));
        if (!reason.is_null()) d.disconnectReason = text(object, "disconnectReason");
        d.userVisibleRoot = text(object, "userVisibleRoot");
        simdjson::dom::array signals;
        ASSERT_FALSE(object["signals"].get(signals));
        for (simdjson::dom::element signal : signals) {
          std::string_view value;
          EXPECT_FALSE(signal.get(value));
          d.signals.emplace_back(value);
        }
        out.push_back(std::move(d));
      }
    };
    readList("domains", listing.domains);
    readList("removedDomains", listing.removedDomains);
    return listing;
  }

  // Answers 0 when the path cannot be examined. The mask keeps the setuid, setgid and sticky bits,
  // so a comparison with 0600 also rules those out. Symbolic links are followed.
  static unsigned permissions(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // GoogleTest constructs a new fixture object for each test, so no two tests share a home.
  TempHome home_;
};
