#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_provider_item.h"
#include "platform/identifiers.h"
#include "platform/json_writer.h"
#include "platform/result.h"

namespace runtime {

// Compact JSON streamed to standard output in chunks, so that a document of any
// size costs a bounded buffer. One writer; not thread-safe (the requests of
// fileproviderctl report from one task at a time).
class JsonOutput {
 public:
  JsonOutput() : writer_(buffer_) {}

  platform::JsonWriter& json() { return writer_; }
  // Appends text outside the JSON structure (the newline after the document).
  void appendText(std::string_view text) { buffer_.append(text); }
  // Writes the buffer out once it holds a chunk's worth.
  void flushIfLarge() {
    if (buffer_.size() >= kChunkSize) flush();
  }
  // Writes everything buffered. A failed write is remembered and later
  // writes are dropped.
  void flush();
  bool failed() const { return failed_; }
  // Ends the document with a newline and writes everything out. Gives
  // `status`, or 1 when a write failed.
  int finish(int status);

 private:
  static constexpr std::size_t kChunkSize = 256 * 1024;
  std::string buffer_;
  platform::JsonWriter writer_;
  bool failed_ = false;
};

// The shapes fileproviderctl prints:
// ITEM  {"identifier", "parentIdentifier", "filename", "contentType",
//        "documentSize", "contentModificationDate", "contentVersion",
//        "metadataVersion", "capabilities"}; identifiers as raw texts, the type
//        as its identifier, size and date (ISO 8601, UTC, "Z") or null, both
//        versions as the text their bytes hold, capabilities as the raw integer.
// ERROR {"domain", "code", "description"}; the description is the localized one.
// ANCHOR the anchor's bytes as a string.
void writeItem(platform::JsonWriter& w, const platform::FileProviderItem& item);
void writeError(platform::JsonWriter& w, const platform::Error& error);
void writeAnchor(platform::JsonWriter& w, const platform::SyncAnchor& anchor);

// Prints {"error": ERROR} as the whole output of a request; gives 1.
int printError(const platform::Error& error);

}  // namespace runtime
