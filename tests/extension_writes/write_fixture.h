#pragma once

// The writing requests of the real plug-in against the real development
// service: the extension harness, plus what the writes need on top of it:
// sending the three requests with their run pattern checked, reading the
// service's request log with headers as one line per request, and local
// contents files to hand in and check afterwards.

#include <simdjson.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension_harness.h"
#include "platform/file_provider_replicated_extension.h"
#include "template_item.h"

namespace extension_writes_test {

using extension_test::ItemSnapshot;
using extension_test::kRequestBound;

inline constexpr const char* kTop = "Kestro";
inline constexpr const char* kMine = "Kestro/Mis archivos";

// What a writing request handed to its completion handler.
struct WriteOutcome {
  std::optional<ItemSnapshot> item;
  platform::ItemFields pendingFields;
  bool shouldFetchContent = false;
  std::optional<platform::Error> error;
};

// A local file handed in as new contents; it must come out of every write as
// it went in.
struct ContentsFile {
  std::string path;
  std::string bytes;
};

// One request of the service's log, as a line: the endpoint's last path
// segment, then, for the JSON calls, every body member as name=value sorted by
// name, and for uploads the drive-path, content-type and expected-version
// headers (the last only when sent) and the body's size. A member that is
// absent is absent from the line, so a line also shows what was not sent.
inline std::string requestLine(const std::string& endpoint, const std::map<std::string, std::string>& members) {
  std::string line = endpoint;
  for (const auto& [name, value] : members) line += " " + name + "=" + value;
  return line;
}

// The expected lines, built the same way.
inline std::string listLine(const std::string& path) { return requestLine("list", {{"path", path}}); }
inline std::string folderLine(const std::string& path) {
  return requestLine("folder", {{"path", path}, {"platform", "mac"}});
}
inline std::string deleteLine(const std::string& path, const std::optional<std::string>& expected) {
  std::map<std::string, std::string> members{{"path", path}, {"platform", "mac"}};
  if (expected) members["expectedVaultFileVersionId"] = *expected;
  return requestLine("delete", members);
}
inline std::string moveLine(const std::string& source, const std::string& destination,
                            const std::optional<std::string>& expected) {
  std::map<std::string, std::string> members{
      {"sourcePath", source}, {"destinationPath", destination}, {"platform", "mac"}};
  if (expected) members["expectedVaultFileVersionId"] = *expected;
  return requestLine("move", members);
}
inline std::string uploadLine(const std::string& path, const std::string& mediaType,
                              const std::optional<std::string>& expected, std::size_t size) {
  std::map<std::string, std::string> members{
      {"x-drive-path", path}, {"content-type", mediaType}, {"bytes", std::to_string(size)}};
  if (expected) members["x-drive-expected-version-id"] = *expected;
  return requestLine("file", members);
}

class WriteTest : public extension_test::ExtensionTest {
 protected:
  WriteTest() : localDir_(extension_test::makeFolder(home_.path() + "/local")) {}

  // --- local contents files -------------------------------------------------

  ContentsFile contentsFile(const std::string& name, std::string bytes) {
    ContentsFile file{localDir_ + "/" + name, std::move(bytes)};
    std::ofstream(file.path, std::ios::binary | std::ios::trunc) << file.bytes;
    return file;
  }
  static std::optional<std::string> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static void expectIntact(const ContentsFile& file) {
    EXPECT_EQ(readBytes(file.path), std::optional(file.bytes)) << "the contents file changed or vanished";
  }

  // --- the service's side ---------------------------------------------------

  std::optional<std::string> bytesOnService(const std::string& drivePath) { return readBytes(onDisk(drivePath)); }
  bool existsOnService(const std::string& drivePath) { return std::filesystem::exists(onDisk(drivePath)); }
  bool isFolderOnService(const std::string& drivePath) { return std::filesystem::is_directory(onDisk(drivePath)); }

  // The content version the extension reports for a listed item (the service's
  // version identifier for files).
  std::string contentVersionOf(const std::string& drivePath) {
    auto outcome = lookup(id(drivePath));
    EXPECT_TRUE(outcome.item.has_value()) << drivePath << " is not listed";
    return outcome.item ? outcome.item->contentVersion : std::string();
  }

  // The service's log since the last reset, one line per request.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const extension_test::LoggedRequest& request : requests()) {
      const std::string endpoint = request.path.substr(request.path.rfind('/') + 1);
      std::map<std::string, std::string> members;
      if (request.path == "/api/desktop-drive/file") {
        for (const char* name : {"x-drive-path", "content-type", "x-drive-expected-version-id"}) {
          if (auto header = request.headers.find(name); header != request.headers.end()) members[name] = header->second;
        }
        members["bytes"] = std::to_string(request.bodySize.value_or(-1));
      } else {
        simdjson::dom::parser bodyParser;
        simdjson::dom::object object;
        if (bodyParser.parse(request.body).get_object().get(object)) {
          ADD_FAILURE() << "the body of " << request.path << " is not a JSON object";
          continue;
        }
        for (auto [name, value] : object) {
          std::string_view text;
          if (value.get_string().get(text)) ADD_FAILURE() << "member " << name << " is not a string";
          members[std::string(name)] = std::string(text);
        }
      }
      lines.push_back(requestLine(endpoint, members));
    }
    return lines;
  }

  // --- the requests ----------------------------------------------------------

  // An item as the system hands it in; contentType only when `type` is given.
  static std::shared_ptr<const platform::FileProviderItem> handedIn(const std::string& drivePath,
                                                                    const std::string& parentPath,
                                                                    const std::string& filename,
                                                                    std::optional<std::string> type) {
    std::optional<platform::UniformType> contentType;
    if (type) contentType = platform::UniformType(*type);
    return std::make_shared<const runtime::TemplateItem>(id(drivePath), id(parentPath), filename,
                                                         std::move(contentType));
  }
  // A creation template: the system's own identifier, which the extension ignores.
  static std::shared_ptr<const platform::FileProviderItem> creationTemplate(const std::string& parentPath,
                                                                            const std::string& filename,
                                                                            std::optional<std::string> type) {
    std::optional<platform::UniformType> contentType;
    if (type) contentType = platform::UniformType(*type);
    return std::make_shared<const runtime::TemplateItem>(platform::ItemIdentifier{"template-1"}, id(parentPath),
                                                         filename, std::move(contentType));
  }

  WriteOutcome create(std::shared_ptr<const platform::FileProviderItem> itemTemplate,
                      std::optional<std::string> contentsPath) {
    return runWrite([&](platform::ReplicatedExtension::WriteCompletion handler) {
      return extension().createItem(std::move(itemTemplate), platform::ItemFields{}, std::move(contentsPath),
                                    platform::CreateItemOptions{}, {}, std::move(handler));
    });
  }

  WriteOutcome modify(std::shared_ptr<const platform::FileProviderItem> item, std::string baseContentVersion,
                      std::optional<std::string> contentsPath) {
    platform::ItemFields changed;
    changed.rawValue = platform::ItemFields::kFilename | platform::ItemFields::kParentItemIdentifier |
                       (contentsPath ? platform::ItemFields::kContents : 0);
    return runWrite([&](platform::ReplicatedExtension::WriteCompletion handler) {
      return extension().modifyItem(std::move(item), platform::ItemVersion{std::move(baseContentVersion), "meta"},
                                    changed, std::move(contentsPath), platform::ModifyItemOptions{}, {},
                                    std::move(handler));
    });
  }

  // The error, or absent on success.
  std::optional<platform::Error> remove(const platform::ItemIdentifier& identifier, std::string baseContentVersion,
                                        platform::DeleteItemOptions options = {}) {
    return runRequest<std::optional<platform::Error>>([&](auto deliver) {
      return extension().deleteItem(identifier, platform::ItemVersion{std::move(baseContentVersion), "meta"}, options,
                                    {}, [deliver](std::optional<platform::Error> error) { deliver(std::move(error)); });
    });
  }

 private:
  template <typename Send>
  WriteOutcome runWrite(Send send) {
    WriteOutcome outcome = runRequest<WriteOutcome>([&](auto deliver) {
      return send([deliver](std::shared_ptr<const platform::FileProviderItem> item, platform::ItemFields pending,
                            bool shouldFetch, std::optional<platform::Error> error) {
        WriteOutcome o;
        if (item) o.item = ItemSnapshot::of(*item);
        o.pendingFields = pending;
        o.shouldFetchContent = shouldFetch;
        o.error = std::move(error);
        deliver(std::move(o));
      });
    });
    EXPECT_EQ(outcome.pendingFields.rawValue, 0u) << "no field is ever left pending";
    EXPECT_FALSE(outcome.shouldFetchContent);
    EXPECT_NE(outcome.item.has_value(), outcome.error.has_value()) << "an item or an error, never both";
    return outcome;
  }

  // Sends one request and checks the run pattern around it: the call returns
  // before its handler runs (the handler waits to see the return), the handler
  // runs once, the progress is still at 0 while it runs and reads 1 of 1
  // afterwards. `send` gets a deliver function for the handler to pass its
  // outcome to, and returns the request's progress.
  template <typename Outcome, typename Send>
  Outcome runRequest(Send send) {
    struct Shared {
      std::promise<void> returned;
      std::shared_future<void> returnedFuture = returned.get_future().share();
      std::shared_ptr<platform::Progress> progress;
      std::promise<Outcome> outcome;
      std::atomic<int> completions{0};
      std::atomic<bool> calledAfterReturn{false};
      std::atomic<std::int64_t> progressDuringHandler{-1};
    };
    auto shared = std::make_shared<Shared>();
    auto deliver = [shared](Outcome outcome) {
      if (shared->completions.fetch_add(1) > 0) return;
      shared->calledAfterReturn = shared->returnedFuture.wait_for(kRequestBound) == std::future_status::ready;
      if (shared->calledAfterReturn) shared->progressDuringHandler = shared->progress->completedUnitCount();
      shared->outcome.set_value(std::move(outcome));
    };
    shared->progress = send(deliver);
    shared->returned.set_value();
    auto future = shared->outcome.get_future();
    if (future.wait_for(kRequestBound) != std::future_status::ready) {
      ADD_FAILURE() << "the request never completed";
      return {};
    }
    Outcome outcome = future.get();
    EXPECT_TRUE(shared->calledAfterReturn) << "the handler ran before the request returned";
    EXPECT_EQ(shared->progressDuringHandler, 0) << "progress completed before the handler";
    EXPECT_TRUE(extension_test::progressCompletes(shared->progress));
    EXPECT_EQ(shared->completions.load(), 1);
    return outcome;
  }

  std::string localDir_;
};

}  // namespace extension_writes_test
