#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::linux_impl {

// The disk side of a download: a thread of its own writes the body to the
// file behind a bounded buffer, so the URL session's loop thread never waits
// on the disk. When the buffer is full the loop pauses the transfer, and the
// writer asks for it to be resumed (through `resume`, from its own thread)
// once half of the buffer is written.
//
// Threads: offer() on the loop thread only; finish() and the destructor on
// any thread but the loop's (they wait for the disk). The descriptor must
// stay open until finish() returned or the object is destroyed.
class DownloadWriter {
 public:
  static constexpr std::size_t kCapacity = std::size_t{8} << 20;

  enum class Offer { taken, full, failed };

  DownloadWriter(int fd, std::function<void()> resume);
  ~DownloadWriter();  // stops after the write under way; the rest is dropped
  DownloadWriter(const DownloadWriter&) = delete;
  DownloadWriter& operator=(const DownloadWriter&) = delete;

  // Takes a copy of the bytes, or says the buffer is full (the transfer must
  // pause; `resume` is called later) or that a write failed.
  Offer offer(const char* data, std::size_t size);
  // Waits until every byte taken is written, and stops the thread. 0, or the
  // errno of the first write that failed.
  int finish();
  // The errno of the first write that failed, or 0.
  int error();

 private:
  void run();

  const int fd_;
  const std::function<void()> resume_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;     // the loop paused the transfer on a full buffer
  bool finishing_ = false;  // write what is left, then stop
  bool stopping_ = false;   // stop at once
  int error_ = 0;
  std::thread thread_;  // last: starts once the rest is set
};

// The disk side of an upload, so that the URL session's loop thread never
// waits on the disk. Bytes the page cache holds are copied straight into the
// transfer's buffer on the loop thread (a read that refuses to wait for the
// disk: one copy, no hand-over). Bytes it does not hold, and files whose file
// system cannot read without waiting, are read ahead by a thread of its own
// into a bounded buffer: when that is empty the loop pauses the transfer, and
// the reader asks for it to be resumed (through `resume`, from its own thread)
// once bytes are there.
//
// Threads: take() and seek() on the loop thread only; the destructor on any
// thread but the loop's. The descriptor must outlive the object.
class UploadReader {
 public:
  static constexpr std::size_t kChunk = std::size_t{512} << 10;
  static constexpr std::size_t kCapacity = 4 * kChunk;

  UploadReader(int fd, off_t size, std::function<void()> resume);
  ~UploadReader();
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  // Bytes copied into `buffer` (0 at the end of the file), or kPause when none
  // are read yet (the transfer must pause; `resume` is called later), or
  // kFailed when reading failed.
  static constexpr std::size_t kPause = static_cast<std::size_t>(-1);
  static constexpr std::size_t kFailed = static_cast<std::size_t>(-2);
  std::size_t take(char* buffer, std::size_t size);
  // Starts again from `offset` (libcurl rewinds to send the body again).
  void seek(off_t offset);

 private:
  void run();

  const int fd_;
  const off_t size_;
  const std::function<void()> resume_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t frontOffset_ = 0;  // bytes of chunks_.front() already taken
  std::size_t buffered_ = 0;
  off_t next_ = 0;                // where the next read starts
  unsigned long generation_ = 0;  // bumped by seek(): reads under way are dropped
  bool ended_ = false;            // the file ended before its size
  bool paused_ = false;
  bool direct_ = true;    // the page cache is tried first (false: this file cannot)
  bool wanted_ = false;   // the page cache missed: the thread reads ahead
  bool reading_ = false;  // the thread is reading at next_
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace platform::linux_impl
