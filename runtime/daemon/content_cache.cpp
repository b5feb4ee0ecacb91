/*
 * Keeps downloaded contents as files in one folder, with an ItemStore recording which inode and
 * version each file holds. adopt moves a file in and records it, and lookup returns its path only
 * while the version matches. opened and closed count the users of an inode, and enforceCap drops
 * unpinned contents that nobody has open once the store's total exceeds the cap. The mutex guards
 * the open counts and serializes the two eviction paths.
 */
#include "content_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <unordered_set>

#include "daemon_log.h"

namespace fpd {

namespace {

// Gives a version of any length and any bytes a fixed-size number for the file name. The
// multiplication wraps at 64 bits by design.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Moves a file into place; across file systems, copies it and removes the source.
platform::Status moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return platform::ok();
  if (errno != EXDEV) return platform::fail(platform::Error::posix(errno, "cannot move " + from));
  // The copy is made beside the target so that the last step is a rename within one file system.
  // The target name therefore never shows a half-written file.
  const std::string partial = to + ".partial";
  std::error_code ec;
  std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::rename(partial.c_str(), to.c_str()) != 0) {
    ::unlink(partial.c_str());
    return platform::fail(platform::Error::posix(ec ? ec.value() : errno, "cannot copy " + from));
  }
  ::unlink(from.c_str());
  return platform::ok();
}

}  // namespace

ContentCache::ContentCache(std::string folder, std::uint64_t capBytes, ItemStore& store)
    : folder_(std::move(folder)), capBytes_(capBytes), store_(store) {}

std::string ContentCache::fileName(std::uint64_t inode, const std::string& version) const {
  // The longest name is 20 digits, a dash and 16 hexadecimal digits, so 64 bytes are enough.
  char name[64];
  std::snprintf(name, sizeof name, "%" PRIu64 "-%016" PRIx64, inode, fnv1a(version));
  return name;
}

void ContentCache::prepare(const runtime::daemon::OwnedFolder& folder) {
  // The store decides what belongs here: a file it does not name, such as one moved in before its
  // record was written, is not kept.
  std::unordered_set<std::string> known;
  for (const auto& content : store_.contentsByAge()) known.insert(content.file);
  folder.removeFilesExcept([&](const std::string& name) { return known.contains(name); });
}

std::optional<std::string> ContentCache::lookup(std::uint64_t inode, const std::string& version) {
  const auto content = store_.cachedContent(inode);
  // Another version is a miss, but its entry stays until adopt replaces it or an eviction drops
  // it.
  if (!content || content->version != version) return std::nullopt;
  const std::string path = folder_ + "/" + content->file;
  if (::access(path.c_str(), R_OK) != 0) {
    // The file went behind our back: the item is dataless.
    (void)store_.dropCachedContent(inode);
    return std::nullopt;
  }
  (void)store_.touchContent(inode, nowMicros());
  return path;
}

platform::Result<std::string> ContentCache::adopt(std::uint64_t inode, const std::string& version,
                                                  const std::string& source) {
  const std::string name = fileName(inode, version);
  const std::string path = folder_ + "/" + name;
  struct stat st {};
  // The size must be read before the move, since the source path is gone afterwards.
  if (::stat(source.c_str(), &st) != 0) return platform::fail(platform::Error::posix(errno, "cannot read " + source));
  ::chmod(source.c_str(), 0600);
  // Read before setCachedContent replaces the entry, or the old file's name would be lost.
  const auto previous = store_.cachedContent(inode);
  KESTRO_CHECK(moveFile(source, path));
  // The bytes are on the disk before the store says they are cached: a
  // power cut must never leave the store naming a file the disk never got.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  // Saved at once because close may change errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!synced) return platform::fail(platform::Error::posix(error, "cannot sync " + path));
  KESTRO_CHECK(store_.setCachedContent({inode, version, name, static_cast<std::uint64_t>(st.st_size), nowMicros()}));
  // Removed only after the store names the new file. The same version gives the same name, and
  // then the move has already replaced the old bytes, so unlinking would delete the new ones.
  if (previous && previous->file != name) ::unlink((folder_ + "/" + previous->file).c_str());
  enforceCap();
  return path;
}

void ContentCache::opened(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  ++openCounts_[inode];
}

void ContentCache::closed(std::uint64_t inode) {
  {
    // The inner block releases the mutex before enforceCap locks it again.
    std::lock_guard lock(mutex_);
    auto it = openCounts_.find(inode);
    // The entry goes with the last close, so its mere presence means open. A close without a
    // matching open changes nothing.
    if (it != openCounts_.end() && --it->second <= 0) openCounts_.erase(it);
  }
  enforceCap();
}

void ContentCache::removeFiles(const std::vector<std::string>& files) {
  for (const auto& file : files) ::unlink((folder_ + "/" + file).c_str());
}

void ContentCache::evict(std::uint64_t inode) {
  // Acts on request, without consulting the cap, open counts or pins.
  std::lock_guard lock(mutex_);
  if (const auto content = store_.cachedContent(inode)) {
    (void)store_.dropCachedContent(inode);
    ::unlink((folder_ + "/" + content->file).c_str());
  }
}

void ContentCache::enforceCap() {
  std::lock_guard lock(mutex_);
  // Works on a running total: with a cap of 100 and 150 used, dropping 30 and then 40 leaves 80
  // and ends the loop. Skipped entries can leave the total above the cap.
  std::uint64_t used = store_.cachedBytes();
  if (used <= capBytes_) return;
  for (const auto& content : store_.contentsByAge()) {
    if (used <= capBytes_) break;
    if (openCounts_.contains(content.inode)) continue;
    const auto record = store_.item(content.inode);
    if (record && record->pinned) continue;
    // The file is unlinked only once the store has let go of it, so a failed drop leaves both in
    // place.
    if (!store_.dropCachedContent(content.inode)) continue;
    ::unlink((folder_ + "/" + content.file).c_str());
    // Clamped so that the unsigned total stops at zero instead of wrapping.
    used -= std::min(used, content.bytes);
  }
}

std::uint64_t ContentCache::usedBytes() { return store_.cachedBytes(); }

}  // namespace fpd
