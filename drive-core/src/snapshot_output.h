#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/json_writer.h"
#include "platform/result.h"

namespace drive_core::snapshot {

// Gathers small pieces of a snapshot file into one buffer and hands large ones
// straight to the atomic writer, so a rewrite costs a few large writes and no
// copy of the whole file. The first failure is kept and later pieces are
// dropped; finish() reports it.
class SnapshotOutput {
 public:
  explicit SnapshotOutput(platform::AtomicFileWriter& writer) : writer_(writer) { buffer_.reserve(kChunk); }

  void append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= kChunk) {
      buffer_.append(bytes);
      return;
    }
    flush();
    if (bytes.size() >= kChunk) {
      write(bytes);
    } else {
      buffer_.append(bytes);
    }
  }

  // Appends `text` as a JSON string, quotes included.
  void appendString(std::string_view text) {
    platform::JsonWriter::appendEscaped(buffer_, text);
    if (buffer_.size() >= kChunk) flush();
  }

  platform::Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  void flush() {
    if (!buffer_.empty()) write(buffer_);
    buffer_.clear();
  }
  void write(std::string_view bytes) {
    if (status_) status_ = writer_.append(bytes);
  }

  platform::AtomicFileWriter& writer_;
  std::string buffer_;
  platform::Status status_;
};

}  // namespace drive_core::snapshot
