#include "staging_area.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "durable_folder.h"

namespace fpd {

platform::Status copyFileContents(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return platform::fail(platform::Error::posix(errno, "cannot read " + from));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return platform::fail(platform::Error::posix(code, "cannot write " + to));
  }
  int failure = 0;
  if (::ioctl(out, FICLONE, in) != 0) {
    for (;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n == 0) break;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        failure = errno;
        break;
      }
      // No in-kernel copy between these file systems: through a buffer.
      char buffer[1 << 16];
      for (;;) {
        const ssize_t r = ::read(in, buffer, sizeof buffer);
        if (r == 0) break;
        if (r < 0) {
          if (errno == EINTR) continue;
          failure = errno;
          break;
        }
        for (ssize_t done = 0; done < r;) {
          const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(r - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
          }
          done += w;
        }
        if (failure) break;
      }
      break;
    }
  }
  if (!failure && ::fsync(out) != 0) failure = errno;
  ::close(in);
  ::close(out);
  if (failure) {
    ::unlink(to.c_str());
    return platform::fail(platform::Error::posix(failure, "cannot copy " + from));
  }
  return platform::ok();
}

void StagingArea::prepare(const runtime::daemon::OwnedFolder& folder, const std::vector<std::string>& keep) {
  const std::unordered_set<std::string> known(keep.begin(), keep.end());
  folder.removeFilesExcept([&](const std::string& name) { return known.contains(name); });
}

std::string StagingArea::newName() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(now.count()) + "-" + std::to_string(counter.fetch_add(1));
}

platform::Result<std::string> StagingArea::createEmpty() {
  const std::string name = newName();
  const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail(platform::Error::posix(errno, "cannot create a staged file in " + folder_));
  ::close(fd);
  return name;
}

platform::Result<std::string> StagingArea::createCopy(const std::string& source) {
  const std::string name = newName();
  KESTRO_CHECK(copyFileContents(source, path(name)));
  return name;
}

void StagingArea::remove(const std::string& name) {
  if (!name.empty()) ::unlink(path(name).c_str());
}

}  // namespace fpd
