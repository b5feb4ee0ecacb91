#include "write_verbs.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "json_output.h"
#include "platform/handoff.h"
#include "platform/standard_streams.h"
#include "template_item.h"

namespace runtime::WriteVerbs {

namespace {

using platform::ItemFields;

struct FieldName {
  std::uint64_t bit;
  const char* name;
};
constexpr std::array<FieldName, 11> kFieldNames{{
    {ItemFields::kContents, "contents"},
    {ItemFields::kFilename, "filename"},
    {ItemFields::kParentItemIdentifier, "parentItemIdentifier"},
    {ItemFields::kLastUsedDate, "lastUsedDate"},
    {ItemFields::kTagData, "tagData"},
    {ItemFields::kFavoriteRank, "favoriteRank"},
    {ItemFields::kCreationDate, "creationDate"},
    {ItemFields::kContentModificationDate, "contentModificationDate"},
    {ItemFields::kFileSystemFlags, "fileSystemFlags"},
    {ItemFields::kExtendedAttributes, "extendedAttributes"},
    {ItemFields::kTypeAndCreator, "typeAndCreator"},
}};

std::optional<std::string> bytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

int printWritten(const platform::FileProviderItem& item, ItemFields pending, bool shouldFetchContent) {
  JsonOutput out;
  auto& w = out.json();
  w.beginObject().key("item");
  writeItem(w, item);
  w.key("pendingFields").beginArray();
  std::uint64_t named = 0;
  for (const auto& field : kFieldNames) {
    if (pending.rawValue & field.bit) w.string(field.name);
    named |= field.bit;
  }
  for (std::uint64_t bit = 1; bit != 0; bit <<= 1) {
    if ((pending.rawValue & bit) && !(named & bit)) w.number(static_cast<std::int64_t>(bit));
  }
  w.endArray();
  w.key("shouldFetchContent").boolean(shouldFetchContent);
  w.endObject();
  return out.finish(0);
}

// The completion handler prints from the extension's thread; the main thread
// waits for the exit status it hands over.
platform::ReplicatedExtension::WriteCompletion printingWrite(std::shared_ptr<platform::Handoff<int>> done) {
  return [done](std::shared_ptr<const platform::FileProviderItem> item, ItemFields pending, bool shouldFetchContent,
                std::optional<platform::Error> error) {
    if (error || !item) return done->deliver(printError(error.value_or(platform::Error())));
    done->deliver(printWritten(*item, pending, shouldFetchContent));
  };
}

// What `path` is when it exists and is not a regular file ("a folder", ...);
// absent for a regular file and for a path that cannot be looked at, which
// the extension then reports itself. Looks without opening: opening a named
// pipe would wait for a writer.
std::optional<std::string> nonRegularKind(const std::string& path) {
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  if (ec) return std::nullopt;
  switch (type) {
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
      return std::nullopt;
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::character:
      return "a character device";
    case std::filesystem::file_type::block:
      return "a block device";
    case std::filesystem::file_type::fifo:
      return "a named pipe";
    case std::filesystem::file_type::socket:
      return "a socket";
    default:
      return "of an unknown kind";
  }
}

}  // namespace

bool handles(std::string_view verb) { return verb == "create" || verb == "modify" || verb == "delete"; }

std::optional<Request> parse(const std::vector<std::string>& words) {
  if (words.empty() || !handles(words[0])) return std::nullopt;
  std::optional<std::string> parent, filename, type, contents, baseText, baseHex;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::optional<std::string>* option = nullptr;
    if (word == "--parent") option = &parent;
    if (word == "--filename") option = &filename;
    if (word == "--type") option = &type;
    if (word == "--contents") option = &contents;
    if (word == "--base-version") option = &baseText;
    if (word == "--base-version-hex") option = &baseHex;
    if (option) {
      if (i + 1 >= words.size() || option->has_value()) return std::nullopt;
      *option = words[++i];
    } else if (word.starts_with("--")) {
      return std::nullopt;
    } else {
      positional.push_back(word);
    }
  }
  if (baseText && baseHex) return std::nullopt;

  Request request;
  if (baseText) request.baseVersion.contentVersion = *baseText;
  if (baseHex) {
    auto bytes = bytesOfHex(*baseHex);
    if (!bytes) return std::nullopt;
    request.baseVersion.contentVersion = std::move(*bytes);
  }
  if (type) request.type = platform::UniformType(*type);
  if (contents) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*contents, ec);
    request.contentsPath = ec ? *contents : absolute.string();
  }

  const std::string& verb = words[0];
  if (verb == "create") {
    if (positional.size() != 2 || parent || filename || baseText || baseHex) return std::nullopt;
    request.kind = Request::Kind::create;
    request.parent = platform::ItemIdentifier{positional[0]};
    request.filename = positional[1];
    return request;
  }
  if (verb == "modify") {
    if (positional.size() != 1 || !parent || !filename) return std::nullopt;
    request.kind = Request::Kind::modify;
    request.identifier = platform::ItemIdentifier{positional[0]};
    request.parent = platform::ItemIdentifier{*parent};
    request.filename = *filename;
    return request;
  }
  if (positional.size() != 1 || parent || filename || type || contents) return std::nullopt;
  request.kind = Request::Kind::remove;
  request.identifier = platform::ItemIdentifier{positional[0]};
  return request;
}

int run(platform::ReplicatedExtension& extension, const Request& request) {
  if (request.contentsPath) {
    if (const auto kind = nonRegularKind(*request.contentsPath)) {
      (void)platform::StandardStreams::writeError("fileproviderctl: the contents file \xE2\x80\x9C" +
                                                  *request.contentsPath + "\xE2\x80\x9D is not a regular file (it is " +
                                                  *kind + "); nothing was sent.\n");
      return 1;
    }
  }
  auto done = std::make_shared<platform::Handoff<int>>();
  switch (request.kind) {
    case Request::Kind::create: {
      // A template has no identifier of the drive's yet; the extension reads
      // only its parent, filename and type.
      auto itemTemplate = std::make_shared<const TemplateItem>(platform::ItemIdentifier{}, request.parent,
                                                               request.filename, request.type);
      extension.createItem(itemTemplate, ItemFields{}, request.contentsPath, platform::CreateItemOptions{}, {},
                           printingWrite(done));
      break;
    }
    case Request::Kind::modify: {
      auto item = std::make_shared<const TemplateItem>(request.identifier, request.parent, request.filename,
                                                       request.type, request.baseVersion);
      ItemFields changed;
      changed.rawValue = ItemFields::kFilename | ItemFields::kParentItemIdentifier;
      if (request.contentsPath) changed.rawValue |= ItemFields::kContents;
      extension.modifyItem(item, request.baseVersion, changed, request.contentsPath, platform::ModifyItemOptions{}, {},
                           printingWrite(done));
      break;
    }
    case Request::Kind::remove:
      extension.deleteItem(request.identifier, request.baseVersion, platform::DeleteItemOptions{}, {},
                           [done](std::optional<platform::Error> error) {
                             if (error) return done->deliver(printError(*error));
                             JsonOutput out;
                             out.json().beginObject().endObject();
                             done->deliver(out.finish(0));
                           });
      break;
  }
  return done->wait();
}

}  // namespace runtime::WriteVerbs
