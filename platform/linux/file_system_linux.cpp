/*
 * Implements the file system interface with Linux system calls and builds atomic file replacement
 * on top of it. Failed calls save errno before any cleanup and turn it into an error naming the
 * path. An atomic write goes to a temporary file beside the target, which commit() syncs, closes
 * and renames over the target before syncing the folder; a writer destroyed before the rename
 * removes the temporary. Those steps go through the virtual interface, so an instance installed
 * with setStandardForTesting() sees them too.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/bundle.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "posix_error.h"

namespace platform {

using linux_impl::fileError;
using linux_impl::FileOperation;

namespace {

// Owns the descriptor, which is -1 once closed. The destructor drops the result of close(), so a
// caller that must know whether the data was accepted calls close() itself.
class LinuxWritableFile final : public WritableFile {
 public:
  LinuxWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~LinuxWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status append(std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // write() may take only part of the bytes; the loop carries on from there. After a failure,
      // an unknown part of the text may already be in the file.
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fileError(errno, FileOperation::write, path_));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return ok();
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return fail(fileError(errno, FileOperation::write, path_));
    return ok();
  }

  Status close() override {
    // The member is cleared before the result is known. Linux frees the descriptor even when
    // close() fails, and its number may be reused at once, so a second close from the destructor
    // could hit another file.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return fail(fileError(errno, FileOperation::write, path_));
    return ok();
  }

 private:
  std::string path_;
  int fd_;
};

// Polling keeps the wait bounded without signals or a helper thread; the
// first retries are quick because holders keep their locks briefly.
class LinuxFileLock final : public FileLock {
 public:
  // Takes over a descriptor that lockFile() has already locked.
  explicit LinuxFileLock(int fd) : fd_(fd) {}
  // Closing the descriptor releases the lock.
  ~LinuxFileLock() override { ::close(fd_); }

 private:
  int fd_;
};

const char* kindOfNonRegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Error notRegularFile(const std::string& path, mode_t mode) {
  return Error::cocoa(cocoa_error::kFileReadUnknown, "\xE2\x80\x9C" + path + "\xE2\x80\x9D is " +
                                                         kindOfNonRegularFile(mode) + ", not a regular file.");
}

Error tooLarge(const std::string& path, std::size_t maxBytes) {
  return Error::cocoa(cocoa_error::kFileReadTooLarge,
                      "\xE2\x80\x9C" + path + "\xE2\x80\x9D is larger than " + std::to_string(maxBytes) + " bytes.");
}

// Leaves the descriptor open for the caller to close. The size from fstat() is used for an early
// refusal and a first buffer, but the bytes are read to the real end: files under /proc report
// size 0 and still have content.
Result<std::string> readOpenFile(int fd, const std::string& path, std::size_t maxBytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(fileError(errno, FileOperation::read, path));
  if (!S_ISREG(st.st_mode)) return fail(notRegularFile(path, st.st_mode));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > maxBytes) return fail(tooLarge(path, maxBytes));
  std::string data;
  // One spare page: the end of file is seen without growing the buffer, and a
  // JSON parser finds the padding it needs without copying the bytes.
  data.resize_and_overwrite(size + 4096, [](char*, std::size_t n) { return n; });
  // Reading one byte past the limit tells a file that grew past it since fstat.
  const std::size_t readLimit = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
  std::size_t filled = 0;
  for (;;) {
    if (filled > maxBytes) return fail(tooLarge(path, maxBytes));
    // Having passed the check above, `filled` is below readLimit here, so the buffer does grow and
    // read() is not given zero bytes, which would look like the end. With a limit of 100,000 and a
    // size of 50,000 the buffer starts at 54,096 and grows to 100,001, not 108,192.
    if (filled == data.size()) data.resize(std::min(data.size() * 2, readLimit));
    const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError(errno, FileOperation::read, path));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return data;
}

class LinuxFileSystem final : public FileSystem {
 public:
  Result<std::string> homeDirectory() override {
    // Every folder of the system's state is built from this one: a relative
    // HOME would put it under whatever folder the process happens to run in.
    if (const char* home = std::getenv("HOME")) {
      if (home[0] == '/') return std::string(home);
      return fail(Error::cocoa(cocoa_error::kFileReadInvalidFileName,
                               *home ? "HOME is \xE2\x80\x9C" + std::string(home) +
                                           "\xE2\x80\x9D, not an absolute path; set it to the home folder."
                                     : std::string("HOME is set but empty; set it to the home folder.")));
    }
    // Reached only when HOME is not set; a HOME that is set but unusable is an error and does not
    // fall back to the user database.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
      return std::string(pw->pw_dir);
    return fail(Error::cocoa(cocoa_error::kFileReadNoPermission, "No home folder for the current user"));
  }

  Result<std::string> applicationSupportDirectory() override {
    // Only builds the path; creating the folder is left to the caller.
    const auto& bundle = Bundle::main();
    if (!bundle.identifier) return fail(Error::cocoa(cocoa_error::kFileReadNoPermission));
    auto home = homeDirectory();
    if (!home) return fail(home.error());
    return *home + "/Library/Containers/" + *bundle.identifier + "/Data/Library/Application Support";
  }

  // Follows symbolic links, so a dangling link counts as missing. So does a path that cannot be
  // examined, for example for lack of permission.
  bool fileExists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  bool directoryExists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  Status createDirectories(const std::string& path, std::uint32_t mode) override {
    if (directoryExists(path)) return ok();
    std::string partial;
    std::size_t pos = 0;
    // Creates each prefix in turn: "/a/b" skips the empty text before the first slash, then makes
    // "/a" and "/a/b". The mode, narrowed by the umask, applies to the folders made here; existing
    // ones keep theirs.
    while (pos <= path.size()) {
      const auto next = path.find('/', pos);
      const auto end = next == std::string::npos ? path.size() : next;
      partial = path.substr(0, end);
      pos = end + 1;
      if (partial.empty()) continue;
      // EEXIST is accepted because the parents usually exist and another process may create the
      // same folder at this moment.
      if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(fileError(errno, FileOperation::write, partial));
      }
      if (next == std::string::npos) break;
    }
    // EEXIST is also what mkdir() gives for a plain file of that name, so the result is checked
    // once more.
    if (!directoryExists(path)) return fail(fileError(ENOTDIR, FileOperation::write, path));
    return ok();
  }

  Result<std::string> readFile(const std::string& path, std::size_t maxBytes) override {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes
    // nothing for the regular files that are read below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(fileError(errno, FileOperation::read, path));
    // A failure inside has already become an error value, so closing the descriptor cannot disturb
    // its errno.
    auto data = readOpenFile(fd, path, maxBytes);
    ::close(fd);
    return data;
  }

  // Removes a whole tree. A missing path is success, and a symbolic link is removed without
  // touching its target.
  Status removeItem(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(fileError(ec.value(), FileOperation::write, path));
    return ok();
  }

  Status moveItem(const std::string& from, const std::string& to) override {
    // renameat2 with RENAME_NOREPLACE refuses an existing destination, as the
    // platform's move does; across file systems fall back to copy and remove.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
    if (errno != EXDEV) return fail(fileError(errno, FileOperation::write, to));
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) return fail(fileError(EEXIST, FileOperation::write, to));
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
    if (ec) return fail(fileError(ec.value(), FileOperation::write, to));
    // The source goes only after the whole copy succeeded; a failed copy leaves it complete.
    std::filesystem::remove_all(from, ec);
    if (ec) return fail(fileError(ec.value(), FileOperation::write, from));
    return ok();
  }

  // chmod() is not narrowed by the umask, so the file gets exactly this mode.
  Status setPosixPermissions(const std::string& path, std::uint32_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return fail(fileError(errno, FileOperation::write, path));
    return ok();
  }

  Status removeDirectoryIfEmpty(const std::string& path) override {
    // rmdir() never deletes content, so a folder with entries stays and counts as success, as does
    // a missing one. POSIX lets a file system report a non-empty folder as either ENOTEMPTY or
    // EEXIST.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return ok();
    // A folder something is mounted on: busy until it is unmounted.
    if (errno == EBUSY)
      return fail(Error::cocoa(cocoa_error::kFileLocking, "“" + path + "” is in use (a mount point)."));
    return fail(fileError(errno, FileOperation::write, path));
  }

  Result<std::vector<std::string>> contentsOfDirectory(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(fileError(errno, FileOperation::read, path));
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir(), which may overwrite it.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(fileError(err, FileOperation::read, path));
    return names;
  }

  Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, std::uint32_t mode) override {
    // The mode is applied with fchmod because open() would narrow it by the
    // umask; until then the file is owner-only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 & mode);
    if (fd < 0) return fail(fileError(errno, FileOperation::write, path));
    if (::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(fileError(err, FileOperation::write, path));
    }
    return std::unique_ptr<WritableFile>(new LinuxWritableFile(path, fd));
  }

  // Replaces an existing destination in one step, so readers see the old file or the new one.
  // Unlike moveItem(), it does not copy across file systems but reports the error.
  Status replaceItem(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(fileError(errno, FileOperation::write, to));
    return ok();
  }

  Status syncDirectory(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fileError(errno, FileOperation::write, path));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder and say so with EINVAL.
    if (rc != 0 && err != EINVAL) return fail(fileError(err, FileOperation::write, path));
    return ok();
  }

  Result<std::unique_ptr<FileLock>> lockFile(const std::string& path, std::chrono::milliseconds timeout) override {
    // The file is created when missing and is left in place after unlocking; its content plays no
    // part.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fileError(errno, FileOperation::write, path));
    // flock belongs to the open file description, so two lock objects of one
    // process exclude each other as two processes do.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Doubles after each try: 200, 400, 800 microseconds and so on up to 25.6 ms, then stays at 50
    // ms.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<FileLock>(new LinuxFileLock(fd));
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        return fail(fileError(err, FileOperation::write, path));
      }
      const auto now = std::chrono::steady_clock::now();
      // Tested after a try, so a zero timeout still makes one attempt. The sleep is cut to the
      // time left, which gives a last attempt at about the deadline.
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(50000));
    }
    ::close(fd);
    const auto seconds = std::chrono::duration<double>(timeout).count();
    char limit[32];
    // Three significant digits without trailing zeros: 1500 ms reads "1.5".
    std::snprintf(limit, sizeof limit, "%.3g", seconds);
    return fail(Error::cocoa(cocoa_error::kFileLocking, "The lock file \xE2\x80\x9C" + path +
                                                            "\xE2\x80\x9D stayed locked by another process for " +
                                                            limit + " s; giving up."));
  }
};

std::atomic<FileSystem*> gOverride{nullptr};

}  // namespace

FileSystem& FileSystem::standard() {
  // Acquire pairs with the release in setStandardForTesting(), so a thread that sees the pointer
  // also sees the object behind it fully built.
  if (FileSystem* fs = gOverride.load(std::memory_order_acquire)) return *fs;
  // Never destroyed: threads still running at exit may use it.
  static LinuxFileSystem& real = *new LinuxFileSystem();
  return real;
}

// Null brings the real file system back. Ownership stays with the caller, who must keep the object
// alive while it may still be in use.
void FileSystem::setStandardForTesting(FileSystem* fileSystem) {
  gOverride.store(fileSystem, std::memory_order_release);
}

namespace {

// The temporary file's name is ".<name>.<UUID>.tmp".
bool isTemporaryNameOf(std::string_view entry, std::string_view name) {
  constexpr std::size_t kUuidLength = 36;
  constexpr std::string_view kSuffix = ".tmp";
  // For "a.json" the length must be 1 + 6 + 1 + 36 + 4 = 48. Checking it first keeps the indexes
  // below in range, and the UUID then starts at 8.
  if (entry.size() != 1 + name.size() + 1 + kUuidLength + kSuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  if (!entry.ends_with(kSuffix)) return false;
  const auto uuid = entry.substr(2 + name.size(), kUuidLength);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes are required at the four UUID positions and hex digits of either case elsewhere, so a
    // user's file that merely looks similar is not matched.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The atomic replacement as steps of the file system it belongs to, so each
// step is a call a test file system can see: write, sync, close, rename, and
// sync the folder so the rename itself survives a power loss.
class SteppedAtomicFileWriter final : public AtomicFileWriter {
 public:
  SteppedAtomicFileWriter(FileSystem& fs, std::string path, std::string tempPath, std::unique_ptr<WritableFile> file)
      : fs_(fs), path_(std::move(path)), tempPath_(std::move(tempPath)), file_(std::move(file)) {}

  ~SteppedAtomicFileWriter() override {
    // Closes the file before its name is removed. A failed removal is ignored, since a destructor
    // cannot report it; removeAbandonedAtomicWrites() can clear the leftover later.
    file_.reset();
    if (!committed_) (void)fs_.removeItem(tempPath_);
  }

  Status append(std::string_view bytes) override {
    if (!file_) return fail(Error::cocoa(cocoa_error::kFileWriteUnknown, "The file was already committed."));
    return file_->append(bytes);
  }

  Status commit() override {
    if (!file_) return fail(Error::cocoa(cocoa_error::kFileWriteUnknown, "The file was already committed."));
    // The data must be on disk before the rename; otherwise a power loss could leave the target's
    // name on a file whose bytes were never stored.
    KESTRO_CHECK(file_->sync());
    auto closed = file_->close();
    // From here on append() and commit() are refused, even when closing failed. The target is
    // still untouched, and the destructor removes the temporary.
    file_.reset();
    KESTRO_CHECK(std::move(closed));
    KESTRO_CHECK(fs_.replaceItem(tempPath_, path_));
    // Set before the folder sync because the temporary name is already gone. If that sync fails,
    // the caller gets an error although the new content is in place.
    committed_ = true;
    return fs_.syncDirectory(deletingLastPathComponent(path_));
  }

 private:
  FileSystem& fs_;
  std::string path_;
  std::string tempPath_;
  std::unique_ptr<WritableFile> file_;
  bool committed_ = false;
};

}  // namespace

// The temporary sits in the target's own folder, which keeps the rename within one file system.
// The random part of its name lets several writers work on one path, the last commit winning. The
// writer refers to this file system, which must outlive it.
Result<std::unique_ptr<AtomicFileWriter>> FileSystem::beginAtomicWrite(const std::string& path, std::uint32_t mode) {
  const std::string temp = appendPathComponent(deletingLastPathComponent(path),
                                               "." + lastPathComponent(path) + "." + newUuidText() + ".tmp");
  auto file = createFile(temp, mode);
  if (!file) {
    // The error names the file the caller asked for, not our temporary.
    Error error = std::move(file).error();
    if (error.localizedDescription) {
      auto& text = *error.localizedDescription;
      if (const auto at = text.find(temp); at != std::string::npos) text.replace(at, temp.size(), path);
    }
    return fail(std::move(error));
  }
  return std::unique_ptr<AtomicFileWriter>(new SteppedAtomicFileWriter(*this, path, temp, std::move(*file)));
}

// Matches by name alone and cannot tell an abandoned temporary from one in use, so the caller must
// make sure that no write to this path is under way.
Status FileSystem::removeAbandonedAtomicWrites(const std::string& path) {
  const std::string dir = deletingLastPathComponent(path);
  const std::string name = lastPathComponent(path);
  auto entries = contentsOfDirectory(dir);
  // A folder that does not exist holds no leftovers, so that is success; a folder that exists but
  // cannot be listed is an error.
  if (!entries) return directoryExists(dir) ? Status(fail(entries.error())) : ok();
  for (const auto& entry : *entries) {
    if (isTemporaryNameOf(entry, name)) KESTRO_CHECK(removeItem(appendPathComponent(dir, entry)));
  }
  return ok();
}

// On a failed append or commit the writer is destroyed on return, which removes the temporary and
// leaves the old file as it was if the rename had not happened.
Status FileSystem::writeFileAtomically(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  auto writer = beginAtomicWrite(path, mode);
  if (!writer) return fail(writer.error());
  KESTRO_CHECK((*writer)->append(bytes));
  return (*writer)->commit();
}

// Adds a slash only where one is missing: "/a" and "/a/" with "b" both give "/a/b". An empty base
// gives "/b", an absolute path.
std::string appendPathComponent(std::string_view base, std::string_view component) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened
// as a folder name. A trailing slash counts as a separator: "/a/" gives "/a".
std::string deletingLastPathComponent(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The text after the last slash, so it is empty for a path that ends in one.
std::string lastPathComponent(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace platform
