#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "platform/result.h"
#include "snapshot_output.h"

namespace drive_core::snapshot {

// One snapshot as it is written in the file.
struct SnapshotRef {
  std::string_view anchor;           // the anchor text
  std::string_view anchorJson;       // the string as written, quotes included
  std::string_view identifiersJson;  // the array as written, brackets included
};

// One member of "paths" as it is written in the file.
struct PathEntry {
  std::string path;                  // the member name, decoded
  std::size_t begin = 0;             // offset of the member name's opening quote
  std::size_t end = 0;               // offset just past the member's value
  std::vector<SnapshotRef> history;  // oldest first
};

// A domain's snapshot file, checked in full against the format but indexed
// rather than decoded: an operation decodes only the identifier lists it needs,
// and a rewrite copies every unchanged member byte for byte. A document that
// was never given bytes stands for a missing file (no paths).
//
// Views in the index point into the bytes the document owns and live as long
// as it does, so the object is neither copyable nor movable. Not thread-safe.
class SnapshotDocument {
 public:
  SnapshotDocument() = default;
  SnapshotDocument(const SnapshotDocument&) = delete;
  SnapshotDocument& operator=(const SnapshotDocument&) = delete;

  // Takes the file's bytes and checks them: valid JSON throughout; a "paths"
  // object whose members are objects with a "history" array of objects, each
  // with a string "anchor" and an "identifiers" array of strings. Any other
  // member is only checked to be valid JSON. Fails with the decoder's error:
  // not JSON (the JSON serialisation error, wrapped as the decoder reports it),
  // a missing key, or a value of the wrong type.
  platform::Status parse(std::string bytes, simdjson::ondemand::parser& parser);

  bool loaded() const { return loaded_; }

  // The members of "paths" in file order. A hand-edited file may name a path
  // twice; find() and latest() then see the last one, as a decoder would.
  const std::vector<PathEntry>& entries() const { return entries_; }
  const PathEntry* find(std::string_view path) const;
  // One entry per distinct path, the last of each.
  std::vector<const PathEntry*> latest() const;

  // Writes the document up to where a new member of "paths" goes, leaving out
  // every member named `path` (a separator follows the kept members), then,
  // after the caller has written the new member, everything after it.
  void writeHead(SnapshotOutput& out, std::string_view path) const;
  void writeTail(SnapshotOutput& out) const;

 private:
  std::string bytes_;
  bool loaded_ = false;
  std::size_t pathsBodyBegin_ = 0;  // just past the "{" that opens "paths"
  std::size_t pathsBodyEnd_ = 0;    // at the "}" that closes "paths"
  std::vector<PathEntry> entries_;
  std::deque<std::string> decodedAnchors_;  // anchors written with escapes, decoded

  friend class DocumentReader;
};

}  // namespace drive_core::snapshot
