#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "platform/result.h"

namespace drive_core {

// One file or folder as the service lists it. Decoded only, never encoded.
//
// The texts are views into storage that the entry shares (by reference count)
// with the entries decoded from the same response: a listing is decoded in
// place, without a copy per field. Copying an entry is cheap and keeps that
// storage alive; the views stay valid as long as any copy of the entry lives.
// An entry built with the constructor owns a small storage of its own.
// Immutable after construction; copies may be used from any thread.
struct DriveEntry {
  std::string_view path;
  std::string_view name;
  std::string_view type;  // kDirectoryType marks a folder; anything else is a file
  std::optional<std::int64_t> size;
  std::string_view mediaType;
  std::optional<std::string_view> updatedAt;
  std::optional<std::string_view> vaultFileId;
  std::optional<std::string_view> vaultFileVersionId;

  static constexpr std::string_view kDirectoryType = "directory";

  DriveEntry() = default;
  // Copies the texts into storage of the entry's own.
  DriveEntry(std::string_view path, std::string_view name, std::string_view type, std::optional<std::int64_t> size,
             std::string_view mediaType, std::optional<std::string_view> updatedAt,
             std::optional<std::string_view> vaultFileId, std::optional<std::string_view> vaultFileVersionId);

  bool isDirectory() const { return type == kDirectoryType; }

  // Strict keyed decoding: "path", "name", "type" and "mediaType" must be
  // strings; "size" an integer (no fraction) and "updatedAt", "vaultFileId",
  // "vaultFileVersionId" strings, each of these absent or null giving an absent
  // field; other keys are ignored. Errors are the keyed decoder's
  // (NSCocoaErrorDomain) and never quote a value.
  static platform::Result<DriveEntry> decode(const simdjson::dom::element& value);
  // A JSON array of entries; one bad element fails the whole list.
  static platform::Result<std::vector<DriveEntry>> decodeList(const simdjson::dom::element& value);
  static platform::Result<std::vector<DriveEntry>> decodeList(std::string_view json);
  // The in-place form: `arrayJson` is a JSON array (already checked to be
  // well formed as a whole, e.g. taken with simdjson's raw_json()) inside
  // `document`, which must have simdjson::SIMDJSON_PADDING readable bytes past
  // its end. The entries then share `document`: texts without escapes are views
  // into it, the few with escapes are unescaped into storage beside it. The
  // array is parsed a slice at a time, so the parser's index stays small next
  // to the document. `expectedCount` sizes the result up front.
  static platform::Result<std::vector<DriveEntry>> decodeListInPlace(std::string_view arrayJson,
                                                                     std::shared_ptr<const std::string> document,
                                                                     std::size_t expectedCount = 0);

  // The same over an array that the caller's on-demand parser is iterating in
  // `document` itself (which must be padded as above): no slice is copied or
  // parsed again. On failure the array is left part-way; the caller's parser
  // can go on past it. `parsed`, when given, is what the parser iterates
  // instead: a same-length copy of `document` whose bytes that are not UTF-8
  // were made parsable (see DriveEntry::parsableCopy); texts are then taken
  // from `document` as received. In every form, an entry with a text that is
  // not UTF-8 (received bytes, an escaped surrogate without its pair) is left
  // out with a log line: the rest of its folder is read.
  static platform::Result<std::vector<DriveEntry>> decodeArrayInPlace(simdjson::ondemand::array& array,
                                                                      std::shared_ptr<const std::string> document,
                                                                      std::size_t expectedCount = 0,
                                                                      const std::string* parsed = nullptr);
  // A same-length copy of `json` that the parser takes, each byte that is
  // not part of UTF-8 text replaced by '?'; `padding` bytes reserved past it.
  static std::string parsableCopy(std::string_view json, std::size_t padding);

  bool operator==(const DriveEntry& other) const;

 private:
  std::shared_ptr<const void> storage_;
};

}  // namespace drive_core
