#pragma once

// What the writing tests look at besides the user's view of the mount: the
// service's folder as digests, the service's request log as the mutations it
// received, and the daemon's status as "nothing left to send".
//
//   MountFixture drive;  ...
//   EXPECT_TRUE(eventually([&] { return treeDigests(drive.serviceRoot() + "/" + kMine) == want; }, kSyncLimit));
//   EXPECT_TRUE(eventually([&] { return daemonIdle(drive); }, kSyncLimit));
//   for (const Mutation& m : mutations(drive)) ...
//
// Test code: a status or a log that cannot be read fails the test.

#include <simdjson.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mount_fixture.h"

namespace daemon_write_test {

using daemon_test::CommandResult;
using daemon_test::eventually;
using daemon_test::MountFixture;
using daemon_test::readFile;
using daemon_test::run;
using daemon_test::shellQuoted;

// The user's own folder on the service: the one where files may be created.
inline constexpr const char* kMine = "Kestro/Mis archivos";

// How long a change may take to reach the service in these tests: generous,
// since the machine is shared; the benchmarks measure the real figures.
inline constexpr std::chrono::seconds kSyncLimit{60};

// Every file below `folder` as its SHA-256 and every folder as "/", keyed by
// path relative to `folder`; the service's own bookkeeping (.devservice, its
// upload temporaries) left out. Empty when the folder does not exist.
inline std::map<std::string, std::string> treeDigests(const std::string& folder) {
  std::map<std::string, std::string> tree;
  const std::string skip = R"( \( -name .devservice -o -name '.kestro-upload-*' \) -prune -o )";
  const std::string at = "cd " + shellQuoted(folder) + " 2>/dev/null && find . -mindepth 1" + skip;
  std::istringstream folders(run(at + "-type d -print").out);
  for (std::string line; std::getline(folders, line);) tree[line.substr(2)] = "/";
  std::istringstream files(run(at + "-type f -print0 | xargs -0 -r sha256sum").out);
  for (std::string line; std::getline(files, line);) {
    if (line.size() > 68) tree[line.substr(68)] = line.substr(0, 64);  // "<hex>  ./<path>"
  }
  std::istringstream links(run(at + R"(-type l -printf '%P\t%l\n')").out);
  for (std::string line; std::getline(links, line);) {
    const auto tab = line.find('\t');
    tree[line.substr(0, tab)] = "-> " + line.substr(tab + 1);
  }
  return tree;
}

// One request of the service's log that changes something.
struct Mutation {
  std::string kind;                   // "upload", "folder", "delete" or "move"
  std::vector<std::string> paths;     // the drive paths it names (source first for a move)
  std::optional<std::string> base;    // the version it expects the item to have, when sent
  std::optional<std::string> sha256;  // uploads: the body's digest
};

// The mutations the service received since the last reset, in order.
inline std::vector<Mutation> mutations(const MountFixture& drive) {
  std::vector<Mutation> out;
  simdjson::dom::parser parser;
  for (const auto& request : drive.control().requests()) {
    const std::string prefix = "/api/desktop-drive/";
    if (request.path.rfind(prefix, 0) != 0) continue;
    const std::string endpoint = request.path.substr(prefix.size());
    Mutation m;
    if (endpoint == "file") {
      m.kind = "upload";
      if (auto at = request.headers.find("x-drive-path"); at != request.headers.end()) m.paths.push_back(at->second);
      if (auto at = request.headers.find("x-drive-expected-version-id"); at != request.headers.end())
        m.base = at->second;
      m.sha256 = request.bodySha256;
    } else if (endpoint == "folder" || endpoint == "delete" || endpoint == "move") {
      m.kind = endpoint;
      simdjson::dom::object body;
      if (parser.parse(request.body).get(body)) {
        ADD_FAILURE() << "unreadable body of " << request.path << ": " << request.body;
        continue;
      }
      for (const char* key : {"path", "sourcePath", "destinationPath"}) {
        std::string_view value;
        if (!body[key].get(value)) m.paths.emplace_back(value);
      }
      std::string_view expected;
      if (!body["expectedVaultFileVersionId"].get(expected)) m.base = std::string(expected);
    } else {
      continue;  // listings and download links change nothing
    }
    out.push_back(std::move(m));
  }
  return out;
}

inline std::string describe(const std::vector<Mutation>& list) {
  std::string text;
  for (const auto& m : list) {
    text += "  " + m.kind;
    for (const auto& path : m.paths) text += " " + path;
    if (m.base) text += " base=" + *m.base;
    text += "\n";
  }
  return text.empty() ? "  (none)\n" : text;
}

inline std::string describe(const std::map<std::string, std::string>& tree) {
  std::string text;
  for (const auto& [path, digest] : tree) text += "  " + path + " " + digest.substr(0, 12) + "\n";
  return text.empty() ? "  (empty)\n" : text;
}

namespace detail {

// Whether a status value says "nothing": 0, false, an empty array or string,
// or an object all of whose members say nothing.
inline bool saysNothing(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      return simdjson::dom::array(value).size() == 0;
    case simdjson::dom::element_type::OBJECT:
      for (auto member : simdjson::dom::object(value)) {
        if (!saysNothing(member.value)) return false;
      }
      return true;
    case simdjson::dom::element_type::INT64:
      return int64_t(value) == 0;
    case simdjson::dom::element_type::UINT64:
      return uint64_t(value) == 0;
    case simdjson::dom::element_type::DOUBLE:
      return double(value) == 0;
    case simdjson::dom::element_type::BOOL:
      return !bool(value);
    case simdjson::dom::element_type::STRING:
      return std::string_view(value).empty();
    default:
      return true;
  }
}

inline bool namesWork(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pending", "queue", "upload", "transfer", "staged", "inflight"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// No member anywhere in `value` whose name speaks of work (pending, queued,
// uploads, transfers...) holds anything.
inline bool quiet(simdjson::dom::element value) {
  if (value.type() == simdjson::dom::element_type::ARRAY) {
    for (auto element : simdjson::dom::array(value)) {
      if (!quiet(element)) return false;
    }
  } else if (value.type() == simdjson::dom::element_type::OBJECT) {
    for (auto member : simdjson::dom::object(value)) {
      if (namesWork(member.key) ? !saysNothing(member.value) : !quiet(member.value)) return false;
    }
  }
  return true;
}

}  // namespace detail

// The daemon's status (fileproviderctl status, as a user asks for it), or
// nullopt when it does not answer.
inline std::optional<std::string> daemonStatus(const MountFixture& drive) {
  const auto result = run(drive.withEnvironment(shellQuoted(KESTRO_FILEPROVIDERCTL_PATH) + " status 2>/dev/null"));
  if (result.status != 0) return std::nullopt;
  return result.out;
}

// Whether the daemon answers and has nothing in flight or queued.
inline bool daemonIdle(const MountFixture& drive) {
  const auto status = daemonStatus(drive);
  if (!status) return false;
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(simdjson::padded_string(*status)).get(document)) return false;
  return detail::quiet(document);
}

// Waits until the service's copy of `drivePath` (a folder) holds `want` and
// the daemon is idle; the failure message shows both sides.
inline ::testing::AssertionResult serviceReaches(MountFixture& drive, const std::string& drivePath,
                                                 const std::map<std::string, std::string>& want,
                                                 std::chrono::seconds limit = kSyncLimit) {
  const std::string folder = drive.serviceRoot() + "/" + drivePath;
  const bool arrived = eventually([&] { return treeDigests(folder) == want; }, limit);
  if (!arrived) {
    return ::testing::AssertionFailure() << "the service's " << drivePath << " holds\n"
                                         << describe(treeDigests(folder)) << "instead of\n"
                                         << describe(want)
                                         << "daemon status: " << daemonStatus(drive).value_or("(none)")
                                         << "\nmutations:\n"
                                         << describe(mutations(drive)) << drive.daemonLog();
  }
  if (!eventually([&] { return daemonIdle(drive); }, limit)) {
    return ::testing::AssertionFailure() << "the daemon never became idle: " << daemonStatus(drive).value_or("(none)");
  }
  // Idle now: what the service holds is final.
  if (treeDigests(folder) != want) {
    return ::testing::AssertionFailure() << "the service's " << drivePath << " changed after the daemon was idle:\n"
                                         << describe(treeDigests(folder)) << "mutations:\n"
                                         << describe(mutations(drive));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace daemon_write_test
