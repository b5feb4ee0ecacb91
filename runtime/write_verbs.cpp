/*
 * Turns one write request into one call on the extension and blocks until its outcome is printed.
 * run() checks the contents path first, then calls the extension with a completion handler that
 * writes the JSON document and delivers the exit status through a shared Handoff. Printing comes
 * before delivery, so the document has been written by the time run() returns and the process may
 * exit. A handler that is not called leaves run() waiting.
 */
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
// Table order is the order of names in "pendingFields". A field added here needs the array size
// raised; a bit without a row is still reported, as a number.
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

int printWritten(const platform::FileProviderItem& item, ItemFields pending, bool shouldFetchContent) {
  JsonOutput out;
  auto& w = out.json();
  w.beginObject().key("item");
  writeItem(w, item);
  w.key("pendingFields").beginArray();
  std::uint64_t named = 0;
  for (const auto& field : kFieldNames) {
    if (pending.rawValue & field.bit) w.string(field.name);
    // Collects the table's bits whether pending or not, so the next loop can tell which bits have
    // no name.
    named |= field.bit;
  }
  // Tries each of the 64 bits; shifting the top one out leaves 0 and ends the loop. If bit 20 has
  // no row and is pending, it prints as 1048576 after the names.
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
    // An error wins over an item that came with it. Neither one still counts as a failure and
    // prints a default Error, so the item is not dereferenced when null.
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
  // status() follows symbolic links, so a link to a folder answers "a folder" and a link to a
  // regular file passes.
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

int run(platform::ReplicatedExtension& extension, const Request& request) {
  if (request.contentsPath) {
    if (const auto kind = nonRegularKind(*request.contentsPath)) {
      (void)platform::StandardStreams::writeError("fileproviderctl: the contents file \xE2\x80\x9C" +
                                                  *request.contentsPath + "\xE2\x80\x9D is not a regular file (it is " +
                                                  *kind + "); nothing was sent.\n");
      return 1;
    }
  }
  // Shared with the handler, which may run on another thread and still be inside deliver() when
  // wait() returns; whichever side finishes last frees it.
  auto done = std::make_shared<platform::Handoff<int>>();
  switch (request.kind) {
    case Request::Kind::create: {
      // A template has no identifier of the drive's yet; the extension reads
      // only its parent, filename and type.
      auto itemTemplate = std::make_shared<const TemplateItem>(platform::ItemIdentifier{}, request.parent,
                                                               request.filename, request.type);
      // The field set is empty: what the new item should be is read from the template, and the
      // contents path is absent for a creation without --contents.
      extension.createItem(itemTemplate, ItemFields{}, request.contentsPath, platform::CreateItemOptions{}, {},
                           printingWrite(done));
      break;
    }
    case Request::Kind::modify: {
      auto item = std::make_shared<const TemplateItem>(request.identifier, request.parent, request.filename,
                                                       request.type, request.baseVersion);
      ItemFields changed;
      // A modification states the full name and place, so both bits are set even if the values
      // equal the current ones. Contents are marked only when a file comes along; the bit and the
      // path have to agree.
      changed.rawValue = ItemFields::kFilename | ItemFields::kParentItemIdentifier;
      if (request.contentsPath) changed.rawValue |= ItemFields::kContents;
      extension.modifyItem(item, request.baseVersion, changed, request.contentsPath, platform::ModifyItemOptions{}, {},
                           printingWrite(done));
      break;
    }
    case Request::Kind::remove:
      // A deletion has no item to describe, so it brings its own handler: success is an empty
      // object, and the identifier and base version are all that names the target.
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
