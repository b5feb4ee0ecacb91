/*
 * Turns the JSON calls of the drive API into calls on DriveFolder and DownloadTokens, and renders
 * what they return as JSON text. A caller looks an operation up by name with findDriveOperation,
 * then runs it with a context and the request's parsed members. The operations read their required
 * members before touching the folder, and the first error ends the call and goes back to the
 * caller unchanged. The text returned is the bare result, which still needs an envelope around it.
 * Nothing is kept here between calls.
 */
#include "drive_operations.h"

#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "download_tokens.h"
#include "drive_folder.h"
#include "platform/json_writer.h"
#include "routes.h"

namespace devservice {
namespace {

// A folder's size and identifiers are left out rather than written as 0 or "", so a client can
// tell "does not apply" from an empty value.
std::string entryJson(const DriveListing& entry) {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("path").string(entry.path).key("name").string(entry.name);
  json.key("type").string(entry.isDirectory ? "directory" : "file");
  if (!entry.isDirectory) json.key("size").number(entry.size);
  json.key("mediaType").string(entry.mediaType).key("updatedAt").string(entry.updatedAt);
  if (!entry.isDirectory) {
    json.key("vaultFileId").string(entry.fileId).key("vaultFileVersionId").string(entry.versionId);
  }
  json.endObject();
  return out;
}

// The entries keep the order the folder gave them. The comma goes before each entry but the first,
// so an empty folder gives "[]".
platform::Result<std::string> list(const DriveOperationContext& context, const FlatObject& members) {
  const std::string path = KESTRO_TRY(requiredMember(members, "path"));
  const std::vector<DriveListing> entries = KESTRO_TRY(context.folder.list(path));
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += entryJson(entries[i]);
  }
  out += ']';
  return out;
}

platform::Result<std::string> fileUrl(const DriveOperationContext& context, const FlatObject& members) {
  const std::string path = KESTRO_TRY(requiredMember(members, "path"));
  // Opening the file applies the folder's path checks and supplies the size, media type and time.
  // No contents are read here, and since the receiver owns the descriptor it is closed straight
  // away.
  OpenedFile file = KESTRO_TRY(context.folder.openFile(path));
  ::close(file.fd);
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject()
      .key("url")
      .string("http://" + context.host + std::string(kDownloadPrefix) + context.tokens.issue(path))
      .key("size")
      .number(file.size)
      .key("mediaType")
      .string(file.mediaType)
      .key("updatedAt")
      .string(file.updatedAt)
      .endObject();
  return out;
}

platform::Result<std::string> folder(const DriveOperationContext& context, const FlatObject& members) {
  const std::string path = KESTRO_TRY(requiredMember(members, "path"));
  KESTRO_CHECK(context.folder.createFolder(path));
  return std::string("{}");
}

platform::Result<std::string> remove(const DriveOperationContext& context, const FlatObject& members) {
  const std::string path = KESTRO_TRY(requiredMember(members, "path"));
  // The expected version is passed on untouched, so that the folder can compare it and delete
  // under its one mutation lock; comparing it here would leave a gap between the two.
  KESTRO_CHECK(context.folder.remove(path, optionalMember(members, "expectedVaultFileVersionId")));
  return std::string("{}");
}

platform::Result<std::string> move(const DriveOperationContext& context, const FlatObject& members) {
  const std::string source = KESTRO_TRY(requiredMember(members, "sourcePath"));
  const std::string destination = KESTRO_TRY(requiredMember(members, "destinationPath"));
  KESTRO_CHECK(context.folder.move(source, destination, optionalMember(members, "expectedVaultFileVersionId")));
  return std::string("{}");
}

// Maps the names used in requests to the functions above; the two can differ, as "delete" is a C++
// keyword and runs remove.
constexpr std::array<std::pair<std::string_view, DriveOperation>, 5> kOperations{{
    {"list", &list},
    {"file-url", &fileUrl},
    {"folder", &folder},
    {"delete", &remove},
    {"move", &move},
}};

}  // namespace

// The match is exact, including case. An unknown name gives null, which the caller must test
// before calling through it.
DriveOperation findDriveOperation(std::string_view name) {
  for (const auto& [known, operation] : kOperations) {
    if (known == name) return operation;
  }
  return nullptr;
}

}  // namespace devservice
