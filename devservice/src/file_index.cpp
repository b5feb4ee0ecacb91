/*
 * Gives files on disk lasting identifiers by keeping a map from inode keys to records and saving
 * it as JSON. Lookups, uploads and removals change the map under mutex_, set dirty_ and wake the
 * writer thread, which gathers changes briefly and saves a snapshot. close() stops that thread and
 * then makes the last write itself, so the index should see no further changes after it.
 */
#include "file_index.h"

#include <chrono>
#include <cstdio>

#include <simdjson.h>

#include "platform/encoding.h"
#include "platform/file_system.h"
#include "platform/json_writer.h"

namespace devservice {

FileIndex::FileIndex(std::string indexPath) : path_(std::move(indexPath)) {}

// A destructor cannot report a failed write, so callers who care call close() first. The second
// close then finds no thread to join, and writes only if changes are still pending.
FileIndex::~FileIndex() { (void)close(); }

platform::Result<std::unique_ptr<FileIndex>> FileIndex::open(std::string indexPath) {
  std::unique_ptr<FileIndex> index(new FileIndex(std::move(indexPath)));
  platform::FileSystem& fs = platform::FileSystem::standard();
  if (fs.fileExists(index->path_)) {
    auto text = fs.readFile(index->path_);
    // An unreadable file fails the open, whereas one that does not parse just leaves the map
    // empty.
    if (!text) return platform::fail(text.error());
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::array files;
    if (!parser.parse(*text).get(root) && !root["files"].get_array().get(files)) {
      for (simdjson::dom::element item : files) {
        std::string_view key, fileId, versionId;
        std::int64_t modifiedNs = 0, size = 0;
        if (item["key"].get_string().get(key) || item["fileId"].get_string().get(fileId) ||
            item["versionId"].get_string().get(versionId) || item["modifiedNs"].get_int64().get(modifiedNs) ||
            item["size"].get_int64().get(size)) {
          // A record lacking a field is skipped alone, and the rest still load.
          continue;
        }
        index->records_[std::string(key)] = Record{std::string(fileId), std::string(versionId), modifiedNs, size};
      }
    }
  }
  // Started after loading, which is why the loop above needs no lock. The raw pointer stays valid
  // because returning the unique_ptr does not move the object, and close() joins the thread before
  // destruction.
  index->writer_ = std::thread([raw = index.get()] { raw->runWriter(); });
  return index;
}

// Device 5, inode 42 and no birth time give "5:42:0". The colons keep 1 and 23 apart from 12 and
// 3.
std::string FileIndex::keyOf(const FileStat& stat) {
  return std::to_string(stat.device) + ":" + std::to_string(stat.inode) + ":" + std::to_string(stat.birthNs);
}

FileIds FileIndex::idsFor(const FileStat& stat) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = records_.try_emplace(keyOf(stat));
  Record& record = it->second;
  if (inserted) {
    record.fileId = platform::newUuidText();
    // A new file gets both identifiers. If a known one was 10 bytes and is now 12, it keeps its
    // fileId and gets a new versionId; if time and size both match, nothing is marked dirty.
    record.versionId = platform::newUuidText();
  } else if (record.modifiedNs != stat.modifiedNs || record.size != stat.size) {
    record.versionId = platform::newUuidText();
  } else {
    return FileIds{record.fileId, record.versionId};
  }
  record.modifiedNs = stat.modifiedNs;
  record.size = stat.size;
  dirty_ = true;
  changed_.notify_one();
  return FileIds{record.fileId, record.versionId};
}

FileIds FileIndex::recordUpload(const FileStat* replaced, const FileStat& written) {
  std::lock_guard lock(mutex_);
  std::string fileId;
  if (replaced) {
    auto old = records_.find(keyOf(*replaced));
    if (old != records_.end()) {
      fileId = std::move(old->second.fileId);
      // The old entry goes before the new one is added, so that the erase cannot remove the new
      // record should both keys be equal.
      records_.erase(old);
    }
  }
  if (fileId.empty()) fileId = platform::newUuidText();
  Record& record = records_[keyOf(written)];
  record = Record{std::move(fileId), platform::newUuidText(), written.modifiedNs, written.size};
  dirty_ = true;
  changed_.notify_one();
  return FileIds{record.fileId, record.versionId};
}

void FileIndex::forget(const FileStat& stat) {
  std::lock_guard lock(mutex_);
  if (records_.erase(keyOf(stat)) > 0) {
    dirty_ = true;
    changed_.notify_one();
  }
}

// The caller must hold mutex_, as this walks the live map.
std::string FileIndex::serializeLocked() const {
  std::string out;
  out.reserve(records_.size() * 160 + 16);
  platform::JsonWriter json(out);
  json.beginObject().key("files").beginArray();
  for (const auto& [key, record] : records_) {
    json.beginObject()
        .key("key")
        .string(key)
        .key("fileId")
        .string(record.fileId)
        .key("versionId")
        .string(record.versionId)
        .key("modifiedNs")
        .number(record.modifiedNs)
        .key("size")
        .number(record.size)
        .endObject();
  }
  json.endArray().endObject();
  return out;
}

platform::Status FileIndex::writeIfDirty() {
  // Held through the disk write so that an older snapshot cannot land over a newer one. mutex_ is
  // held just for the copy, so lookups do not wait for the disk.
  std::lock_guard writeLock(writeMutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return platform::ok();
    text = serializeLocked();
    // Cleared with the snapshot, not after the write: a change made during the write sets it again
    // and is saved next time.
    dirty_ = false;
  }
  auto written = platform::FileSystem::standard().writeFileAtomically(path_, text);
  if (!written) {
    std::lock_guard lock(mutex_);
    // The snapshot was not saved, so the flag is restored and the writer tries again, after its
    // 200 ms pause.
    dirty_ = true;
  }
  return written;
}

void FileIndex::runWriter() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_.wait(lock, [this] { return dirty_ || stopping_; });
    if (stopping_) break;
    // Gather a burst of changes into one write.
    changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    // writeIfDirty takes writeMutex_ and then mutex_, so entering it with mutex_ held would
    // deadlock.
    lock.unlock();
    if (auto written = writeIfDirty(); !written) {
      std::fprintf(stderr, "kestro-devservice: cannot write %s: %s\n", path_.c_str(),
                   written.error().description().c_str());
    }
    lock.lock();
  }
}

platform::Status FileIndex::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the writer cannot miss the wake-up between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without holding mutex_, which the writer needs in order to leave its loop.
  if (writer_.joinable()) writer_.join();
  return writeIfDirty();
}

}  // namespace devservice
