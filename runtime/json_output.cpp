/*
 * Builds the JSON documents in a memory buffer and sends them to standard output. The write
 * functions only append through the writer they are given; bytes leave in flush(), which finish()
 * calls last. A failed write is kept in failed_ and decides the exit status there.
 */
#include "json_output.h"

#include "platform/iso8601.h"
#include "platform/standard_streams.h"

namespace runtime {

void JsonOutput::flush() {
  if (!failed_ && !buffer_.empty()) failed_ = !platform::StandardStreams::writeOutput(buffer_);
  // Cleared after a failed write too, so a long document cannot pile up in memory once output is
  // gone.
  buffer_.clear();
}

int JsonOutput::finish(int status) {
  appendText("\n");
  flush();
  // An earlier failed chunk counts as well: finish(0) then gives 1.
  return failed() ? 1 : status;
}

int printError(const platform::Error& error) {
  JsonOutput out;
  out.json().beginObject().key("error");
  writeError(out.json(), error);
  out.json().endObject();
  return out.finish(1);
}

void writeItem(platform::JsonWriter& w, const platform::FileProviderItem& item) {
  w.beginObject();
  w.key("identifier").string(item.itemIdentifier().rawValue);
  w.key("parentIdentifier").string(item.parentItemIdentifier().rawValue);
  w.key("filename").string(item.filename());
  // Absent values are written as null, so an item has the same nine keys whatever it answers.
  w.key("contentType");
  if (const auto type = item.contentType())
    w.string(type->identifier());
  else
    w.null();
  w.key("documentSize");
  if (const auto size = item.documentSize())
    w.number(*size);
  else
    w.null();
  w.key("contentModificationDate");
  if (const auto date = item.contentModificationDate())
    w.string(platform::formatIso8601Date(*date));
  else
    w.null();
  const auto version = item.itemVersion();
  w.key("contentVersion").string(version.contentVersion);
  w.key("metadataVersion").string(version.metadataVersion);
  w.key("capabilities").number(static_cast<std::int64_t>(item.capabilities().rawValue));
  w.endObject();
}

void writeError(platform::JsonWriter& w, const platform::Error& error) {
  w.beginObject();
  w.key("domain").string(error.domain);
  w.key("code").number(error.code);
  w.key("description").string(error.localizedDescriptionText());
  w.endObject();
}

void writeAnchor(platform::JsonWriter& w, const platform::SyncAnchor& anchor) { w.string(anchor.bytes); }

}  // namespace runtime
