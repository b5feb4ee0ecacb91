// Whole-process timing subject for the enumeration snapshot store: each run
// performs one store operation on a domain file, as the extension does once
// per enumeration, so an outside timer sees the full cost (read, check,
// rewrite, flush) and the peak memory of one operation.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "platform/json_writer.h"

namespace {

using drive_core::DriveEnumerationSnapshotStore;
using drive_core::ItemIdentifierSet;

// Pads to four digits, so 7 gives "Mis archivos/Carpeta 0007". Every command builds its folder
// path here, so that lookups meet the keys generate wrote.
std::string folderPath(int folder) {
  char name[64];
  std::snprintf(name, sizeof name, "Mis archivos/Carpeta %04d", folder);
  return name;
}

// The generation is part of the name, so two snapshots of a folder share no identifier: folder 7,
// item 3, generation 2 encodes "Mis archivos/Carpeta 0007/doc-003-v2.pdf".
std::string itemIdentifier(int folder, int item, int generation) {
  char name[96];
  std::snprintf(name, sizeof name, "%s/doc-%03d-v%d.pdf", folderPath(folder).c_str(), item, generation);
  return "path:" + platform::base64Encode(name);
}

int usage() {
  std::fprintf(stderr,
               "usage: snapshot_bench generate DIR DOMAIN [FOLDERS IDS SNAPSHOTS]\n"
               "       snapshot_bench save DIR DOMAIN [FOLDER_INDEX IDS]\n"
               "       snapshot_bench anchor DIR DOMAIN [FOLDER_INDEX]\n"
               "       snapshot_bench identifiers DIR DOMAIN FOLDER_INDEX ANCHOR\n");
  return 2;
}

int report(const platform::Error& error) {
  std::fprintf(stderr, "%s\n", error.description().c_str());
  return 1;
}

// Writes the domain file directly, in the store's own format: FOLDERS folders,
// each with SNAPSHOTS snapshots of IDS identifiers (about 26 MB for the defaults).
int generate(const std::string& dir, const platform::DomainIdentifier& domain, int folders, int ids, int snapshots) {
  std::string out;
  // That 40-byte path becomes 56 Base64 characters; "path:", two quotes and a comma make it 64
  // bytes, so 66 leaves room for anchors and keys. The defaults reserve 1000 * 100 * 4 * 66 + 1024
  // = 26,401,024 bytes. The cast on the first factor makes the whole product size_t.
  out.reserve(static_cast<std::size_t>(folders) * ids * snapshots * 66 + 1024);
  platform::JsonWriter w(out);
  // The nesting is "paths", folder path, "history", then one object per snapshot with "anchor" and
  // "identifiers". The other commands read this file through the store, so keys and nesting must
  // stay what it expects.
  w.beginObject().key("paths").beginObject();
  for (int f = 0; f < folders; ++f) {
    w.key(folderPath(f)).beginObject().key("history").beginArray();
    for (int s = 0; s < snapshots; ++s) {
      w.beginObject().key("anchor").string(platform::newUuidText()).key("identifiers").beginArray();
      for (int i = 0; i < ids; ++i) w.string(itemIdentifier(f, i, s));
      w.endArray().endObject();
    }
    w.endArray().endObject();
  }
  w.endObject().endObject();
  auto& fs = platform::FileSystem::standard();
  if (auto created = fs.createDirectories(dir); !created) return report(created.error());
  // The store supplies the file name, so later runs with the same DIR and DOMAIN open this file.
  const std::string path = platform::appendPathComponent(dir, DriveEnumerationSnapshotStore::snapshotFileName(domain));
  if (auto written = fs.writeFileAtomically(path, out); !written) return report(written.error());
  std::printf("%s %zu\n", path.c_str(), out.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string_view command = argv[1];
  const std::string dir = argv[2];
  const platform::DomainIdentifier domain{argv[3]};
  // The fallback covers only a missing argument; text that does not start with a number counts as
  // 0.
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (command == "generate") return generate(dir, domain, arg(4, 1000), arg(5, 100), arg(6, 4));

  DriveEnumerationSnapshotStore store(dir);
  if (command == "save") {
    // Folder 500 exists in a file generated with the default 1000 folders, numbered 0 to 999.
    const int folder = arg(4, 500);
    ItemIdentifierSet ids;
    // Generation 9 lies outside the 0 to 3 that generate writes by default, so the saved set
    // differs from the snapshots already there.
    for (int i = 0; i < arg(5, 100); ++i) ids.insert({itemIdentifier(folder, i, 9)});
    auto anchor = store.save(domain, folderPath(folder), ids);
    if (!anchor) return report(anchor.error());
    std::printf("%s\n", anchor->bytes.c_str());
    return 0;
  }
  if (command == "anchor") {
    auto anchor = store.currentAnchor(domain, folderPath(arg(4, 500)));
    if (!anchor) return report(anchor.error());
    // A folder without an anchor prints an empty line and ends with 0, while "identifiers" reports
    // absence with status 3.
    std::printf("%s\n", *anchor ? (*anchor)->bytes.c_str() : "");
    return 0;
  }
  if (command == "identifiers" && argc >= 6) {
    auto ids = store.identifiers(domain, folderPath(arg(4, 500)), platform::SyncAnchor{argv[5]});
    if (!ids) return report(ids.error());
    if (!*ids) {
      std::printf("absent\n");
      return 3;
    }
    std::printf("%zu\n", (*ids)->size());
    return 0;
  }
  return usage();
}
