#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/bundle.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "posix_error.h"

namespace platform {

using linux_impl::FileOperation;
using linux_impl::fileError;

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status fsyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fileError(errno, FileOperation::write, dir));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail(fileError(err, FileOperation::write, dir));
  return ok();
}

class LinuxAtomicFileWriter final : public AtomicFileWriter {
 public:
  LinuxAtomicFileWriter(std::string path, std::string tempPath, int fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd) {}

  ~LinuxAtomicFileWriter() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }

  Status append(std::string_view bytes) override {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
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

  Status commit() override {
    if (::fsync(fd_) != 0) return fail(fileError(errno, FileOperation::write, path_));
    if (::close(fd_) != 0) {
      fd_ = -1;
      return fail(fileError(errno, FileOperation::write, path_));
    }
    fd_ = -1;
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) return fail(fileError(errno, FileOperation::write, path_));
    committed_ = true;
    // The rename is durable only once the folder's entry is on disk.
    return fsyncDirectory(parentOf(path_));
  }

 private:
  std::string path_;
  std::string tempPath_;
  int fd_;
  bool committed_ = false;
};

class LinuxFileSystem final : public FileSystem {
 public:
  Result<std::string> homeDirectory() override {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return fail(Error::cocoa(cocoa_error::kFileReadNoPermission, "No home folder for the current user"));
  }

  Result<std::string> applicationSupportDirectory() override {
    const auto& bundle = Bundle::main();
    if (!bundle.identifier) return fail(Error::cocoa(cocoa_error::kFileReadNoPermission));
    auto home = homeDirectory();
    if (!home) return fail(home.error());
    return *home + "/Library/Containers/" + *bundle.identifier + "/Data/Library/Application Support";
  }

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
    while (pos <= path.size()) {
      const auto next = path.find('/', pos);
      const auto end = next == std::string::npos ? path.size() : next;
      partial = path.substr(0, end);
      pos = end + 1;
      if (partial.empty()) continue;
      if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(fileError(errno, FileOperation::write, partial));
      }
      if (next == std::string::npos) break;
    }
    if (!directoryExists(path)) return fail(fileError(ENOTDIR, FileOperation::write, path));
    return ok();
  }

  Result<std::string> readFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fileError(errno, FileOperation::read, path));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(fileError(err, FileOperation::read, path));
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fail(fileError(EISDIR, FileOperation::read, path));
    }
    std::string data;
    // One spare page: the end of file is seen without growing the buffer, and a
    // JSON parser finds the padding it needs without copying the bytes.
    data.resize_and_overwrite(static_cast<std::size_t>(st.st_size) + 4096, [](char*, std::size_t n) { return n; });
    std::size_t filled = 0;
    for (;;) {
      if (filled == data.size()) data.resize(data.size() * 2);  // the file grew since fstat
      const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return fail(fileError(err, FileOperation::read, path));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(filled);
    return data;
  }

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
    std::filesystem::remove_all(from, ec);
    if (ec) return fail(fileError(ec.value(), FileOperation::write, from));
    return ok();
  }

  Status setPosixPermissions(const std::string& path, std::uint32_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return fail(fileError(errno, FileOperation::write, path));
    return ok();
  }

  Result<std::unique_ptr<AtomicFileWriter>> beginAtomicWrite(const std::string& path, std::uint32_t mode) override {
    const auto dir = parentOf(path);
    const auto name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    const std::string temp = appendPathComponent(dir, "." + name + "." + newUuidText() + ".tmp");
    // O_EXCL on a fresh random name; the mode is applied with fchmod because
    // open() would narrow it by the umask.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 & mode);
    if (fd < 0) return fail(fileError(errno, FileOperation::write, path));
    if (::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(fileError(err, FileOperation::write, path));
    }
    return std::unique_ptr<AtomicFileWriter>(new LinuxAtomicFileWriter(path, temp, fd));
  }
};

std::atomic<FileSystem*> gOverride{nullptr};

}  // namespace

FileSystem& FileSystem::standard() {
  if (FileSystem* fs = gOverride.load(std::memory_order_acquire)) return *fs;
  static LinuxFileSystem real;
  return real;
}

void FileSystem::setStandardForTesting(FileSystem* fileSystem) { gOverride.store(fileSystem, std::memory_order_release); }

Status FileSystem::writeFileAtomically(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  auto writer = beginAtomicWrite(path, mode);
  if (!writer) return fail(writer.error());
  KESTRO_CHECK((*writer)->append(bytes));
  return (*writer)->commit();
}

std::string appendPathComponent(std::string_view base, std::string_view component) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

}  // namespace platform
