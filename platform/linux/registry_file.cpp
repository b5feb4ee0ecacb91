/*
 * Keeps the file provider domains in a JSON file and finds that file's default place. encode and
 * decode are a pair over the same keys, with encodeRecord and decodeRecord handling one domain
 * each. update creates the folder, takes the lock, reads, lets the caller change the contents and
 * writes them back, while read works without the lock.
 */
#include "registry_file.h"

#include <cstdlib>

#include <simdjson.h>

#include "platform/file_system.h"
#include "platform/json_writer.h"

namespace platform::linux_impl {

namespace {

constexpr std::uint32_t kOwnerOnlyFolder = 0700;
constexpr std::uint32_t kRegistryFileMode = 0600;

Error corrupt(const std::string& path, std::string_view detail) {
  return Error::cocoa(cocoa_error::kFileReadCorruptFile,
                      "The domain registry \xE2\x80\x9C" + path + "\xE2\x80\x9D is damaged: " + std::string(detail));
}

// The keys and value types must stay in step with decodeRecord, which rejects a record if most of
// them are missing or of another type.
void encodeRecord(JsonWriter& w, const FileProviderDomainRecord& r) {
  w.beginObject();
  w.key("provider").string(r.provider);
  w.key("identifier").string(r.domain.identifier.rawValue);
  w.key("displayName").string(r.domain.displayName);
  w.key("connected").boolean(r.connected);
  w.key("disconnectReason");
  if (r.disconnectReason) {
    w.string(*r.disconnectReason);
  } else {
    w.null();
  }
  w.key("userVisibleRoot").string(r.userVisibleRoot);
  w.key("signals").beginArray();
  for (const auto& signal : r.signals) w.string(signal.rawValue);
  w.endArray();
  w.key("signalCount").number(r.signalCount);
  w.endObject();
}

// simdjson's get returns an error code, so a true result means failure: the key is missing or its
// value is not a string. The text is copied because the view points into the parser's memory.
bool stringMember(simdjson::dom::object object, std::string_view key, std::string& out) {
  std::string_view text;
  if (object[key].get(text)) return false;
  out.assign(text);
  return true;
}

// Gives nullopt for a malformed record. Only disconnectReason and signalCount may be absent.
std::optional<FileProviderDomainRecord> decodeRecord(simdjson::dom::element element) {
  simdjson::dom::object object;
  if (element.get(object)) return std::nullopt;
  FileProviderDomainRecord r;
  if (!stringMember(object, "provider", r.provider)) return std::nullopt;
  if (!stringMember(object, "identifier", r.domain.identifier.rawValue)) return std::nullopt;
  if (!stringMember(object, "displayName", r.domain.displayName)) return std::nullopt;
  if (!stringMember(object, "userVisibleRoot", r.userVisibleRoot)) return std::nullopt;
  if (object["connected"].get(r.connected)) return std::nullopt;
  simdjson::dom::element reason;
  // A missing key and a null both leave the reason unset; any other value that is not a string
  // makes the record malformed.
  if (!object["disconnectReason"].get(reason) && !reason.is_null()) {
    std::string_view text;
    if (reason.get(text)) return std::nullopt;
    r.disconnectReason = std::string(text);
  }
  simdjson::dom::array signals;
  if (object["signals"].get(signals)) return std::nullopt;
  for (auto signal : signals) {
    std::string_view text;
    if (signal.get(text)) return std::nullopt;
    r.signals.push_back(ItemIdentifier{std::string(text)});
  }
  // Without a usable count, the recorded signals are counted instead: three signals give 3.
  if (object["signalCount"].get(r.signalCount)) r.signalCount = static_cast<std::int64_t>(r.signals.size());
  return r;
}

// Records before a malformed one have already been appended to `out` when this returns false, so
// the caller must discard it, as decode does.
bool decodeRecords(simdjson::dom::object document, std::string_view key, std::vector<FileProviderDomainRecord>& out) {
  simdjson::dom::element value;
  if (document[key].get(value)) return true;  // an older or fresh file without the list
  simdjson::dom::array records;
  if (value.get(records)) return false;
  for (auto element : records) {
    auto record = decodeRecord(element);
    if (!record) return false;
    out.push_back(std::move(*record));
  }
  return true;
}

}  // namespace

std::string RegistryFile::stateDirectoryFor(const char* xdgStateHome, std::string_view home) {
  // The XDG rules ignore a relative XDG_STATE_HOME.
  const std::string base =
      xdgStateHome && xdgStateHome[0] == '/' ? std::string(xdgStateHome) : appendPathComponent(home, ".local/state");
  return appendPathComponent(base, "kestro-fileprovider");
}

Result<std::string> RegistryFile::defaultStateDirectory() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // With an absolute XDG_STATE_HOME the home folder is not looked up, so a failure to find it does
  // not matter.
  if (xdg && xdg[0] == '/') return stateDirectoryFor(xdg, "");
  return stateDirectoryFor(xdg, KESTRO_TRY(FileSystem::standard().homeDirectory()));
}

Result<std::string> RegistryFile::defaultPath() {
  return appendPathComponent(KESTRO_TRY(defaultStateDirectory()), "domains.json");
}

std::string RegistryFile::encode(const FileProviderRegistryContents& contents) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("domains").beginArray();
  for (const auto& r : contents.domains) encodeRecord(w, r);
  w.endArray();
  w.key("removedDomains").beginArray();
  for (const auto& r : contents.removedDomains) encodeRecord(w, r);
  w.endArray();
  w.endObject();
  out.push_back('\n');
  return out;
}

Result<FileProviderRegistryContents> RegistryFile::decode(std::string_view json, const std::string& path) {
  // Owns the memory behind the document, so it must outlive the decoding below. The returned
  // contents hold their own copies of the strings.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(json.data(), json.size()).get(document)) return fail(corrupt(path, "it is not JSON."));
  simdjson::dom::object object;
  if (document.get(object)) return fail(corrupt(path, "it is not a JSON object."));
  FileProviderRegistryContents contents;
  // One bad entry in either list fails the whole file; a partial list, written back by update,
  // would lose the other domains.
  if (!decodeRecords(object, "domains", contents.domains) ||
      !decodeRecords(object, "removedDomains", contents.removedDomains)) {
    return fail(corrupt(path, "a domain entry is malformed."));
  }
  return contents;
}

Result<FileProviderRegistryContents> RegistryFile::read() const {
  auto& fs = FileSystem::standard();
  if (!fs.fileExists(path_)) return FileProviderRegistryContents{};
  auto bytes = fs.readFile(path_, kMaxFileBytes);
  // The file may have been replaced between the test and the read; a missing
  // file then is an empty registry all the same.
  if (!bytes) {
    if (!fs.fileExists(path_)) return FileProviderRegistryContents{};
    return fail(bytes.error());
  }
  return decode(*bytes, path_);
}

Status RegistryFile::update(const std::function<Status(FileProviderRegistryContents&)>& change) const {
  auto& fs = FileSystem::standard();
  // Comes first because the lock file lies in this folder.
  KESTRO_CHECK(fs.createDirectories(deletingLastPathComponent(path_), kOwnerOnlyFolder));
  // Held until the function returns, so it also covers the write in the last line.
  const auto lock = KESTRO_TRY(fs.lockFile(path_ + ".lock", lockTimeout_));
  // Done under the lock, when no other update can be in the middle of its own write.
  KESTRO_CHECK(fs.removeAbandonedAtomicWrites(path_));
  // Read only after locking: if two processes each add a domain, the second sees the first one's
  // entry and keeps it.
  FileProviderRegistryContents contents = KESTRO_TRY(read());
  KESTRO_CHECK(change(contents));
  return fs.writeFileAtomically(path_, encode(contents), kRegistryFileMode);
}

}  // namespace platform::linux_impl
