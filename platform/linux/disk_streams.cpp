/*
 * Passes file bytes between a transfer's callbacks and the disk through a mutex-guarded queue of
 * strings, with a second thread doing the blocking calls. For a download, offer() queues pieces
 * and run() writes them in order; for an upload, run() queues what it reads and take() hands it
 * out. A callback that cannot go on sets paused_ under the mutex, and the thread later clears it
 * and calls resume_ with the mutex released. A disk error is kept in error_, where the next
 * offer() or take() finds it.
 */
#include "disk_streams.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::linux_impl {

DownloadWriter::DownloadWriter(int fd, std::function<void()> resume)
    : fd_(fd), resume_(std::move(resume)), thread_([this] { run(); }) {}

DownloadWriter::~DownloadWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

DownloadWriter::Offer DownloadWriter::offer(const char* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    if (error_ != 0) return Offer::failed;
    // An empty buffer takes any piece, so that one larger than the buffer
    // cannot pause the transfer for ever.
    if (buffered_ > 0 && buffered_ + size > kCapacity) {
      // Set under the same lock as the size check, so the writer cannot drain the queue between
      // the two and miss the resume it owes.
      paused_ = true;
      return Offer::full;
    }
    chunks_.emplace_back(data, size);
    buffered_ += size;
  }
  changed_.notify_all();
  return Offer::taken;
}

int DownloadWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return error_;
}

int DownloadWriter::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void DownloadWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || finishing_ || !chunks_.empty(); });
    // A failed write ends the thread even with pieces still queued: the descriptor is written
    // sequentially, so later pieces would land at the wrong place. With finishing_ the thread goes
    // on until the queue is empty.
    if (stopping_ || error_ != 0 || (chunks_.empty() && finishing_)) return;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    int failed = 0;
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t written = ::write(fd_, chunk.data() + done, chunk.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        failed = errno;
        break;
      }
      // write() may take fewer bytes than asked; the next round goes on from there.
      done += static_cast<std::size_t>(written);
    }
    lock.lock();
    // Counted off only after the write, so the piece being written still fills the buffer. With 8
    // MiB of capacity, a paused transfer resumes once 4 MiB or less is left.
    buffered_ -= chunk.size();
    if (failed != 0) error_ = failed;
    // A failure resumes the transfer too: its next offer then fails it.
    if (paused_ && (failed != 0 || buffered_ <= kCapacity / 2)) {
      paused_ = false;
      lock.unlock();
      resume_();
      lock.lock();
    }
  }
}

UploadReader::UploadReader(int fd, off_t size, std::function<void()> resume)
    : fd_(fd), size_(size), resume_(std::move(resume)), thread_([this] { run(); }) {}

UploadReader::~UploadReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t UploadReader::take(char* buffer, std::size_t size) {
  std::size_t copied = 0;
  {
    std::lock_guard lock(mutex_);
    if (error_ != 0) return kFailed;
    while (copied < size && !chunks_.empty()) {
      const std::string& front = chunks_.front();
      const std::size_t n = std::min(size - copied, front.size() - frontOffset_);
      std::memcpy(buffer + copied, front.data() + frontOffset_, n);
      copied += n;
      frontOffset_ += n;
      if (frontOffset_ == front.size()) {
        chunks_.pop_front();
        frontOffset_ = 0;
      }
    }
    buffered_ -= copied;
    if (copied == 0) {
      if (next_ >= size_ || ended_) return 0;
      // While reading_ is set the thread is reading at next_, and a direct read there would
      // deliver the same bytes twice.
      if (direct_ && !reading_) {
        iovec into{buffer, static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(size), size_ - next_))};
        ssize_t got;
        do {
          got = ::preadv2(fd_, &into, 1, next_, RWF_NOWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
          next_ += got;
          return static_cast<std::size_t>(got);
        }
        // Not in the page cache (EAGAIN), or not a file that can be read
        // so: the thread reads, and reports the end or a failure.
        if (got < 0 && errno != EAGAIN) direct_ = false;
        wanted_ = true;
      }
      paused_ = true;
    }
  }
  changed_.notify_all();
  return copied == 0 ? kPause : copied;
}

void UploadReader::seek(off_t offset) {
  {
    std::lock_guard lock(mutex_);
    chunks_.clear();
    frontOffset_ = 0;
    buffered_ = 0;
    next_ = offset;
    ended_ = false;
    wanted_ = false;
    ++generation_;
  }
  changed_.notify_all();
}

void UploadReader::run() {
  std::string chunk;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      return stopping_ || (error_ == 0 && !ended_ && next_ < size_ && buffered_ < kCapacity && (!direct_ || wanted_));
    });
    if (stopping_) return;
    reading_ = true;
    const off_t offset = next_;
    const unsigned long generation = generation_;
    // Bounded by the size given at construction: a 600 KiB file is read as 512 and then 88 KiB,
    // and bytes appended to it since are not sent.
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kChunk), size_ - offset));
    lock.unlock();
    chunk.resize(want);
    ssize_t got;
    do {
      got = ::pread(fd_, chunk.data(), want, offset);
    } while (got < 0 && errno == EINTR);
    const int failed = got < 0 ? errno : 0;
    lock.lock();
    reading_ = false;
    if (generation != generation_) continue;  // a seek came in between
    if (failed != 0) {
      error_ = failed;
    } else if (got == 0) {
      ended_ = true;
    } else {
      chunk.resize(static_cast<std::size_t>(got));
      buffered_ += chunk.size();
      next_ += got;
      chunks_.push_back(std::move(chunk));
      chunk = std::string();
      // A full buffer read ahead; the page cache is tried again once it is taken.
      if (buffered_ >= kCapacity) wanted_ = false;
    }
    // The end of the file and a failure resume the transfer as well, since it is the next take()
    // that reports them.
    if (paused_) {
      paused_ = false;
      lock.unlock();
      resume_();
      lock.lock();
    }
  }
}

}  // namespace platform::linux_impl
